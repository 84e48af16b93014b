// Phase-oscillator kernels: batched sine/cosine per path, the Kuramoto step,
// the Kuramoto and UPDE runs per oscillator-step on this process's pool size,
// and what a phase of a threaded run costs with nothing to compute.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "phase/kuramoto.hpp"
#include "phase/pool.hpp"
#include "phase/sincos.hpp"
#include "phase/upde.hpp"
#include "phase/workers.hpp"

namespace {

std::vector<double> phases(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-3.14, 3.14);
  std::vector<double> v(n);
  for (auto& x : v) x = u(g);
  return v;
}

void BM_SinCosScalar(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  auto x = phases(n, 1);
  std::vector<double> c(n), s(n);
  for (auto _ : st) {
    dd::batch_sincos_scalar(x.data(), c.data(), s.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_SinCosScalar)->Arg(4096);

void BM_SinCosAvx2(benchmark::State& st) {
  if (!dd::cpu_has_avx2_fma()) {
    st.SkipWithError("no AVX2+FMA");
    return;
  }
  const auto n = static_cast<std::size_t>(st.range(0));
  auto x = phases(n, 1);
  std::vector<double> c(n), s(n);
  for (auto _ : st) {
    dd::batch_sincos_avx2(x.data(), c.data(), s.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_SinCosAvx2)->Arg(4096);

void BM_KuramotoStep(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  auto th = phases(n, 2), om = phases(n, 3);
  for (auto _ : st) {
    auto r = dd::kuramoto_step(th, om, 0.01, 1.5, 0.2, 0.0, 0.0, true);
    benchmark::DoNotOptimize(r.value().theta1.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_KuramotoStep)->Arg(10000)->Arg(1000000);

// One worker per CPU of the pool and empty sweeps: the synchronisation alone.
void BM_ChunkPhases(benchmark::State& st) {
  const std::size_t workers = dd::pool_thread_count();
  const std::uint64_t phases = 20000;
  auto sweep = [](std::size_t, std::uint64_t) {};
  auto close = [](std::uint64_t) {};
  for (auto _ : st) dd::run_chunk_phases(workers, phases, sweep, close);
  st.counters["ns_per_phase"] =
      benchmark::Counter(static_cast<double>(st.iterations() * phases), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChunkPhases)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_KuramotoRun(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const std::uint64_t steps = 20;
  auto th = phases(n, 2), om = phases(n, 3);
  for (auto _ : st) {
    auto r = dd::kuramoto_run(th, om, steps, 0.01, 1.5, 0.2, 0.0, 0.0, true);
    benchmark::DoNotOptimize(r.value().theta_final.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * static_cast<std::int64_t>(steps));
}
BENCHMARK(BM_KuramotoRun)->Arg(1000)->Arg(100000)->Arg(1000000)->UseRealTime();

void BM_UpdeRun(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const std::uint64_t steps = 10;
  auto th = phases(n, 2), om = phases(n, 3);
  const std::vector<std::uint64_t> off{0, n / 4, n / 2, n};
  std::vector<double> k(9, 1.0), al(9, 0.1), ze(3, 0.1);
  for (auto _ : st) {
    auto r = dd::upde_run(th, om, off, k, al, ze, 0.01, 0.0, 1.0, 0.2, true, steps);
    benchmark::DoNotOptimize(r.value().theta_final.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * static_cast<std::int64_t>(steps));
}
BENCHMARK(BM_UpdeRun)->Arg(100000)->Arg(1000000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
