// Small pieces shared by the phase-oscillator models: phase wrapping, the mean
// field, and how a run splits its oscillators into chunks.
#pragma once
#include <cmath>
#include <cstddef>

#include "base/lanes.hpp"

namespace dd {

inline constexpr double PHASE_PI = 3.141592653589793;
inline constexpr double PHASE_TWO_PI = 6.283185307179586;

// fmod(x + pi, 2pi), the exact remainder with the dividend's sign, shifted
// into [0, 2pi), minus pi.
inline double wrap_phase_far(double x) {
  double y = std::fmod(x + PHASE_PI, PHASE_TWO_PI);
  if (y < 0.0) y = y + PHASE_TWO_PI;
  return y - PHASE_PI;
}

// wrap_phase_far on the K groups of lanes x[0..K), in place. The common
// cases skip fmod: for |a| < 2pi (a = x + pi) the remainder is a itself, and
// for 2pi <= |a| < 4pi it is a -/+ 2pi, which is exact (Sterbenz). A block
// with any other lane, NaN and infinities included, goes to fmod lane by
// lane. One check per block keeps its cost off the common case.
template <class V, std::size_t K>
DD_LANES_INLINE void wrap_block(V (&x)[K]) {
  V a[K];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) a[k] = x[k] + splat<V>(PHASE_PI);
  // |a| - 4pi has its sign bit set exactly where |a| < 4pi (NaN keeps the
  // clear sign of |a|), so the sign bits ANDed over the block say whether
  // every lane is near. Unlike comparisons ANDed together, this stays in
  // vector registers at width 8 (GCC 12 splits an AND of two 8-lane
  // comparisons written outside the avx512 tier function into single lanes).
  using B = BitsOf<V>;
  B near = bits_of(abs_of(a[0]) - splat<V>(2.0 * PHASE_TWO_PI));
#pragma GCC unroll 8
  for (std::size_t k = 1; k < K; ++k) near = near & bits_of(abs_of(a[k]) - splat<V>(2.0 * PHASE_TWO_PI));
  if (!all(near < 0)) [[unlikely]] {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      if constexpr (std::is_same_v<V, double>) {
        x[k] = wrap_phase_far(x[k]);
      } else {
        for (std::size_t i = 0; i < lanes_of<V>; ++i) x[k][i] = wrap_phase_far(x[k][i]);
      }
    }
    return;
  }
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) {
    const V two_pi_signed = from_bits<V>(bits_of(splat<V>(PHASE_TWO_PI)) | (bits_of(a[k]) & (B{} + INT64_MIN)));
    V y = abs_of(a[k]) < splat<V>(PHASE_TWO_PI) ? a[k] : a[k] - two_pi_signed;
    y = y < splat<V>(0.0) ? y + splat<V>(PHASE_TWO_PI) : y;
    x[k] = y - splat<V>(PHASE_PI);
  }
}

// Groups of lanes a loop hands to wrap_block at once.
inline constexpr std::size_t kWrapBlock = 4;

// wrap_phase_far(x), the common cases without fmod.
inline double wrap_phase(double x) {
  double b[1] = {x};
  wrap_block(b);
  return b[0];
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
