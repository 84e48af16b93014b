// Small pieces shared by the phase-oscillator models: phase wrapping, the mean
// field, and how a run splits its oscillators into chunks.
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstddef>

namespace dd {

inline constexpr double PHASE_PI = 3.141592653589793;
inline constexpr double PHASE_TWO_PI = 6.283185307179586;

// fmod(x + pi, 2pi) as an exact remainder with the dividend's sign, shifted
// into [0, 2pi), minus pi. The common cases skip fmod: for |a| < 2pi the
// remainder is a itself, and for 2pi <= |a| < 4pi it is a -/+ 2pi, which is
// exact (Sterbenz). Everything else, NaN and infinities included, goes to fmod.
inline double wrap_phase(double x) {
  const double a = x + PHASE_PI;
  double y;
  const double abs_a = std::fabs(a);
  if (abs_a < PHASE_TWO_PI)
    y = a;
  else if (abs_a < 2.0 * PHASE_TWO_PI)
    y = a > 0.0 ? a - PHASE_TWO_PI : a + PHASE_TWO_PI;
  else
    y = std::fmod(a, PHASE_TWO_PI);
  if (y < 0.0) y = y + PHASE_TWO_PI;
  return y - PHASE_PI;
}

// wrap_phase on four lanes, the same bits lane by lane. Only for functions
// compiled for AVX2.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d wrap4(__m256d x) {
  const __m256d pi = _mm256_set1_pd(PHASE_PI), two_pi = _mm256_set1_pd(PHASE_TWO_PI);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d a = _mm256_add_pd(x, pi);
  const __m256d abs_a = _mm256_andnot_pd(sign, a);
  const __m256d near = _mm256_cmp_pd(abs_a, _mm256_set1_pd(2.0 * PHASE_TWO_PI), _CMP_LT_OQ);
  if (__builtin_expect(_mm256_movemask_pd(near) != 0xF, 0)) {
    // Far out, NaN or infinite: the remainder itself, lane by lane.
    alignas(32) double t[4];
    _mm256_store_pd(t, x);
    for (double& v : t) v = wrap_phase(v);
    return _mm256_load_pd(t);
  }
  const __m256d inside = _mm256_cmp_pd(abs_a, two_pi, _CMP_LT_OQ);
  const __m256d shifted = _mm256_sub_pd(a, _mm256_or_pd(_mm256_and_pd(a, sign), two_pi));  // a -+ 2pi
  __m256d y = _mm256_blendv_pd(shifted, a, inside);
  y = _mm256_blendv_pd(y, _mm256_add_pd(y, two_pi), _mm256_cmp_pd(y, _mm256_setzero_pd(), _CMP_LT_OQ));
  return _mm256_sub_pd(y, pi);
}

// R and Psi of the mean field (1/n) * sum e^{i theta} from the summed cosines
// and sines of n phases; both 0 for n = 0.
inline void mean_field(double Csum, double Ssum, std::size_t n, double& R, double& Psi) {
  if (n == 0) {
    R = 0.0;
    Psi = 0.0;
    return;
  }
  const double nd = static_cast<double>(n);
  const double C = Csum / nd, S = Ssum / nd;
  R = std::sqrt(S * S + C * C);
  Psi = std::atan2(S, C);
}

// Chunks of a threaded run: size ceil(n / t), count ceil(n / size). n, t >= 1.
struct ChunkPlan {
  std::size_t size, count;
};
inline ChunkPlan chunk_plan(std::size_t n, std::size_t t) {
  const std::size_t c = n / t + (n % t != 0);
  return {c, n / c + (n % c != 0)};
}

}  // namespace dd
