// 2-D FFT throughput at the sizes the spectral models use, and the copies of
// the column pass at each vector tier (16 x 16: the gyrokinetic planes; 64 and
// 128: the drift-wave and Hall-MHD grids).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "math/fft.hpp"
#include "tiers.hpp"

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

// Every column chunk of an n x n array into the lane and back, as the column
// pass moves them (lane rows n + kPad apart); the way back scaled or not. The
// time depends on where the lane sits against the array modulo 4 KiB (loads
// and stores whose addresses agree in their low 12 bits wait for each other),
// so each round goes through lanes at eight offsets spread over a page.
struct LaneCopies {
  static constexpr std::size_t kOffsets = 8;
  static constexpr std::size_t kPage = 4096 / sizeof(dd::Complex);
  std::size_t n, ld;
  dd::ComplexArray2 work, space;
  dd::Complex* lanes[kOffsets];

  explicit LaneCopies(std::size_t n_)
      : n(n_),
        ld(n_ + dd::Fft2Passes::kPad),
        work(dd::fft2_forward(random_field(n_))),
        space(kOffsets, dd::Fft2Passes::kChunk * ld + 2 * kPage) {
    const auto at = [](const dd::Complex* p) { return reinterpret_cast<std::uintptr_t>(p) / sizeof(dd::Complex); };
    for (std::size_t k = 0; k < kOffsets; ++k) {
      // Lane k starts (k / 8 + k / 64) of a page past the array, modulo a page.
      dd::Complex* row = space.row(k);
      const std::size_t want = k * kPage / kOffsets + 4 * k;
      lanes[k] = row + (want + kPage - (at(row) - at(work.data.data())) % kPage) % kPage;
    }
  }
  std::size_t width(std::size_t c0) const { return std::min(dd::Fft2Passes::kChunk, n - c0); }
  void items(benchmark::State& state) const {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOffsets * n * n));
  }
};

void lane_sizes(benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(64)->Arg(128)->Unit(benchmark::kNanosecond); }

const dd_bench::TierRegistration to_lane(
    "fft_copy_to_lane",
    [](benchmark::State& state) {
      LaneCopies m(static_cast<std::size_t>(state.range(0)));
      for (auto _ : state) {
        for (std::size_t k = 0; k < LaneCopies::kOffsets; ++k)
          for (std::size_t c0 = 0; c0 < m.n; c0 += dd::Fft2Passes::kChunk)
            dd::copy_to_lane(m.work.data.data() + c0, m.n, m.lanes[k], m.ld, m.n, m.width(c0));
        benchmark::ClobberMemory();
      }
      m.items(state);
    },
    lane_sizes, dd::CpuTier::avx2);

const dd_bench::TierRegistration from_lane(
    "fft_copy_from_lane",
    [](benchmark::State& state) {
      LaneCopies m(static_cast<std::size_t>(state.range(0)));
      const double scale = state.range(1) ? dd::inverse_scale(m.n, m.n) : 1.0;
      for (auto _ : state) {
        for (std::size_t k = 0; k < LaneCopies::kOffsets; ++k)
          for (std::size_t c0 = 0; c0 < m.n; c0 += dd::Fft2Passes::kChunk)
            dd::copy_from_lane(m.work.data.data() + c0, m.n, m.lanes[k], m.ld, m.n, m.width(c0), scale);
        benchmark::ClobberMemory();
      }
      m.items(state);
    },
    [](benchmark::internal::Benchmark* b) {
      b->ArgsProduct({{16, 64, 128}, {0, 1}})->ArgNames({"", "scaled"})->Unit(benchmark::kNanosecond);
    },
    dd::CpuTier::avx2);

}  // namespace

BENCHMARK(BM_Fft2Forward)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fft2InverseReal)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fft2InverseComplex)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fft2ColumnPass)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
