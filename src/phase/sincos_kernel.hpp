// The per-element sine/cosine kernel behind batch_sincos, for the few loops
// that fuse it with their own work. Internal to the phase-oscillator code.
#pragma once
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace dd::sincos_kernel {

// Constants by bit pattern, so no decimal conversion can move them.
constexpr double bits(std::uint64_t b) { return std::bit_cast<double>(b); }
constexpr double TWO_OVER_PI = bits(0x3FE45F306DC9C883);
constexpr double PIO2_HI = bits(0xBFF921FB54442D18);
constexpr double PIO2_LO = bits(0xBC91A62633145C07);
constexpr double S6 = bits(0x3DE5D8FD1FD19CCD);
constexpr double S5 = bits(0xBE5AE5E5A9291F5D);
constexpr double S4 = bits(0x3EC71DE3567D48A1);
constexpr double S3 = bits(0xBF2A01A019BFDF03);
constexpr double S2 = bits(0x3F8111111110F7D0);
constexpr double S1 = bits(0xBFC5555555555548);
constexpr double C6 = bits(0xBDA8FA49A0861A9B);
constexpr double C5 = bits(0x3E21EE9D7B4E3F05);
constexpr double C4 = bits(0xBE927E4F7EAC4BC6);
constexpr double C3 = bits(0x3EFA01A019C844F5);
constexpr double C2 = bits(0xBF56C16C16C14F91);
constexpr double C1 = bits(0x3FA555555555554B);
constexpr double HALF_BELOW = bits(0x3FDFFFFFFFFFFFFF);  // largest double below 0.5
constexpr double TWO_63 = 9223372036854775808.0;

// n mod 4 of the saturating float-to-int64 conversion: NaN -> 0,
// n >= 2^63 -> 2^63 - 1 (quadrant 3), n < -2^63 -> -2^63 (quadrant 0).
inline unsigned quadrant(double n) {
  if (n != n) return 0;
  if (n >= TWO_63) return 3;
  if (n < -TWO_63) return 0;
  return static_cast<unsigned>(static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) & 3u);
}

// One element. __builtin_fma is the hardware instruction inside the AVX2
// function this is inlined into, and libm's fma (hardware or correctly
// rounded software) elsewhere; both round once.
__attribute__((always_inline)) inline void sincos_one(double x, double* c_out, double* s_out) {
  const double y = x * TWO_OVER_PI;
  const double n = std::trunc(y + std::copysign(HALF_BELOW, y));
  const double r = __builtin_fma(n, PIO2_LO, __builtin_fma(n, PIO2_HI, x));
  const double z = r * r;
  double p = __builtin_fma(z, S6, S5);
  p = __builtin_fma(p, z, S4);
  p = __builtin_fma(p, z, S3);
  p = __builtin_fma(p, z, S2);
  p = __builtin_fma(p, z, S1);
  const double sin_r = __builtin_fma(r * z, p, r);
  double q = __builtin_fma(z, C6, C5);
  q = __builtin_fma(q, z, C4);
  q = __builtin_fma(q, z, C3);
  q = __builtin_fma(q, z, C2);
  q = __builtin_fma(q, z, C1);
  const double cos_r = __builtin_fma(q, z * z, __builtin_fma(z, -0.5, 1.0));
  switch (quadrant(n)) {
    case 0: *c_out = cos_r; *s_out = sin_r; break;
    case 1: *c_out = -sin_r; *s_out = cos_r; break;
    case 2: *c_out = -cos_r; *s_out = -sin_r; break;
    default: *c_out = sin_r; *s_out = -cos_r; break;
  }
}

// Four elements at once; the same bits as sincos_one lane by lane. Only for
// functions compiled for AVX2+FMA.
__attribute__((target("avx2,fma"), always_inline)) inline void sincos4(__m256d xv, __m256d& c, __m256d& s) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d two_over_pi = _mm256_set1_pd(TWO_OVER_PI);
  const __m256d half = _mm256_set1_pd(HALF_BELOW);
  const __m256d pio2_hi = _mm256_set1_pd(PIO2_HI);
  const __m256d pio2_lo = _mm256_set1_pd(PIO2_LO);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d three = _mm256_set1_pd(3.0);
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d quarter = _mm256_set1_pd(0.25);
  const __m256d minus_half = _mm256_set1_pd(-0.5);
  const __m256d two63 = _mm256_set1_pd(TWO_63);
  const __m256d y = _mm256_mul_pd(xv, two_over_pi);
  const __m256d addend = _mm256_or_pd(_mm256_and_pd(y, sign), half);
  const __m256d nv = _mm256_round_pd(_mm256_add_pd(y, addend), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d r = _mm256_fmadd_pd(nv, pio2_lo, _mm256_fmadd_pd(nv, pio2_hi, xv));
  const __m256d z = _mm256_mul_pd(r, r);
  __m256d p = _mm256_fmadd_pd(z, _mm256_set1_pd(S6), _mm256_set1_pd(S5));
  p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(S4));
  p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(S3));
  p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(S2));
  p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(S1));
  const __m256d sin_r = _mm256_fmadd_pd(_mm256_mul_pd(r, z), p, r);
  __m256d q = _mm256_fmadd_pd(z, _mm256_set1_pd(C6), _mm256_set1_pd(C5));
  q = _mm256_fmadd_pd(q, z, _mm256_set1_pd(C4));
  q = _mm256_fmadd_pd(q, z, _mm256_set1_pd(C3));
  q = _mm256_fmadd_pd(q, z, _mm256_set1_pd(C2));
  q = _mm256_fmadd_pd(q, z, _mm256_set1_pd(C1));
  const __m256d cos_r = _mm256_fmadd_pd(q, _mm256_mul_pd(z, z), _mm256_fmadd_pd(z, minus_half, one));

  // Quadrant without an int64 conversion: |n| mod 4 is exact in doubles
  // (|n| - 4*floor(|n|/4)), then mirrored for negative n; n >= 2^63
  // saturates to quadrant 3, and NaN, -inf and n <= -2^63 fall to 0
  // because they match none of 1, 2, 3.
  const __m256d a = _mm256_andnot_pd(sign, nv);
  const __m256d fl = _mm256_round_pd(_mm256_mul_pd(a, quarter), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m256d m = _mm256_sub_pd(a, _mm256_mul_pd(fl, four));
  const __m256d neg = _mm256_cmp_pd(nv, zero, _CMP_LT_OQ);
  __m256d qf = _mm256_blendv_pd(m, _mm256_sub_pd(four, m), neg);
  qf = _mm256_blendv_pd(qf, three, _mm256_cmp_pd(nv, two63, _CMP_GE_OQ));
  const __m256d q1 = _mm256_cmp_pd(qf, one, _CMP_EQ_OQ);
  const __m256d q2 = _mm256_cmp_pd(qf, two, _CMP_EQ_OQ);
  const __m256d q3 = _mm256_cmp_pd(qf, three, _CMP_EQ_OQ);
  const __m256d swap = _mm256_or_pd(q1, q3);
  const __m256d neg_c = _mm256_and_pd(_mm256_or_pd(q1, q2), sign);
  const __m256d neg_s = _mm256_and_pd(_mm256_or_pd(q2, q3), sign);
  c = _mm256_xor_pd(_mm256_blendv_pd(cos_r, sin_r, swap), neg_c);
  s = _mm256_xor_pd(_mm256_blendv_pd(sin_r, cos_r, swap), neg_s);
}

}  // namespace dd::sincos_kernel
