// Petri-net kernels at each vector tier they have: the dense matrix-vector
// product (row sums, and running sums advanced column by column) and the
// firing sampler's hit count; and the whole sampler.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <utility>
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

// One copy per process of each operand, shared by every tier: the tiers of a
// product read the same pages, so that where those sit in the caches (which
// differs from process to process) weighs on each tier alike.
const std::vector<double>& shared_uniform(std::size_t n, std::uint64_t seed) {
  static std::map<std::pair<std::size_t, std::uint64_t>, std::vector<double>> made;
  auto [it, fresh] = made.try_emplace({n, seed});
  if (fresh) it->second = uniform(n, seed);
  return it->second;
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

// The matrix and the vector, which large products read from beyond the caches.
std::int64_t matvec_bytes(std::int64_t n) { return 8 * (n * n + n); }

void matvec_sizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes) {
  for (std::int64_t n : sizes) {
    b->Arg(n);
    dd_bench::register_plain_read(matvec_bytes(n));
  }
}

// A row-major matrix (eight lane sums per row) or its transpose (every
// output one running sum, the sums advanced column by column).
template <bool transposed>
void dense(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const std::vector<double>& m = shared_uniform(n * n, 2);
  const std::vector<double>& v = shared_uniform(n, 3);
  const auto ld = static_cast<std::ptrdiff_t>(n);
  const dd::KorvelMatrix mv = transposed ? dd::KorvelMatrix{m.data(), n, n, 1, ld, false, true}
                                         : dd::KorvelMatrix{m.data(), n, n, ld, 1, true, false};
  const dd::KorvelVector vv{v.data(), n, 1, true};
  for (auto _ : st) {
    auto r = dd::korvel_matvec(mv, vv);
    benchmark::DoNotOptimize(r.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * st.range(0));
  dd_bench::reads(st, matvec_bytes(st.range(0)));
}

const dd_bench::TierRegistration kCountHits("korvel_count_hits", count_hits, [](auto* b) { b->Arg(0)->Arg(1); },
                                           dd::CpuTier::avx512);
const dd_bench::TierRegistration kDense(
    "korvel_matvec", dense<false>, [](auto* b) { matvec_sizes(b, {64, 512, 2048}); }, dd::CpuTier::avx512);
const dd_bench::TierRegistration kColumns(
    "korvel_matvec_transposed", dense<true>, [](auto* b) { matvec_sizes(b, {64, 512}); }, dd::CpuTier::avx512);

}  // namespace

BENCHMARK(sampler)->Arg(100);

BENCHMARK_MAIN();
