// Batched sine and cosine, one formula at every tier.
#include "phase/sincos.hpp"

#include "base/lanes.hpp"
#include "base/tiers.hpp"
#include "phase/sincos_kernel.hpp"

namespace dd {
namespace {

using sincos_kernel::sincos_lanes;

// The (cos, sin) pairs of each lane, in index order.
DD_LANES_INLINE void lane_pairs(double c, double s, D2 (&p)[1]) { p[0] = D2{c, s}; }
template <class V, std::size_t L = lanes_of<V>>
DD_LANES_INLINE void lane_pairs(V c, V s, D2 (&p)[L]) {
  const V lo = unpack_lo(c, s), hi = unpack_hi(c, s);  // pairs 0, 2, ... and 1, 3, ...
  for (std::size_t m = 0; m < L; m += 2) {
    p[m] = D2{lo[m], lo[m + 1]};
    p[m + 1] = D2{hi[m], hi[m + 1]};
  }
}

// One group of W's lanes at i: cosines and sines stored, and added to the P
// running (cos, sin) sums in index order.
template <class W, int P>
DD_LANES_INLINE void sincos_group(const double* x, double* c, double* s, std::size_t i, D2* acc) {
  W cv, sv;
  sincos_lanes(load<W>(x + i), cv, sv);
  store(c + i, cv);
  store(s + i, sv);
  if constexpr (P > 0) {
    D2 pairs[lanes_of<W>];
    lane_pairs(cv, sv, pairs);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < lanes_of<W>; ++j)
#pragma GCC unroll 2
      for (int k = 0; k < P; ++k) acc[k] = acc[k] + pairs[j];
  }
}

// Groups of V's lanes, then the rest one at a time; P pairs of sums
// (acc[2k] += cos, acc[2k+1] += sin), P = 0 for none.
template <class V, int P>
DD_LANES_INLINE void sincos_run(const double* x, double* c, double* s, std::size_t n, double* acc) {
  D2 a[P + 1];
  for (int k = 0; k < P; ++k) a[k] = D2{acc[2 * k], acc[2 * k + 1]};
  std::size_t i = 0;
  for (; i + lanes_of<V> <= n; i += lanes_of<V>) sincos_group<V, P>(x, c, s, i, a);
  for (; i < n; ++i) sincos_group<double, P>(x, c, s, i, a);
  for (int k = 0; k < P; ++k) acc[2 * k] = a[k][0], acc[2 * k + 1] = a[k][1];
}

template <int P>
struct SinCos : FusedMultiplyAddTiers {
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const double* x, double* c, double* s, std::size_t n, double* acc) {
    sincos_run<V, P>(x, c, s, n, acc);
  }
};

}  // namespace

void batch_sincos_scalar(const double* x, double* cos_out, double* sin_out, std::size_t n) {
  sincos_run<double, 0>(x, cos_out, sin_out, n, nullptr);
}

void batch_sincos_sum(const double* x, double* cos_out, double* sin_out, std::size_t n, double acc[2]) {
  run_tiered<SinCos<1>>(x, cos_out, sin_out, n, acc);
}

void batch_sincos_sum2(const double* x, double* cos_out, double* sin_out, std::size_t n, double acc[4]) {
  run_tiered<SinCos<2>>(x, cos_out, sin_out, n, acc);
}

void batch_sincos(std::span<const double> x, std::span<double> cos_out, std::span<double> sin_out) {
  std::size_t n = x.size();
  if (cos_out.size() < n) n = cos_out.size();
  if (sin_out.size() < n) n = sin_out.size();
  run_tiered<SinCos<0>>(x.data(), cos_out.data(), sin_out.data(), n, nullptr);
}

}  // namespace dd
