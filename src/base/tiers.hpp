// One dispatch for every vector kernel: the formula is written once, each tier
// is an instantiation of it in a function compiled for that tier, and the tier
// in force (cpu_tier(), capped by the kernel's own top) picks one per call.
//
// A kernel is a struct:
//
//   struct Relax {
//     static constexpr CpuTier top = CpuTier::avx2;   // highest tier that measured faster
//     template <class V, CpuTier T>
//     DD_LANES_INLINE static void run(...);           // the formula over lane type V
//   };
//   run_tiered<Relax>(args...);
//
// run() gets V = D2 at baseline, D4 at avx2 and D8 at avx512, unless the
// kernel names its own with `template <CpuTier T> using Lanes = ...`. T says
// which instructions the code runs on, for choices that only change speed
// (a byte shuffle where the tier has one); the bits never depend on it. A
// kernel whose formula asks for fused multiply-adds sets `fma = true`, so its
// avx2 form is compiled with FMA.
//
// For tests (set_wide_baseline_lanes) the baseline tier runs the lane type of
// the avx512 tier (D8 unless the kernel says otherwise) compiled as baseline
// code, so the widest form's remainders, masks and sums in order are checked
// where no AVX-512 exists.
//
// run() must be always inlined (DD_LANES_INLINE), and so must everything it
// calls per element: an out-of-line call from a tier function leaves the tier
// (the build's -fno-ipa-ra makes GCC clear the upper halves before it).
#pragma once
#include <type_traits>
#include <utility>

#include "base/cpu.hpp"
#include "base/lanes.hpp"

