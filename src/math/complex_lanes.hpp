// Interleaved complex arrays (re, im, re, im, ...) in lanes (base/lanes.hpp):
// split into real and imaginary parts for element formulas, and moved as
// whole values (pairs of lanes) for transposing blocks of them.
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/lanes.hpp"
#include "math/fft.hpp"  // Complex

namespace dd {

// lanes_of<V> complex values split into parts.
template <class V>
struct Cx {
  V re, im;
};

// The lanes_of<V> values at a, split. Wider than one value a lane holds them
// in the order of unpack_lo: a real array read alongside goes through
// interleave_halves to match, and store() puts them back in plain order.
template <class V>
DD_LANES_INLINE Cx<V> load(const Complex* a) {
  const double* p = reinterpret_cast<const double*>(a);
  if constexpr (std::is_same_v<V, double>) {
    return {p[0], p[1]};
  } else {
    const V lo = load<V>(p), hi = load<V>(p + lanes_of<V>);
    return {unpack_lo(lo, hi), unpack_hi(lo, hi)};
  }
}

template <class V>
DD_LANES_INLINE void store(Complex* a, const Cx<V>& z) {
  double* p = reinterpret_cast<double*>(a);
  if constexpr (std::is_same_v<V, double>) {
    p[0] = z.re;
    p[1] = z.im;
  } else {
    store(p, unpack_lo(z.re, z.im));
    store(p + lanes_of<V>, unpack_hi(z.re, z.im));
  }
}

// ---------------------------------------------------------------------------
// Whole values: V holds lanes_of<V> / 2 complex values in plain order.

template <class V>
inline constexpr std::size_t values_of = lanes_of<V> / 2;

template <class V>
DD_LANES_INLINE V load_values(const Complex* a) {
  return load<V>(reinterpret_cast<const double*>(a));
}

template <class V>
DD_LANES_INLINE void store_values(Complex* a, V v) {
  store(reinterpret_cast<double*>(a), v);
}

namespace complex_lanes_detail {

// Lane i of the even (odd = 0) or odd (odd = 1) values of a, then those of b,
// as an index into the lanes of a followed by those of b.
constexpr int value_lane(std::size_t lanes, std::size_t i, std::size_t odd) {
  const std::size_t value = i / 2, part = i % 2, half = lanes / 4;
  return static_cast<int>(value < half ? 2 * (2 * value + odd) + part : lanes + 2 * (2 * (value - half) + odd) + part);
}

template <std::size_t Odd, class V, std::size_t... I>
DD_LANES_INLINE V pick_values(V a, V b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, value_lane(lanes_of<V>, I, Odd)...);
}

}  // namespace complex_lanes_detail

// The even values of a then those of b (a0 a2 ... b0 b2 ...), and the odd ones.
template <class V>
DD_LANES_INLINE V even_values(V a, V b) {
  return complex_lanes_detail::pick_values<0>(a, b, std::make_index_sequence<lanes_of<V>>{});
}
template <class V>
DD_LANES_INLINE V odd_values(V a, V b) {
  return complex_lanes_detail::pick_values<1>(a, b, std::make_index_sequence<lanes_of<V>>{});
}

// Transposes the square block of values_of<V> rows x[0], x[1], ...: value j of
// row i goes to value i of row j. Each stage pairs rows 2i and 2i + 1 into
// their even values (row i) and odd values (row i + B/2); log2 B stages do it.
template <class V>
DD_LANES_INLINE void transpose_values(V (&x)[values_of<V>]) {
  constexpr std::size_t B = values_of<V>;
  static_assert(B >= 1 && (B & (B - 1)) == 0, "a block of a power of two values");
  if constexpr (B > 1) {
#pragma GCC unroll 4
    for (std::size_t stage = 1; stage < B; stage *= 2) {
      V y[B];
#pragma GCC unroll 4
      for (std::size_t i = 0; i < B / 2; ++i) {
        y[i] = even_values(x[2 * i], x[2 * i + 1]);
        y[i + B / 2] = odd_values(x[2 * i], x[2 * i + 1]);
      }
#pragma GCC unroll 8
      for (std::size_t i = 0; i < B; ++i) x[i] = y[i];
    }
  }
}

}  // namespace dd
