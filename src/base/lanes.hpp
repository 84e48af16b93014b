// Lane types: a formula is written once over V and runs one element at a time
// (V = double), two (D2), four (D4) or eight (D8) at a time. They are the
// compiler's generic vectors, so the same source is SSE2, AVX2, AVX-512 or NEON
// code, or plain code, depending only on where it is compiled; no intrinsic is
// needed.
//
// Each IEEE operation (+ - * /, sqrt, comparisons) acts on every lane on its
// own, so a lane computes exactly what the scalar formula computes. Only sums
// across lanes need care: sum_in_order() keeps the scalar order.
//
// D4 belongs in functions compiled for the avx2 tier and D8 in those of the
// avx512 tier (base/tiers.hpp); the helpers here are always inlined into them
// and take on their encoding. In baseline code a wide type is split into
// pairs, which the tests use to check the wide logic on every machine.
#pragma once
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define DD_LANES_INLINE [[gnu::always_inline]] inline

namespace dd {

using D2 = double __attribute__((vector_size(16)));
using D4 = double __attribute__((vector_size(32)));
using D8 = double __attribute__((vector_size(64)));
// Comparison results: every bit of a lane set (true) or clear (false).
using M2 = std::int64_t __attribute__((vector_size(16)));
using M4 = std::int64_t __attribute__((vector_size(32)));
using M8 = std::int64_t __attribute__((vector_size(64)));
// Unsigned 64-bit integers, one per lane.
using U2 = std::uint64_t __attribute__((vector_size(16)));
using U4 = std::uint64_t __attribute__((vector_size(32)));
using U8 = std::uint64_t __attribute__((vector_size(64)));

// What goes with each lane type: its width, its comparison result (Mask), its
// bits as signed integers (Bits), its unsigned integers (U64), and the next
// narrower type for what is left at the end of a row (Narrower).
template <class V>
struct LaneInfo;
template <>
struct LaneInfo<double> {
  static constexpr std::size_t size = 1;
  using Mask = bool;
  using Bits = std::int64_t;
  using U64 = std::uint64_t;
  using Narrower = double;
};
template <>
struct LaneInfo<D2> {
  static constexpr std::size_t size = 2;
  using Mask = M2;
  using Bits = M2;
  using U64 = U2;
  using Narrower = double;
};
template <>
struct LaneInfo<D4> {
  static constexpr std::size_t size = 4;
  using Mask = M4;
  using Bits = M4;
  using U64 = U4;
  using Narrower = D2;
};
template <>
struct LaneInfo<D8> {
  static constexpr std::size_t size = 8;
  using Mask = M8;
  using Bits = M8;
  using U64 = U8;
  using Narrower = D4;
};

template <class V>
inline constexpr std::size_t lanes_of = LaneInfo<V>::size;
template <class V>
using MaskOf = typename LaneInfo<V>::Mask;
template <class V>
using BitsOf = typename LaneInfo<V>::Bits;
template <class V>
using U64Of = typename LaneInfo<V>::U64;
template <class V>
using Narrower = typename LaneInfo<V>::Narrower;

// Every lane x (the sign of a zero included).
template <class V>
DD_LANES_INLINE V splat(double x) {
  if constexpr (std::is_same_v<V, double>) {
    return x;
  } else {
    V v;
    for (std::size_t k = 0; k < lanes_of<V>; ++k) v[k] = x;
    return v;
  }
}

// Unaligned load and store of lanes_of<V> consecutive doubles.
template <class V>
DD_LANES_INLINE V load(const double* p) {
  if constexpr (std::is_same_v<V, double>) {
    return *p;
  } else {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class V>
DD_LANES_INLINE void store(double* p, V v) {
  if constexpr (std::is_same_v<V, double>) {
    *p = v;
  } else {
    std::memcpy(p, &v, sizeof v);
  }
}

template <class V>
DD_LANES_INLINE double lane(V v, std::size_t k) {
  if constexpr (std::is_same_v<V, double>) {
    (void)k;
    return v;
  } else {
    return v[k];
  }
}

// m ? a : b, lane by lane. For vectors as a blend of bits: GCC 12 turns the
// ?: of generic vectors into one lane at a time at width 8 in some contexts.
template <class V>
DD_LANES_INLINE V select(MaskOf<V> m, V a, V b) {
  if constexpr (std::is_same_v<V, double>) {
    return m ? a : b;
  } else {
    return reinterpret_cast<V>((reinterpret_cast<MaskOf<V>>(a) & m) | (reinterpret_cast<MaskOf<V>>(b) & ~m));
  }
}

// Whether any lane, or every lane, of a comparison result is true.
DD_LANES_INLINE bool any(bool m) { return m; }
DD_LANES_INLINE bool all(bool m) { return m; }
// On x86 one instruction gathers a pair's sign bits (movmskpd); elsewhere the
// lanes are combined one by one.
#if defined(__SSE2__)
DD_LANES_INLINE bool any(M2 m) { return __builtin_ia32_movmskpd(reinterpret_cast<D2>(m)) != 0; }
DD_LANES_INLINE bool all(M2 m) { return __builtin_ia32_movmskpd(reinterpret_cast<D2>(m)) == 3; }
#else
DD_LANES_INLINE bool any(M2 m) { return (m[0] | m[1]) != 0; }
DD_LANES_INLINE bool all(M2 m) { return (m[0] & m[1]) != 0; }
#endif
// The two halves folded first: one permute and an OR before the pair test.
DD_LANES_INLINE bool any(M4 m) { return any(__builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3)); }
DD_LANES_INLINE bool all(M4 m) { return all(__builtin_shufflevector(m, m, 0, 1) & __builtin_shufflevector(m, m, 2, 3)); }
DD_LANES_INLINE bool any(M8 m) { return any(__builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7)); }
DD_LANES_INLINE bool all(M8 m) { return all(__builtin_shufflevector(m, m, 0, 1, 2, 3) & __builtin_shufflevector(m, m, 4, 5, 6, 7)); }

// |v| by clearing the sign bit (NaN stays NaN).
template <class V>
DD_LANES_INLINE V abs_of(V v) {
  if constexpr (std::is_same_v<V, double>) {
    return __builtin_fabs(v);
  } else {
    using M = MaskOf<V>;
    return reinterpret_cast<V>(reinterpret_cast<M>(v) & (M{} + INT64_MAX));
  }
}

// Lanes that are NaN.
template <class V>
DD_LANES_INLINE MaskOf<V> is_nan(V v) {
  return v != v;
}

// Lanes that are finite, and those that are NaN or infinite (folding the
// first with & is one compare cheaper than the second with |).
template <class V>
DD_LANES_INLINE MaskOf<V> is_finite(V v) {
  return abs_of(v) <= splat<V>(DBL_MAX);
}
template <class V>
DD_LANES_INLINE MaskOf<V> not_finite(V v) {
  return !is_finite(v);
}

// a > b ? a : b: b whenever either is NaN (so a NaN a never replaces a
// running maximum b).
template <class V>
DD_LANES_INLINE V max_keep(V a, V b) {
  return a > b ? a : b;
}

// acc + v[0] + v[1] + ..., left to right: the sum a scalar loop forms.
template <class V>
DD_LANES_INLINE double sum_in_order(double acc, V v) {
  if constexpr (std::is_same_v<V, double>) {
    return acc + v;
  } else {
    for (std::size_t k = 0; k < lanes_of<V>; ++k) acc += v[k];
    return acc;
  }
}

// The largest lane by >, starting from `best`; a NaN lane never wins.
template <class V>
DD_LANES_INLINE double max_lane(double best, V v) {
  if constexpr (std::is_same_v<V, double>) {
    return v > best ? v : best;
  } else {
    for (std::size_t k = 0; k < lanes_of<V>; ++k) best = v[k] > best ? v[k] : best;
    return best;
  }
}

// Interleaves within each pair of lanes (a 128-bit half on x86):
//   unpack_lo(a, b) = a0 b0 a2 b2 ...,  unpack_hi(a, b) = a1 b1 a3 b3 ...
// One instruction for D2 and D4 alike.
DD_LANES_INLINE D2 unpack_lo(D2 a, D2 b) { return __builtin_shuffle(a, b, M2{0, 2}); }
DD_LANES_INLINE D2 unpack_hi(D2 a, D2 b) { return __builtin_shuffle(a, b, M2{1, 3}); }
DD_LANES_INLINE D4 unpack_lo(D4 a, D4 b) { return __builtin_shuffle(a, b, M4{0, 4, 2, 6}); }
DD_LANES_INLINE D4 unpack_hi(D4 a, D4 b) { return __builtin_shuffle(a, b, M4{1, 5, 3, 7}); }
DD_LANES_INLINE D8 unpack_lo(D8 a, D8 b) { return __builtin_shuffle(a, b, M8{0, 8, 2, 10, 4, 12, 6, 14}); }
DD_LANES_INLINE D8 unpack_hi(D8 a, D8 b) { return __builtin_shuffle(a, b, M8{1, 9, 3, 11, 5, 13, 7, 15}); }

// lanes_of<V> consecutive unsigned 64-bit integers.
template <class V>
DD_LANES_INLINE U64Of<V> load_u64(const std::uint64_t* p) {
  U64Of<V> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Between the lane order of unpacked pairs and plain order. unpack_lo of two
// loads at p and p + L holds p0 pL p2 pL+2 ...: its even elements come first
// in evens_then_odds. interleave_halves is the inverse: unpack_lo and
// unpack_hi of two such vectors give a then b element by element. For D2
// both are no-ops; for D4 both are one swap of the middle lanes.
DD_LANES_INLINE double evens_then_odds(double v) { return v; }
DD_LANES_INLINE D2 evens_then_odds(D2 v) { return v; }
DD_LANES_INLINE D4 evens_then_odds(D4 v) { return __builtin_shuffle(v, M4{0, 2, 1, 3}); }
DD_LANES_INLINE D8 evens_then_odds(D8 v) { return __builtin_shuffle(v, M8{0, 2, 4, 6, 1, 3, 5, 7}); }
DD_LANES_INLINE double interleave_halves(double v) { return v; }
DD_LANES_INLINE D2 interleave_halves(D2 v) { return v; }
DD_LANES_INLINE D4 interleave_halves(D4 v) { return __builtin_shuffle(v, M4{0, 2, 1, 3}); }
DD_LANES_INLINE D8 interleave_halves(D8 v) { return __builtin_shuffle(v, M8{0, 4, 1, 5, 2, 6, 3, 7}); }

// A mask with every lane true.
template <class V>
DD_LANES_INLINE MaskOf<V> all_lanes() {
  return splat<V>(0.0) == splat<V>(0.0);
}

// a * b + c with one rounding, lane by lane: the processor's instruction in a
// DD_TARGET_AVX2_FMA or DD_TARGET_AVX512 function, the C library's fma elsewhere.
DD_LANES_INLINE double fma(double a, double b, double c) { return __builtin_fma(a, b, c); }
DD_LANES_INLINE D2 fma(D2 a, D2 b, D2 c) { return D2{__builtin_fma(a[0], b[0], c[0]), __builtin_fma(a[1], b[1], c[1])}; }
DD_LANES_INLINE D4 fma(D4 a, D4 b, D4 c) {
  return D4{__builtin_fma(a[0], b[0], c[0]), __builtin_fma(a[1], b[1], c[1]), __builtin_fma(a[2], b[2], c[2]),
            __builtin_fma(a[3], b[3], c[3])};
}
DD_LANES_INLINE D8 fma(D8 a, D8 b, D8 c) {
  D8 r;
  for (std::size_t k = 0; k < 8; ++k) r[k] = __builtin_fma(a[k], b[k], c[k]);
  return r;
}

// Each lane's bit pattern as a signed 64-bit integer (BitsOf). Shifts, + and -
// act lane by lane.
template <class V>
DD_LANES_INLINE BitsOf<V> bits_of(V v) {
  if constexpr (std::is_same_v<V, double>) {
    std::int64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  } else {
    return reinterpret_cast<BitsOf<V>>(v);
  }
}

template <class V>
DD_LANES_INLINE V from_bits(BitsOf<V> b) {
  if constexpr (std::is_same_v<V, double>) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  } else {
    return reinterpret_cast<V>(b);
  }
}

// A comparison result as bits: every bit set where true (-1), clear where false.
template <class V>
DD_LANES_INLINE BitsOf<V> mask_bits(MaskOf<V> m) {
  if constexpr (std::is_same_v<V, double>) {
    return -static_cast<std::int64_t>(m);
  } else {
    return m;
  }
}

// A comparison result kept in memory between passes: one 64-bit word per
// lane, all bits set for true.
template <class V>
DD_LANES_INLINE void store_mask(std::int64_t* p, MaskOf<V> m) {
  const BitsOf<V> b = mask_bits<V>(m);
  std::memcpy(p, &b, sizeof b);
}

template <class V>
DD_LANES_INLINE MaskOf<V> load_mask(const std::int64_t* p) {
  BitsOf<V> b;
  std::memcpy(&b, p, sizeof b);
  if constexpr (std::is_same_v<V, double>) {
    return b != 0;
  } else {
    return b;
  }
}

}  // namespace dd
