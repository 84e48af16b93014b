// The spectral turbulence steps at each vector tier: the tiers change the
// Poisson brackets' element loops and the copies of the column passes; the
// transforms themselves are FFTW's at every tier. The fields go back to their
// start every 100 steps: left to run, the dissipated modes sink into
// subnormal numbers, and a step grows several times slower.
#include <benchmark/benchmark.h>

#include "physics/turbulence.hpp"
#include "tiers.hpp"

namespace {

constexpr int kRestart = 100;

void grids(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(128)->Unit(benchmark::kMicrosecond); }

const dd_bench::TierRegistration hall(
    "hall_mhd_step",
    [](benchmark::State& state) {
      dd::HallMhdModel m = dd::hall_mhd_new(static_cast<std::uint64_t>(state.range(0)), 1e-4, 1e-4, 7, 0.0);
      const dd::HallMhdModel start = m;
      // A first step outside the timing: work arrays, pages and FFT plans.
      dd::hall_mhd_step(m);
      int steps = 0;
      for (auto _ : state) {
        if (++steps % kRestart == 0) {
          m.phi_k.data = start.phi_k.data;
          m.psi_k.data = start.psi_k.data;
          m.energy_history.clear();
          m.zonal_history.clear();
        }
        benchmark::DoNotOptimize(dd::hall_mhd_step(m));
      }
    },
    grids, dd::CpuTier::avx2);

const dd_bench::TierRegistration drift(
    "drift_wave_step",
    [](benchmark::State& state) {
      dd::DriftWaveModel m = dd::drift_wave_new(static_cast<std::uint64_t>(state.range(0)), 7);
      const dd::ComplexArray2 phi = m.phi_k, density = m.density_k;
      dd::drift_wave_step(m);
      int steps = 0;
      for (auto _ : state) {
        if (++steps % kRestart == 0) {
          m.phi_k.data = phi.data;
          m.density_k.data = density.data;
        }
        benchmark::DoNotOptimize(dd::drift_wave_step(m));
      }
    },
    grids, dd::CpuTier::avx2);

}  // namespace

BENCHMARK_MAIN();