namespace dd {

namespace tiers_detail {

template <CpuTier T>
struct DefaultLanes;
template <>
struct DefaultLanes<CpuTier::baseline> {
  using type = D2;
};
template <>
struct DefaultLanes<CpuTier::avx2> {
  using type = D4;
};
template <>
struct DefaultLanes<CpuTier::avx512> {
  using type = D8;
};

template <class K, CpuTier T, class = void>
struct LanesOf {
  using type = typename DefaultLanes<T>::type;
};
template <class K, CpuTier T>
struct LanesOf<K, T, std::void_t<typename K::template Lanes<T>>> {
  using type = typename K::template Lanes<T>;
};

template <class K, class = void>
struct WantsFma : std::false_type {};
template <class K>
struct WantsFma<K, std::void_t<decltype(K::fma)>> : std::bool_constant<K::fma> {};

template <class K, class... A>
[[gnu::noinline]] decltype(auto) baseline(A&&... a) {
  return K::template run<typename LanesOf<K, CpuTier::baseline>::type, CpuTier::baseline>(std::forward<A>(a)...);
}

template <class K, class... A>
[[gnu::noinline]] decltype(auto) wide_baseline(A&&... a) {
  return K::template run<typename LanesOf<K, CpuTier::avx512>::type, CpuTier::baseline>(std::forward<A>(a)...);
}

#if DD_HAVE_AVX2_TIER
template <class K, class... A>
[[gnu::noinline]] DD_TARGET_AVX2 decltype(auto) avx2(A&&... a) {
  return K::template run<typename LanesOf<K, CpuTier::avx2>::type, CpuTier::avx2>(std::forward<A>(a)...);
}

template <class K, class... A>
[[gnu::noinline]] DD_TARGET_AVX2_FMA decltype(auto) avx2_fma(A&&... a) {
  return K::template run<typename LanesOf<K, CpuTier::avx2>::type, CpuTier::avx2>(std::forward<A>(a)...);
}

template <class K, class... A>
[[gnu::noinline]] DD_TARGET_AVX512 decltype(auto) avx512(A&&... a) {
  return K::template run<typename LanesOf<K, CpuTier::avx512>::type, CpuTier::avx512>(std::forward<A>(a)...);
}
#endif

}  // namespace tiers_detail

// The lane type each tier runs at unless a kernel says otherwise.
template <CpuTier T>
using TierLanes = typename tiers_detail::DefaultLanes<T>::type;

// One element at a time at baseline and the tier's vector above, for formulas
// whose fused multiply-adds SSE2 has no instruction for.
template <CpuTier T>
using OneLaneAtBaseline = std::conditional_t<T == CpuTier::baseline, double, TierLanes<T>>;

// The tiers of a formula that asks for fused multiply-adds: one element at a
// time at baseline, vectors with FMA above, up to avx512. A kernel derives
// from it and adds its run().
struct FusedMultiplyAddTiers {
  static constexpr CpuTier top = CpuTier::avx512;
  static constexpr bool fma = true;
  template <CpuTier T>
  using Lanes = OneLaneAtBaseline<T>;
};

// K::run at the tier in force, no higher than K::top.
template <class K, class... A>
DD_LANES_INLINE decltype(auto) run_tiered(A&&... a) {
  [[maybe_unused]] const CpuTier t = cpu_tier();
#if DD_HAVE_AVX2_TIER
  if constexpr (K::top >= CpuTier::avx512) {
    if (t >= CpuTier::avx512) return tiers_detail::avx512<K>(std::forward<A>(a)...);
  }
  if constexpr (K::top >= CpuTier::avx2) {
    if (t >= CpuTier::avx2) {
      if constexpr (tiers_detail::WantsFma<K>::value) {
        return tiers_detail::avx2_fma<K>(std::forward<A>(a)...);
      } else {
        return tiers_detail::avx2<K>(std::forward<A>(a)...);
      }
    }
  }
#endif
  if (wide_baseline_lanes()) return tiers_detail::wide_baseline<K>(std::forward<A>(a)...);
  return tiers_detail::baseline<K>(std::forward<A>(a)...);
}

// ---------------------------------------------------------------------------
// Lane helpers whose fastest form depends on the tier of the code they are
// inlined into (T). They sit after the tier functions because GCC declares a
// tier's builtins only once a function of that tier has been seen.

// The correctly rounded square root of every lane of V in code of tier T:
// the whole vector at once at its own tier, otherwise SSE2's sqrtpd on each
// pair (generic vectors have no square root, and the C library's would be a
// call per lane).
template <class V, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE V sqrt_lanes(V v) {
#if defined(__SSE2__)
  if constexpr (T == CpuTier::avx512 && std::is_same_v<V, D8>) {
    return __builtin_ia32_sqrtpd512_mask(v, v, 0xff, 4);  // 4: the current rounding mode
  } else if constexpr (T >= CpuTier::avx2 && std::is_same_v<V, D4>) {
    return __builtin_ia32_sqrtpd256(v);
  } else if constexpr (std::is_same_v<V, double>) {
    return __builtin_ia32_sqrtsd(D2{v, 0.0})[0];  // no call for errno
  } else if constexpr (std::is_same_v<V, D2>) {
    return __builtin_ia32_sqrtpd(v);
  } else if constexpr (std::is_same_v<V, D4>) {
    const D2 a = sqrt_lanes<D2>(__builtin_shufflevector(v, v, 0, 1));
    const D2 b = sqrt_lanes<D2>(__builtin_shufflevector(v, v, 2, 3));
    return __builtin_shufflevector(a, b, 0, 1, 2, 3);
  } else if constexpr (std::is_same_v<V, D8>) {
    const D4 a = sqrt_lanes<D4>(__builtin_shufflevector(v, v, 0, 1, 2, 3));
    const D4 b = sqrt_lanes<D4>(__builtin_shufflevector(v, v, 4, 5, 6, 7));
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
  } else
#endif
  if constexpr (std::is_same_v<V, double>) {
    return __builtin_sqrt(v);
  } else {
    V r;
    for (std::size_t k = 0; k < lanes_of<V>; ++k) r[k] = __builtin_sqrt(v[k]);
    return r;
  }
}

// The exact conversion of lanes below 2^53 to double: one instruction at
// avx512 (x86 converts 64-bit integer vectors only from AVX-512 on); below,
// 2^84 + hi 2^32 and 2^52 + lo are built from the bits, and
// (2^84 + hi 2^32 - (2^84 + 2^52)) + (2^52 + lo) is exact at every step.
template <class V, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE V u53_to_double(U64Of<V> u) {
  if constexpr (std::is_same_v<V, double>) {
    return static_cast<double>(u);
  } else if constexpr (T == CpuTier::avx512) {
    return __builtin_convertvector(u, V);
  } else {
    using U = U64Of<V>;
    const V hi = reinterpret_cast<V>((u >> 32) | (U{} + 0x4530000000000000u));
    const V lo = reinterpret_cast<V>((u & (U{} + 0xffffffffu)) | (U{} + 0x4330000000000000u));
    return (hi - splat<V>(0x1.00000001p84)) + lo;
  }
}

// One bit per lane, lane k in bit k: one instruction at the tier of the
// lane type, otherwise SSE2's movmskpd on each pair.
template <class V, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE unsigned lane_bits(MaskOf<V> m) {
  if constexpr (std::is_same_v<V, double>) {
    return m ? 1u : 0u;
#if defined(__SSE2__)
  } else if constexpr (T == CpuTier::avx512 && std::is_same_v<V, D8>) {
    using I8 = long long __attribute__((vector_size(64)));
    return static_cast<unsigned>(__builtin_ia32_cvtq2mask512(reinterpret_cast<I8>(m)));
  } else if constexpr (T >= CpuTier::avx2 && std::is_same_v<V, D4>) {
    return static_cast<unsigned>(__builtin_ia32_movmskpd256(reinterpret_cast<D4>(m)));
  } else if constexpr (std::is_same_v<V, D2>) {
    return static_cast<unsigned>(__builtin_ia32_movmskpd(reinterpret_cast<D2>(m)));
  } else if constexpr (std::is_same_v<V, D4>) {
    return lane_bits<D2, T>(__builtin_shufflevector(m, m, 0, 1)) |
           lane_bits<D2, T>(__builtin_shufflevector(m, m, 2, 3)) << 2;
  } else if constexpr (std::is_same_v<V, D8>) {
    return lane_bits<D4, T>(__builtin_shufflevector(m, m, 0, 1, 2, 3)) |
           lane_bits<D4, T>(__builtin_shufflevector(m, m, 4, 5, 6, 7)) << 4;
#endif
  } else {
    unsigned b = 0;
    for (std::size_t k = 0; k < lanes_of<V>; ++k) b |= (m[k] != 0 ? 1u : 0u) << k;
    return b;
  }
}

}  // namespace dd
