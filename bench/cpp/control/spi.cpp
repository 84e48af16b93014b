// The pellet ablation step at each vector tier (its own passes and the
// batched powers alike), on the cloud and profiles of the Python benchmark:
// 1000 fragments flown into the plasma, then short steps.
#include <benchmark/benchmark.h>

#include <vector>

#include "control/spi_ablation.hpp"
#include "tiers.hpp"

namespace {

std::vector<double> linspace(double a, double b, std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = a + (b - a) * static_cast<double>(i) / static_cast<double>(n - 1);
  return v;
}

void step(benchmark::State& st) {
  dd::SpiAblationSolver s = dd::make_spi_ablation_solver(1000, 1.0, 200.0, 0.05).value();
  const std::vector<double> r_grid = linspace(0.0, 1.0, 50), ne = linspace(10.0, 1.0, 20), te = linspace(3.0, 0.1, 20);
  for (int k = 0; k < 20; ++k) dd::spi_step(s, 5e-4, ne, te, r_grid);
  for (auto _ : st) {
    auto d = dd::spi_step(s, 1e-7, ne, te, r_grid);
    benchmark::DoNotOptimize(d.data());
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}

const dd_bench::TierRegistration kStep("spi_step", step, {}, dd::CpuTier::avx512);

}  // namespace

BENCHMARK_MAIN();
