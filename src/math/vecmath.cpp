// Batched pow, exp and log: double-double evaluation eight lanes at a time,
// the C library for whatever that evaluation cannot decide.
//
//   log x = k ln2 - log(1/c) + log1p(r),  x = 2^k m,  r = m / c - 1 (|r| < 2^-8)
//   exp t = 2^(k/128) exp(r),             t = k ln2 / 128 + r (|r| < 2^-8.5)
//   pow(x, y) = exp(y log x)
#include "math/vecmath.hpp"

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define DD_VECMATH_AVX512 1
// GCC 12 takes the undefined pass-through operand inside several AVX-512
// intrinsics for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace dd {

namespace {

#ifdef DD_VECMATH_AVX512
#include "math/vecmath_tables.inc"

#define DD_V4 inline __attribute__((target("arch=x86-64-v4"), always_inline))

using V = __m512d;
using I = __m512i;

DD_V4 V splat(double v) { return _mm512_set1_pd(v); }
DD_V4 I splat64(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// s + e = a + b exactly.
DD_V4 void two_sum(V a, V b, V& s, V& e) {
  s = a + b;
  const V bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// s + e = a + b exactly, for |a| >= |b|.
DD_V4 void fast_two_sum(V a, V b, V& s, V& e) {
  s = a + b;
  e = b - (s - a);
}

// hi + lo = log x for positive normal x; absolute error below 2^-73.
DD_V4 void log_dd(V x, V& hi, V& lo) {
  const I ix = _mm512_castpd_si512(x);
  const I tmp = _mm512_sub_epi64(ix, splat64(kLogOff));
  const I idx = _mm512_and_si512(_mm512_srli_epi64(tmp, 52 - kLogTableBits), splat64((1u << kLogTableBits) - 1));
  const V kd = _mm512_cvtepi64_pd(_mm512_srai_epi64(tmp, 52));
  const V m = _mm512_castsi512_pd(_mm512_sub_epi64(ix, _mm512_and_si512(tmp, splat64(0xfff0000000000000ull))));
  const V invc = _mm512_i64gather_pd(idx, kLogInvC, 8);
  const V lch = _mm512_i64gather_pd(idx, kLogNegLogCHi, 8);
  const V lcl = _mm512_i64gather_pd(idx, kLogNegLogCLo, 8);

  // r = rh + rl exactly: m/c lies within 2^-7 of 1, so ph - 1 is exact.
  const V ph = m * invc;
  const V rl = _mm512_fmsub_pd(m, invc, ph);
  const V rh = ph - splat(1.0);
  // k ln2_hi and the table's high part share the grid 2^-42: their sum is
  // exact, and it outweighs r except where it is zero.
  V s, e;
  fast_two_sum(_mm512_fmadd_pd(kd, splat(kLn2Hi), lch), rh, s, e);
  // -r^2/2 + r^3/3 - ... - r^8/8 and the rl terms; all below 2^-16, so one
  // double carries them to 2^-69 of their sum's magnitude.
  const V sq = rh * rh;
  V p = splat(-1.0 / 8);
  p = _mm512_fmadd_pd(p, rh, splat(1.0 / 7));
  p = _mm512_fmadd_pd(p, rh, splat(-1.0 / 6));
  p = _mm512_fmadd_pd(p, rh, splat(1.0 / 5));
  p = _mm512_fmadd_pd(p, rh, splat(-1.0 / 4));
  p = _mm512_fmadd_pd(p, rh, splat(1.0 / 3));
  const V poly = _mm512_fmadd_pd(sq * rh, p, sq * splat(-0.5));
  // The rounding error of sq and the rl part of r^3/3.
  const V fix = _mm512_fmadd_pd(sq, rl, _mm512_fmsub_pd(rh, rh, sq) * splat(-0.5));
  const V low = _mm512_fmadd_pd(kd, splat(kLn2Lo), lcl) + e + _mm512_fnmadd_pd(rh, rl, rl) + (poly + fix);
  fast_two_sum(s, low, hi, lo);
}

// 2^scale (hi + lo) = exp(th + tl) for |th| < 700, |tl| < 2^-14; relative
// error below 2^-66.
DD_V4 void exp_dd(V th, V tl, V& hi, V& lo, V& scale) {
  const V kd = _mm512_roundscale_pd(th * splat(kInvLn2N), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const I ki = _mm512_cvtpd_epi64(kd);
  // kd * kLn2NHi is exact and close to th, so the difference is exact.
  const V r0 = _mm512_fnmadd_pd(kd, splat(kLn2NHi), th);
  V rh, rl;
  two_sum(r0, _mm512_fnmadd_pd(kd, splat(kLn2NLo), tl), rh, rl);
  const I j = _mm512_and_si512(ki, splat64((1u << kExpTableBits) - 1));
  scale = _mm512_cvtepi64_pd(_mm512_srai_epi64(ki, kExpTableBits));
  const V th2 = _mm512_i64gather_pd(j, kExp2Hi, 8);
  const V tl2 = _mm512_i64gather_pd(j, kExp2Lo, 8);

  // exp(r) - 1 = rh + el, el = r^2/2 + ... + r^7/5040 + rl (1 + rh) below 2^-17.
  V q = splat(1.0 / 5040);
  q = _mm512_fmadd_pd(q, rh, splat(1.0 / 720));
  q = _mm512_fmadd_pd(q, rh, splat(1.0 / 120));
  q = _mm512_fmadd_pd(q, rh, splat(1.0 / 24));
  q = _mm512_fmadd_pd(q, rh, splat(1.0 / 6));
  q = _mm512_fmadd_pd(q, rh, splat(0.5));
  const V el = _mm512_fmadd_pd(rh * rh, q, _mm512_fmadd_pd(rh, rl, rl));

  // 2^(j/128) (1 + rh + el).
  const V p = th2 * rh;
  const V pe = _mm512_fmsub_pd(th2, rh, p);
  V s, e;
  fast_two_sum(th2, p, s, e);
  const V low = _mm512_fmadd_pd(th2, el, e + pe) + _mm512_fmadd_pd(tl2, rh, tl2);
  fast_two_sum(s, low, hi, lo);
}

// Lanes whose correctly rounded value is hi, with hi + lo far enough from a
// rounding boundary that the C library rounds the same way: hi + lo stays
// inside the rounding interval of hi when lo is stretched by `stretch`.
// Powers of two are left out: at them the spacing halves.
//   1.0625:   more than 0.029 ulp from a midpoint (log: C library error below 0.519 ulp)
//   1.046875: more than 0.022 ulp (exp and pow with |y log x| < 100: below 0.516 ulp)
DD_V4 __mmask8 decided(V hi, V lo, double stretch) {
  const __mmask8 not_pow2 = _mm512_test_epi64_mask(_mm512_castpd_si512(hi), splat64(0x000fffffffffffffull));
  return not_pow2 & _mm512_cmp_pd_mask(_mm512_fmadd_pd(lo, splat(stretch), hi), hi, _CMP_EQ_OQ);
}
constexpr double kLogStretch = 1.0625;
constexpr double kExpStretch = 1.046875;

DD_V4 __mmask8 lanes(std::size_t left) {
  return left >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << left) - 1);
}

// Positive, normal and finite.
DD_V4 __mmask8 positive_normal(V x) {
  const I b = _mm512_sub_epi64(_mm512_castpd_si512(x), splat64(0x0010000000000000ull));
  return _mm512_cmplt_epu64_mask(b, splat64(0x7fe0000000000000ull));
}

template <class F>
void finish(const double* x, double* out, __mmask8 rest, F libm) {
  for (unsigned m = rest; m != 0; m &= m - 1) {
    const int b = __builtin_ctz(m);
    out[b] = libm(x[b]);
  }
}

// x^1.5 = x sqrt(x): with s = RN(sqrt x), x - s^2 is exact and sqrt x =
// s + (x - s^2) / (2 s) to 2^-104, so x s plus that correction is a
// double-double.
__attribute__((target("arch=x86-64-v4"))) void pow15_avx512(const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 live = lanes(n - i);
    V xv = _mm512_maskz_loadu_pd(live, x + i);
    // x^1.5 stays normal.
    const I b = _mm512_sub_epi64(_mm512_castpd_si512(xv), splat64(0x1a70000000000000ull));  // 2^-600
    __mmask8 ok = live & _mm512_cmplt_epu64_mask(b, splat64(0x4b00000000000000ull));           // up to 2^600
    xv = _mm512_mask_blend_pd(ok, splat(1.0), xv);
    const V s = _mm512_sqrt_pd(xv);
    const V d = _mm512_fnmadd_pd(s, s, xv);
    const V p = xv * s;
    const V low = _mm512_fmadd_pd(d, s * splat(0.5), _mm512_fmsub_pd(xv, s, p));
    V hi, lo;
    fast_two_sum(p, low, hi, lo);
    ok &= decided(hi, lo, kExpStretch);
    _mm512_mask_storeu_pd(out + i, ok, hi);
    finish(x + i, out + i, live & ~ok, [](double v) { return std::pow(v, 1.5); });
  }
}

// pow of eight lanes into `res`; returns the lanes that were decided.
DD_V4 __mmask8 pow8(V xv, __mmask8 live, V yv, V& res) {
  __mmask8 ok = live & positive_normal(xv);
  xv = _mm512_mask_blend_pd(ok, splat(1.0), xv);
  V lh, ll;
  log_dd(xv, lh, ll);
  const V th = yv * lh;
  const V tl = _mm512_fmadd_pd(yv, ll, _mm512_fmsub_pd(yv, lh, th));
  // |y log x| < 100 keeps the C library's error below 0.516 ulp (and the
  // result normal).
  ok &= _mm512_cmp_pd_mask(_mm512_abs_pd(th), splat(100.0), _CMP_LT_OQ);
  V hi, lo, scale;
  exp_dd(th, tl, hi, lo, scale);
  ok &= decided(hi, lo, kExpStretch);
  res = _mm512_scalef_pd(hi, scale);
  return ok;
}

__attribute__((target("arch=x86-64-v4"))) void pow_avx512(const double* x, double y, double* out, std::size_t n) {
  if (y == 1.5) return pow15_avx512(x, out, n);
  const V yv = splat(y);
  auto libm = [y](double v) { return std::pow(v, y); };
  // Two vectors per pass: their long dependency chains interleave.
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask8 live0 = lanes(n - i), live1 = n - i > 8 ? lanes(n - i - 8) : 0;
    V r0, r1;
    const __mmask8 ok0 = pow8(_mm512_maskz_loadu_pd(live0, x + i), live0, yv, r0);
    const __mmask8 ok1 = pow8(_mm512_maskz_loadu_pd(live1, x + i + 8), live1, yv, r1);
    _mm512_mask_storeu_pd(out + i, ok0, r0);
    _mm512_mask_storeu_pd(out + i + 8, ok1, r1);
    finish(x + i, out + i, live0 & ~ok0, libm);
    finish(x + i + 8, out + i + 8, live1 & ~ok1, libm);
  }
}

