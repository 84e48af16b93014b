// Which vector extensions the row loops may use beyond the x86-64 baseline
// (SSE2): the best this processor offers, asked once. Code built for them
// sits in functions with a target attribute and runs only at that tier or
// above. Every tier computes the same bits; tests cap the tier to check that.
#pragma once
#include <atomic>

namespace dd {

enum class SimdTier { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

namespace detail {

inline SimdTier best_simd_tier() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SimdTier::Avx512;
  if (__builtin_cpu_supports("avx2")) return SimdTier::Avx2;
  return SimdTier::Sse2;
#else
  return SimdTier::Scalar;
#endif
}

inline std::atomic<int>& simd_cap() {
  static std::atomic<int> cap{static_cast<int>(SimdTier::Avx512)};
  return cap;
}

}  // namespace detail

inline SimdTier simd_tier() {
  static const SimdTier best = detail::best_simd_tier();
  const int cap = detail::simd_cap().load(std::memory_order_relaxed);
  return static_cast<int>(best) < cap ? best : static_cast<SimdTier>(cap);
}

// Use no tier above `cap` from now on (tests); SimdTier::Avx512 lifts the cap.
inline void cap_simd_tier(SimdTier cap) { detail::simd_cap().store(static_cast<int>(cap), std::memory_order_relaxed); }

}  // namespace dd
