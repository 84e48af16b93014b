// Petri-net kernels at each vector tier they have: the dense matrix-vector
// product (row sums, and running sums advanced column by column) and the
// firing sampler's hit count; and the whole sampler.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "control/korvel.hpp"
#include "tiers.hpp"

namespace {

std::vector<double> uniform(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(g);
  return v;
}

// One stretch of 512 draws (a keystream refill), plain and paired.
void count_hits(benchmark::State& st) {
  constexpr std::size_t m = 512;
  const std::vector<double> p = uniform(m, 1);
  std::mt19937_64 g(4);
  std::vector<std::uint64_t> draws(m);
  for (auto& d : draws) d = g();
  std::vector<std::uint32_t> hits(m, 0);
  const bool paired = st.range(0) != 0;
  for (auto _ : st) {
    dd::korvel_count_hits(p.data(), draws.data(), m, paired, hits.data());
    benchmark::DoNotOptimize(hits.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(m));
}

void sampler(benchmark::State& st) {
  const std::vector<double> p = uniform(1000, 1);
  const auto passes = static_cast<std::uint64_t>(st.range(0));
  for (auto _ : st) {
    auto r = dd::korvel_sample_firing(p, passes, 7, false);
    benchmark::DoNotOptimize(r.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * 1000);
}

// A row-major matrix (eight lane sums per row) or its transpose (every
// output one running sum, the sums advanced column by column).
template <bool transposed>
void dense(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const std::vector<double> m = uniform(n * n, 2), v = uniform(n, 3);
  const auto ld = static_cast<std::ptrdiff_t>(n);
  const dd::KorvelMatrix mv = transposed ? dd::KorvelMatrix{m.data(), n, n, 1, ld, false, true}
                                         : dd::KorvelMatrix{m.data(), n, n, ld, 1, true, false};
  const dd::KorvelVector vv{v.data(), n, 1, true};
  for (auto _ : st) {
    auto r = dd::korvel_matvec(mv, vv);
    benchmark::DoNotOptimize(r.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * st.range(0));
}

const dd_bench::TierRegistration kCountHits("korvel_count_hits", count_hits, [](auto* b) { b->Arg(0)->Arg(1); },
                                           dd::CpuTier::avx512);
const dd_bench::TierRegistration kDense("korvel_matvec", dense<false>, [](auto* b) { b->Arg(64)->Arg(512)->Arg(2048); },
                                       dd::CpuTier::avx512);
const dd_bench::TierRegistration kColumns("korvel_matvec_transposed", dense<true>, [](auto* b) { b->Arg(64)->Arg(512); },
                                         dd::CpuTier::avx512);

}  // namespace

BENCHMARK(sampler)->Arg(100);

BENCHMARK_MAIN();