__attribute__((target("arch=x86-64-v4"))) void exp_avx512(const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 live = lanes(n - i);
    V xv = _mm512_maskz_loadu_pd(live, x + i);
    __mmask8 ok = live & _mm512_cmp_pd_mask(_mm512_abs_pd(xv), splat(700.0), _CMP_LT_OQ);
    xv = _mm512_mask_blend_pd(ok, splat(0.0), xv);
    V hi, lo, scale;
    exp_dd(xv, splat(0.0), hi, lo, scale);
    ok &= decided(hi, lo, kExpStretch);
    _mm512_mask_storeu_pd(out + i, ok, _mm512_scalef_pd(hi, scale));
    finish(x + i, out + i, live & ~ok, [](double v) { return std::exp(v); });
  }
}

__attribute__((target("arch=x86-64-v4"))) void log_avx512(const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 live = lanes(n - i);
    V xv = _mm512_maskz_loadu_pd(live, x + i);
    __mmask8 ok = live & positive_normal(xv);
    xv = _mm512_mask_blend_pd(ok, splat(2.0), xv);
    V hi, lo;
    log_dd(xv, hi, lo);
    ok &= decided(hi, lo, kLogStretch);
    _mm512_mask_storeu_pd(out + i, ok, hi);
    finish(x + i, out + i, live & ~ok, [](double v) { return std::log(v); });
  }
}

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("x86-64-v4") > 0;
  return yes;
}

#endif

}  // namespace

void pow_batch(const double* x, double y, double* out, std::size_t n) {
#ifdef DD_VECMATH_AVX512
  if (std::isfinite(y) && y != 0.0 && have_avx512()) return pow_avx512(x, y, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(x[i], y);
}

void exp_batch(const double* x, double* out, std::size_t n) {
#ifdef DD_VECMATH_AVX512
  if (have_avx512()) return exp_avx512(x, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

void log_batch(const double* x, double* out, std::size_t n) {
#ifdef DD_VECMATH_AVX512
  if (have_avx512()) return log_avx512(x, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log(x[i]);
}

void tanh_batch(const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::tanh(x[i]);
}

void cbrt_batch(const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::cbrt(x[i]);
}

}  // namespace dd
