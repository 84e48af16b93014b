// Phase-oscillator kernels: batched sine/cosine, the Kuramoto step, a serial
// Kuramoto run and a serial UPDE tick at each vector tier (bench_tiers.py);
// the Kuramoto and UPDE runs per oscillator-step on this process's pool size,
// short threaded runs per call, what a phase of a threaded run costs with
// nothing to compute, and a pass over a run's bytes with nothing to compute.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <vector>

#include "base/lanes.hpp"
#include "base/tiers.hpp"
#include "phase/kuramoto.hpp"
#include "phase/phase_common.hpp"
#include "phase/pool.hpp"
#include "phase/sincos.hpp"
#include "phase/upde.hpp"
#include "tiers.hpp"

namespace {

std::vector<double> phases(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-3.14, 3.14);
  std::vector<double> v(n);
  for (auto& x : v) x = u(g);
  return v;
}

auto per_item(std::initializer_list<std::int64_t> ns) {
  return [v = std::vector<std::int64_t>(ns)](benchmark::internal::Benchmark* b) {
    for (std::int64_t n : v) b->Arg(n);
  };
}

const dd_bench::TierRegistration sincos_tiers(
    "BM_SinCos",
    [](benchmark::State& st) {
      const auto n = static_cast<std::size_t>(st.range(0));
      auto x = phases(n, 1);
      std::vector<double> c(n), s(n);
      for (auto _ : st) {
        dd::batch_sincos(x, c, s);
        benchmark::DoNotOptimize(c.data());
      }
      st.SetItemsProcessed(st.iterations() * st.range(0));
    },
    per_item({256, 4096, 100000}), dd::CpuTier::avx512);

const dd_bench::TierRegistration step_tiers(
    "BM_KuramotoStepTier",
    [](benchmark::State& st) {
      const auto n = static_cast<std::size_t>(st.range(0));
      auto th = phases(n, 2), om = phases(n, 3);
      for (auto _ : st) {
        auto r = dd::kuramoto_step(th, om, 0.01, 1.5, 0.2, 0.3, 0.1, true);
        benchmark::DoNotOptimize(r.value().theta1.data());
      }
      st.SetItemsProcessed(st.iterations() * st.range(0));
    },
    per_item({1000, 10000, 100000}), dd::CpuTier::avx512);

// Below the thread threshold: the serial sweep, steps and sums fused.
const dd_bench::TierRegistration run_tiers(
    "BM_KuramotoSerialRun",
    [](benchmark::State& st) {
      const auto n = static_cast<std::size_t>(st.range(0));
      const std::uint64_t steps = 20;
      auto th = phases(n, 2), om = phases(n, 3);
      for (auto _ : st) {
        auto r = dd::kuramoto_run(th, om, steps, 0.01, 1.5, 0.2, 0.3, 0.1, true);
        benchmark::DoNotOptimize(r.value().theta_final.data());
      }
      st.SetItemsProcessed(st.iterations() * st.range(0) * static_cast<std::int64_t>(steps));
    },
    per_item({128, 2000}), dd::CpuTier::avx512);

// Below the pool threshold: sine/cosine with layer sums, the update, V.
const dd_bench::TierRegistration tick_tiers(
    "BM_UpdeSerialTick",
    [](benchmark::State& st) {
      const auto n = static_cast<std::size_t>(st.range(0));
      auto th = phases(n, 2), om = phases(n, 3);
      const std::vector<std::uint64_t> off{0, n / 4, n / 2, n};
      std::vector<double> k(9, 1.0), al(9, 0.1), ze(3, 0.1);
      for (auto _ : st) {
        auto r = dd::upde_tick(th, om, off, 0.01, 0.0, 1.0, 0.2, k, al, ze, true);
        benchmark::DoNotOptimize(r.value().theta1.data());
      }
      st.SetItemsProcessed(st.iterations() * st.range(0));
    },
    per_item({128, 4000}), dd::CpuTier::avx512);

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

