// CPU features detected once; the build's and the tests' caps on the tier.
#include "base/cpu.hpp"

#include <atomic>

// The build's cap (CMake's DD_CPU), as a CpuTier value; the best tier when unset.
#ifndef DD_CPU_CAP
#define DD_CPU_CAP 2
#endif

namespace dd {

namespace {

std::atomic<std::uint64_t> g_features{0};
std::atomic<int> g_test_cap{static_cast<int>(kTopCpuTier)};
std::atomic<bool> g_wide_baseline{false};

std::uint64_t detect() {
  std::uint64_t f = kCpuDetected;
#if defined(__x86_64__) && defined(__GNUC__)
  // libgcc's checks include the operating system saving the registers of
  // each extension (XCR0's AVX state, and opmask and ZMM state for AVX-512).
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) f |= kCpuAvx2;
  if (__builtin_cpu_supports("fma")) f |= kCpuFma;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
    f |= kCpuAvx512;
#endif
  return f;
}

}  // namespace

std::uint64_t cpu_feature_word() {
  std::uint64_t f = g_features.load(std::memory_order_relaxed);
  if (f == 0) {
    f = detect();
    g_features.store(f, std::memory_order_relaxed);
  }
  return f;
}

CpuTier cpu_detected_tier() {
  const std::uint64_t f = cpu_feature_word();
  if ((f & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) return CpuTier::baseline;
  return (f & kCpuAvx512) != 0 ? CpuTier::avx512 : CpuTier::avx2;
}

CpuTier cpu_tier() {
  int t = static_cast<int>(cpu_detected_tier());
  const int test_cap = g_test_cap.load(std::memory_order_relaxed);
  if (t > test_cap) t = test_cap;
  if (t > DD_CPU_CAP) t = DD_CPU_CAP;
  return static_cast<CpuTier>(t);
}

void cap_cpu_tier(CpuTier cap) { g_test_cap.store(static_cast<int>(cap), std::memory_order_relaxed); }

void set_wide_baseline_lanes(bool on) { g_wide_baseline.store(on, std::memory_order_relaxed); }
bool wide_baseline_lanes() { return g_wide_baseline.load(std::memory_order_relaxed); }

const char* cpu_tier_name(CpuTier t) {
  switch (t) {
    case CpuTier::avx512:
      return "avx512";
    case CpuTier::avx2:
      return "avx2";
    default:
      return "baseline";
  }
}

}  // namespace dd
