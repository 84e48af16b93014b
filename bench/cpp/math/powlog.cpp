// The batched pow and log at every vector tier (the C library's own loop is
// what baseline runs), on values like those of the Chang-Hinton profile.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "math/powlog.hpp"
#include "tiers.hpp"

namespace {

// Inputs are 2^(-60 + 50 i / n) for i below n, spanning from 2^-60 up to 2^-10.025 at n = 2000;
// the same 2000 values feed both pow and log.
std::vector<double> values(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::exp2(-60.0 + 50.0 * static_cast<double>(i) / static_cast<double>(n));
  return x;
}

// The exponent is fixed per registration, and output is allocated once so only pow_batch is timed.
void pow_values(benchmark::State& state, double y) {
  const std::vector<double> x = values(2000);
  std::vector<double> out(x.size());
  for (auto _ : state) {
    dd::pow_batch(x.data(), y, out.data(), x.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.size()));
}

// With an empty argument setup each runs at the single built-in size of 2000 values, on tiers up
// to avx512.
const dd_bench::TierRegistration pow15("pow_batch_1.5", [](benchmark::State& s) { pow_values(s, 1.5); }, {},
                                       dd::CpuTier::avx512);
const dd_bench::TierRegistration pow133("pow_batch_1.33", [](benchmark::State& s) { pow_values(s, 1.33); }, {},
                                        dd::CpuTier::avx512);

// Same inputs and counters as pow_values, with log_batch in its place.
const dd_bench::TierRegistration log_values("log_batch", [](benchmark::State& state) {
  const std::vector<double> x = values(2000);
  std::vector<double> out(x.size());
  for (auto _ : state) {
    dd::log_batch(x.data(), out.data(), x.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.size()));
}, {}, dd::CpuTier::avx512);

}  // namespace

BENCHMARK_MAIN();
