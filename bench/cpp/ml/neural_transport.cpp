// The surrogate's perceptron over many rows, at each vector tier.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ml/neural_transport.hpp"
#include "tiers.hpp"

namespace {

// Every weight array is drawn from a normal with standard deviation 0.3 and seed 1, so each tier
// evaluates the same model.
dd::NeuralTransportModel random_model() {
  std::mt19937_64 g(1);
  std::normal_distribution<double> d(0.0, 0.3);
  auto draw = [&](std::size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = d(g);
    return v;
  };
  return dd::NeuralTransportModel(dd::TransportWeights{draw(640), draw(64), draw(2048), draw(32), draw(96), draw(3),
                                                       draw(10), draw(10), draw(3)});
}

// n rows of 10 inputs each give 3 outputs per row; items count rows, so a call at n = 1000 counts
// 1000.
void rows(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const dd::NeuralTransportModel model = random_model();
  std::mt19937_64 g(2);
  std::normal_distribution<double> d(0.0, 1.0);
  // Inputs come from their own fixed seed, 2, so every run sees the same rows.
  std::vector<double> x(n * 10), out(n * 3);
  for (double& v : x) v = d(g);
  for (auto _ : st) {
    dd::neural_transport_forward_rows(model, x.data(), n, 10, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

// One row and a thousand rows, across tiers up to avx512.
const dd_bench::TierRegistration kRows("neural_transport_rows", rows, [](auto* b) { b->Arg(1)->Arg(1000); },
                                       dd::CpuTier::avx512);

}  // namespace

BENCHMARK_MAIN();
