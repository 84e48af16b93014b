// The element loops of the gyrokinetic E x B bracket at each vector tier, over
// one plane of modes: 16 x 16 as in the default solver, and 24 x 24.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "physics/gk_spectral.hpp"
#include "tiers.hpp"

namespace {

using dd::Complex;

struct Plane {
  dd::gk::detail::AlignedCVec g, gx, gy, ax, ay, prod;
  std::vector<double> kx, ky;

  explicit Plane(std::size_t n) : g(n), gx(n), gy(n), ax(n), ay(n), prod(n), kx(n), ky(n) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> d(0.0, 1.0);
    for (auto* a : {&g, &gx, &gy, &ax, &ay})
      for (Complex& z : *a) z = Complex(d(gen), d(gen));
    for (double& k : kx) k = d(gen);
    for (double& k : ky) k = d(gen);
  }
};

// Registers `name` at every tier, timing loop(plane, n) over planes of n modes.
template <class Loop>
dd_bench::TierRegistration on_planes(const char* name, Loop loop) {
  return dd_bench::TierRegistration(
      name,
      [loop](benchmark::State& state) {
        const auto n = static_cast<std::size_t>(state.range(0));
        Plane p(n);
        for (auto _ : state) {
          loop(p, n);
          benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
      },
      [](benchmark::internal::Benchmark* b) { b->Arg(256)->Arg(576)->Unit(benchmark::kNanosecond); },
      dd::CpuTier::avx512);
}

const auto derivatives = on_planes("exb_derivatives", [](Plane& p, std::size_t n) {
  dd::gk::detail::exb_derivatives(p.g.data(), p.kx.data(), p.ky.data(), p.gx.data(), p.gy.data(), n);
});

const auto bracket = on_planes("exb_bracket", [](Plane& p, std::size_t n) {
  dd::gk::detail::exb_bracket(p.ax.data(), p.ay.data(), p.gx.data(), p.gy.data(), p.prod.data(), n);
});

}  // namespace

BENCHMARK_MAIN();