// One chunk per CPU of the pool and empty sweeps: the synchronisation alone.
void BM_ChunkPhases(benchmark::State& st) {
  const std::size_t chunks = dd::pool_thread_count();
  const std::uint64_t phases = 20000;
  auto sweep = [](std::size_t, std::uint64_t) {};
  auto close = [](std::uint64_t) {};
  for (auto _ : st) dd::run_chunk_phases(chunks, phases, sweep, close);
  st.counters["ns_per_phase"] =
      benchmark::Counter(static_cast<double>(st.iterations() * phases), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChunkPhases)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_KuramotoRun(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const auto steps = static_cast<std::uint64_t>(st.range(1));
  auto th = phases(n, 2), om = phases(n, 3);
  for (auto _ : st) {
    auto r = dd::kuramoto_run(th, om, steps, 0.01, 1.5, 0.2, 0.0, 0.0, true);
    benchmark::DoNotOptimize(r.value().theta_final.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * static_cast<std::int64_t>(steps));
}
// Long runs per oscillator-step; short threaded runs (a few steps from the
// threshold up) per call, where starting threads would dominate.
BENCHMARK(BM_KuramotoRun)->Args({1000, 20})->Args({100000, 20})->Args({1000000, 20})->UseRealTime();
BENCHMARK(BM_KuramotoRun)->Args({2048, 5})->Args({10000, 5})->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the memory system allows a threaded Kuramoto run: one pass per step
// over the bytes a step of the run moves (phases, frequencies, cosines and
// sines read; phases, cosines and sines written), chunked over the pool as
// the run is, with next to no arithmetic. A run that takes about as long is
// bound by memory, not by its code. The values written are those read (plus
// 0 times their sum), so that no pass slows on subnormals or overflow.
struct PlainStep {
  static constexpr dd::CpuTier top = dd::CpuTier::avx512;
  template <class V, dd::CpuTier>
  DD_LANES_INLINE static void run(const double* om, double* th, double* cs, double* sn, std::size_t n) {
    constexpr std::size_t L = dd::lanes_of<V>;
    std::size_t i = 0;
    for (; i + L <= n; i += L) {
      const V t = dd::load<V>(th + i), c = dd::load<V>(cs + i), s = dd::load<V>(sn + i);
      const V zero = ((t + dd::load<V>(om + i)) + (c + s)) * dd::splat<V>(0.0);
      dd::store(th + i, t + zero);
      dd::store(cs + i, c + zero);
      dd::store(sn + i, s + zero);
    }
    for (; i < n; ++i) {
      const double zero = ((th[i] + om[i]) + (cs[i] + sn[i])) * 0.0;
      th[i] += zero;
      cs[i] += zero;
      sn[i] += zero;
    }
  }
};

void BM_KuramotoPlainPass(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const auto steps = static_cast<std::uint64_t>(st.range(1));
  const auto om = phases(n, 3);
  auto th = phases(n, 2), cs = phases(n, 4), sn = phases(n, 5);
  const dd::ChunkPlan plan = dd::chunk_plan(n, dd::pool_thread_count());
  auto sweep = [&](std::size_t c, std::uint64_t) {
    const std::size_t b = c * plan.size, m = std::min(n, b + plan.size) - b;
    dd::run_tiered<PlainStep>(om.data() + b, th.data() + b, cs.data() + b, sn.data() + b, m);
  };
  auto close = [](std::uint64_t) {};
  for (auto _ : st) {
    dd::run_chunk_phases(plan.count, steps, sweep, close);
    benchmark::DoNotOptimize(th.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * static_cast<std::int64_t>(steps));
}
// The sizes of bench_phase.py's threaded runs, which prints it beside them.
BENCHMARK(BM_KuramotoPlainPass)
    ->Args({2048, 20})
    ->Args({10000, 20})
    ->Args({100000, 20})
    ->Args({1000000, 20})
    ->UseRealTime();

void BM_UpdeRun(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const auto steps = static_cast<std::uint64_t>(st.range(1));
  auto th = phases(n, 2), om = phases(n, 3);
  const std::vector<std::uint64_t> off{0, n / 4, n / 2, n};
  std::vector<double> k(9, 1.0), al(9, 0.1), ze(3, 0.1);
  for (auto _ : st) {
    auto r = dd::upde_run(th, om, off, k, al, ze, 0.01, 0.0, 1.0, 0.2, true, steps);
    benchmark::DoNotOptimize(r.value().theta_final.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0) * static_cast<std::int64_t>(steps));
}
BENCHMARK(BM_UpdeRun)->Args({100000, 10})->Args({1000000, 10})->UseRealTime();
BENCHMARK(BM_UpdeRun)->Args({4096, 5})->Args({10000, 5})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
