// Benchmarks of one kernel at every vector tier it has (up to `top`, the
// kernel's own highest tier) and this processor has, for bench_tiers.py: each
// is registered as "<name>@<tier>" and runs with the module capped at that tier.
#pragma once
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>

#include "base/cpu.hpp"

namespace dd_bench {

inline void register_tiers(const std::string& name, std::function<void(benchmark::State&)> body,
                           const std::function<void(benchmark::internal::Benchmark*)>& configure = {},
                           dd::CpuTier top = dd::CpuTier::avx2) {
  for (dd::CpuTier t : dd::kAllCpuTiers) {
    if (t > dd::cpu_detected_tier() || t > top) continue;
    auto* b = benchmark::RegisterBenchmark((name + "@" + dd::cpu_tier_name(t)).c_str(), [t, body](benchmark::State& s) {
      dd::cap_cpu_tier(t);
      body(s);
      dd::cap_cpu_tier(dd::kTopCpuTier);
    });
    if (configure) configure(b);
  }
}

// Registers at static-initialisation time: DD_TIERS(name) { ... body on state ... }
struct TierRegistration {
  TierRegistration(const std::string& name, std::function<void(benchmark::State&)> body,
                   const std::function<void(benchmark::internal::Benchmark*)>& configure = {},
                   dd::CpuTier top = dd::CpuTier::avx2) {
    register_tiers(name, std::move(body), configure, top);
  }
};

// A kernel with one form at every tier, registered once under its plain name
// (so bench_tiers.py does not pair it), with the same set-up as the others.
struct Registration {
  Registration(const std::string& name, std::function<void(benchmark::State&)> body,
               const std::function<void(benchmark::internal::Benchmark*)>& configure = {}) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), std::move(body));
    if (configure) configure(b);
  }
};

// The tier the vector code uses in this process and the best the processor
// has, in the benchmark's context (bench_tiers.py prints them).
inline const bool kTierContext = [] {
  benchmark::AddCustomContext("dd_cpu_tier", dd::cpu_tier_name(dd::cpu_tier()));
  benchmark::AddCustomContext("dd_cpu_detected_tier", dd::cpu_tier_name(dd::cpu_detected_tier()));
  return true;
}();

}  // namespace dd_bench
