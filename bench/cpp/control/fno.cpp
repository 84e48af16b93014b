// The FNO controller's channel mix (skip path) at each vector tier, over the
// planes of the random model (32 channels) at the field sizes the controller
// benchmark uses.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "control/fno.hpp"
#include "tiers.hpp"

namespace {

void skip_path(benchmark::State& st) {
  const auto points = static_cast<std::size_t>(st.range(0));
  constexpr std::size_t width = 32;
  std::mt19937_64 g(3);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<double> h(points * width), w(width * width), b(width), k(points * width);
  for (double& v : h) v = d(g);
  for (double& v : w) v = 0.01 * d(g);
  for (double& v : b) v = d(g);
  for (auto _ : st) {
    dd::fno_skip_path(h.data(), w.data(), b.data(), points, width, k.data());
    benchmark::DoNotOptimize(k.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

const dd_bench::TierRegistration kSkip("fno_skip_path", skip_path,
                                       [](auto* b) { b->Arg(256)->Arg(1024)->Arg(4096); }, dd::CpuTier::avx512);

}  // namespace

BENCHMARK_MAIN();
