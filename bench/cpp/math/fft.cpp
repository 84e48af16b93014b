// 2-D FFT throughput at the sizes the spectral models use.
#include <benchmark/benchmark.h>

#include <random>

#include "math/fft.hpp"

namespace {

dd::Array2 random_field(std::size_t n) {
  std::mt19937_64 gen(42);
  std::normal_distribution<double> dist(0.0, 1.0);
  dd::Array2 x(n, n);
  for (double& v : x.data) v = dist(gen);
  return x;
}

void BM_Fft2Forward(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const dd::Array2 x = random_field(n);
  for (auto _ : state) {
    auto f = dd::fft2_forward(x);
    benchmark::DoNotOptimize(f.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n * n));
}

void BM_Fft2InverseReal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const dd::ComplexArray2 f = dd::fft2_forward(random_field(n));
  for (auto _ : state) {
    auto x = dd::fft2_inverse_real(f);
    benchmark::DoNotOptimize(x.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n * n));
}

void BM_Fft2InverseComplex(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const dd::ComplexArray2 f = dd::fft2_forward(random_field(n));
  for (auto _ : state) {
    auto z = dd::fft2_inverse_complex(f);
    benchmark::DoNotOptimize(z.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n * n));
}

// The column pass alone: chunks copied transposed into the lane, transformed,
// and copied back scaled (the inverse transforms' case).
void BM_Fft2ColumnPass(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  dd::ComplexArray2 work = dd::fft2_forward(random_field(n));
  dd::Fft2Passes passes(n, n, dd::FftDirection::inverse, 1);
  for (auto _ : state) {
    passes.transform_columns(work.data.data(), 0.5);
    benchmark::DoNotOptimize(work.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n * n));
}

}  // namespace

BENCHMARK(BM_Fft2Forward)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fft2InverseReal)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fft2InverseComplex)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fft2ColumnPass)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
