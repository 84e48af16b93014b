// What the processor offers the vector code, asked once for the whole module,
// and the one cap that every vector dispatch obeys.
//
// Tiers, each a superset of the one below:
//   baseline  what every build target has: SSE2 on x86-64, NEON on aarch64,
//             or plain code; no run-time check
//   avx2      x86-64 with AVX2 and FMA, both enabled by the operating system
//   avx512    avx2 plus AVX-512 F, VL and DQ, with the operating system
//             saving the opmask and 512-bit registers
//
// Code for a tier sits in functions marked DD_TARGET_AVX2 or DD_TARGET_AVX512
// (or none for baseline) and runs only when cpu_tier() is at least that tier;
// base/tiers.hpp chooses among them. Every tier computes the same bits: a tier
// only changes how many elements one instruction handles.
//
// The cap comes from the build (CMake's DD_CPU: best, baseline, avx2 or
// avx512) and from tests and benchmarks (cap_cpu_tier); the lower holds.
#pragma once
#include <cstdint>

namespace dd {

enum class CpuTier : int { baseline = 0, avx2 = 1, avx512 = 2 };

inline constexpr CpuTier kAllCpuTiers[] = {CpuTier::baseline, CpuTier::avx2, CpuTier::avx512};
inline constexpr CpuTier kTopCpuTier = CpuTier::avx512;

// "baseline", "avx2" or "avx512".
const char* cpu_tier_name(CpuTier t);

// The best tier this processor and operating system support (detected once).
CpuTier cpu_detected_tier();

// The tier the vector code uses now: the detected one, lowered by the caps.
CpuTier cpu_tier();

// Lowers the tier for everything that dispatches from now on (tests and
// benchmarks); kTopCpuTier lifts this cap again. The build's cap still holds.
void cap_cpu_tier(CpuTier cap);

// For tests: while set, the baseline tier runs each kernel at width 8 (generic
// vectors in baseline code), so the widest lanes' remainders, masks and sums
// are checked on every machine, AVX-512 or not.
void set_wide_baseline_lanes(bool on);
bool wide_baseline_lanes();

// The CPU-feature word: 0 until the first detection, then the feature bits
// below with kCpuDetected set. Racing first callers store the same value.
inline constexpr std::uint64_t kCpuDetected = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kCpuAvx2 = 1;
inline constexpr std::uint64_t kCpuFma = 2;
inline constexpr std::uint64_t kCpuAvx512 = 4;  // F, VL and DQ together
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

// Marks a function compiled for a tier. Only defined where such code can
// exist; elsewhere DD_HAVE_AVX2_TIER is 0 and the tier variants are left out.
//
// DD_TARGET_AVX2 leaves fused multiply-adds out: GCC's vectoriser turns
// complex products into fused add-subtract instructions even under
// -ffp-contract=off once FMA is enabled, which rounds differently. Code whose
// formula itself asks for fused multiply-adds (__builtin_fma) uses
// DD_TARGET_AVX2_FMA; the avx2 tier guarantees both. AVX-512 has fused forms
// of its own that no option removes: keep complex products out of avx512 code.
//
// The build passes -fno-ipa-ra: with it, GCC puts a vzeroupper before every
// call out of AVX code (interprocedural register allocation would let it skip
// them, and SSE code after dirty upper halves is many times slower on Intel).
#if defined(__x86_64__) && defined(__GNUC__)
#define DD_HAVE_AVX2_TIER 1
#define DD_TARGET_AVX2 __attribute__((target("avx2")))
#define DD_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#define DD_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512dq")))
#else
#define DD_HAVE_AVX2_TIER 0
#endif
