// What the processor offers the vector code, asked once for the whole module,
// and the one cap that every vector dispatch obeys.
//
// Tiers, each a superset of the one below:
//   baseline  what every build target has: SSE2 on x86-64, NEON on aarch64,
//             or plain code; no run-time check
//   avx2      x86-64 with AVX2 and FMA, both enabled by the operating system
//
// Code for a tier sits in functions marked DD_TARGET_AVX2 (or none for
// baseline) and runs only when cpu_tier() is at least that tier. Every tier
// computes the same bits: a tier only changes how many elements one
// instruction handles.
//
// The cap comes from the build (CMake's DD_CPU: best, baseline or avx2) and
// from tests and benchmarks (cap_cpu_tier); the lower of the two holds.
#pragma once
#include <cstdint>

namespace dd {

enum class CpuTier : int { baseline = 0, avx2 = 1 };

inline constexpr CpuTier kAllCpuTiers[] = {CpuTier::baseline, CpuTier::avx2};

// "baseline" or "avx2".
const char* cpu_tier_name(CpuTier t);

// The best tier this processor and operating system support (detected once).
CpuTier cpu_detected_tier();

// The tier the vector code uses now: the detected one, lowered by the caps.
CpuTier cpu_tier();

// Lowers the tier for everything that dispatches from now on (tests and
// benchmarks); CpuTier::avx2 lifts this cap again. The build's cap still holds.
void cap_cpu_tier(CpuTier cap);

// The CPU-feature word: 0 until the first detection, then the feature bits
// below with kCpuDetected set. Racing first callers store the same value.
inline constexpr std::uint64_t kCpuDetected = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kCpuAvx2 = 1;
inline constexpr std::uint64_t kCpuFma = 2;
std::uint64_t cpu_feature_word();

// The processor's hint that the caller is spinning on a shared location.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace dd

// Marks a function compiled for the avx2 tier. Only defined where such code
// can exist; elsewhere DD_HAVE_AVX2_TIER is 0 and the avx2 variants are left out.
//
// DD_TARGET_AVX2 leaves fused multiply-adds out: GCC's vectoriser turns
// complex products into fused add-subtract instructions even under
// -ffp-contract=off once FMA is enabled, which rounds differently. Code whose
// formula itself asks for fused multiply-adds (__builtin_fma) uses
// DD_TARGET_AVX2_FMA; the avx2 tier guarantees both.
#if defined(__x86_64__) && defined(__GNUC__)
#define DD_HAVE_AVX2_TIER 1
#define DD_TARGET_AVX2 __attribute__((target("avx2")))
#define DD_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#else
#define DD_HAVE_AVX2_TIER 0
#endif
