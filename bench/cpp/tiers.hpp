// Benchmarks of one kernel at every vector tier this processor has, for
// bench_tiers.py: each is registered as "<name>@<tier>" and runs with the
// module capped at that tier.
#pragma once
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>

#include "base/cpu.hpp"

namespace dd_bench {

inline void register_tiers(const std::string& name, std::function<void(benchmark::State&)> body,
                           const std::function<void(benchmark::internal::Benchmark*)>& configure = {}) {
  for (dd::CpuTier t : dd::kAllCpuTiers) {
    if (static_cast<int>(t) > static_cast<int>(dd::cpu_detected_tier())) continue;
    auto* b = benchmark::RegisterBenchmark((name + "@" + dd::cpu_tier_name(t)).c_str(), [t, body](benchmark::State& s) {
      dd::cap_cpu_tier(t);
      body(s);
      dd::cap_cpu_tier(dd::CpuTier::avx2);
    });
    if (configure) configure(b);
  }
}

// Registers at static-initialisation time: DD_TIERS(name) { ... body on state ... }
struct TierRegistration {
  TierRegistration(const std::string& name, std::function<void(benchmark::State&)> body,
                   const std::function<void(benchmark::internal::Benchmark*)>& configure = {}) {
    register_tiers(name, std::move(body), configure);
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

}  // namespace dd_bench
