// Benchmarks of one kernel at every vector tier it has (up to `top`, the
// kernel's own highest tier) and this processor has, for bench_tiers.py: each
// is registered as "<name>@<tier>" and runs with the module capped at that tier.
#pragma once
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu.hpp"
#include "base/lanes.hpp"
#include "base/tiers.hpp"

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

// What the machine allows a kernel that must read `bytes` bytes: a plain read
// of as many doubles, summed in eight independent chains of the widest lanes
// this processor has, so that only the memory system limits it. Registered
// once per size as "plain_read/<bytes>". A kernel that may be bound by memory
// declares what it reads with reads(); bench_tiers.py sets its time against
// this one, and judges its tiers by the median of interleaved runs when it
// runs near it.
struct PlainRead {
  static constexpr dd::CpuTier top = dd::CpuTier::avx512;
  template <class V, dd::CpuTier>
  DD_LANES_INLINE static double run(const double* p, std::size_t n) {
    constexpr std::size_t L = dd::lanes_of<V>;
    V acc[8];
    for (V& a : acc) a = dd::splat<V>(0.0);
    std::size_t i = 0;
    for (; i + 8 * L <= n; i += 8 * L) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < 8; ++k) acc[k] = acc[k] + dd::load<V>(p + i + k * L);
    }
    double sum = 0.0;
    for (; i < n; ++i) sum += p[i];
    for (const V& a : acc) {
      for (std::size_t k = 0; k < L; ++k) sum += dd::lane(a, k);
    }
    return sum;
  }
};

inline void plain_read(benchmark::State& st) {
  const std::vector<double> data(static_cast<std::size_t>(st.range(0)) / 8, 1.0);
  for (auto _ : st) benchmark::DoNotOptimize(dd::run_tiered<PlainRead>(data.data(), data.size()));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

inline void register_plain_read(std::int64_t bytes) {
  static std::set<std::int64_t> done;
  if (done.insert(bytes).second) benchmark::RegisterBenchmark("plain_read", plain_read)->Arg(bytes);
}

// The bytes one iteration of this benchmark must read at least, for
// bench_tiers.py; their plain read is registered where the kernel is.
inline void reads(benchmark::State& st, std::int64_t bytes) {
  st.counters["bytes_read"] = static_cast<double>(bytes);
}

// The tier the vector code uses in this process and the best the processor
// has, in the benchmark's context (bench_tiers.py prints them).
inline const bool kTierContext = [] {
  benchmark::AddCustomContext("dd_cpu_tier", dd::cpu_tier_name(dd::cpu_tier()));
  benchmark::AddCustomContext("dd_cpu_detected_tier", dd::cpu_tier_name(dd::cpu_detected_tier()));
  return true;
}();

}  // namespace dd_bench
