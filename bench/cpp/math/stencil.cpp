// The Grad-Shafranov stencil passes at each vector tier: both red-black
// sweeps, the residual field, the largest residual and the multigrid
// transfers, on the square grids the solvers meet; and whole V-cycles.
#include <benchmark/benchmark.h>

#include <random>

#include "base/grid.hpp"
#include "math/gs_rows.hpp"
#include "math/gs_stencil.hpp"
#include "math/multigrid.hpp"
#include "tiers.hpp"

namespace {

// Unit normal values from a fixed seed, filled in storage order into an nz by nr array.
dd::Array2 random_field(std::size_t nz, std::size_t nr, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  dd::Array2 a(nz, nr);
  for (double& v : a.data) v = dist(gen);
  return a;
}

// Everything a sweep or residual call needs at one size: the grid, its column data from
// gs_columns, seeded psi and rhs, and the two stencil scalars derived from the spacings.
struct Problem {
  dd::Grid grid;
  dd::GsColumns cols;
  dd::Array2 psi, rhs;
  double dz2, diag;

  // diag is 2/dr^2 + 2/dz^2, and dz2 keeps dz squared for callers that need 1/dz^2.
  explicit Problem(std::size_t n)
      : grid(dd::make_grid(n, n, 0.8, 2.4, -1.2, 1.2)),
        cols(*dd::gs_columns(grid, false)),
        psi(random_field(n, n, 1)),
        rhs(random_field(n, n, 2)),
        dz2(grid.dz * grid.dz),
        diag(2.0 / (grid.dr * grid.dr) + 2.0 / (grid.dz * grid.dz)) {}
};

void points(benchmark::State& s, std::size_t n) { s.SetItemsProcessed(s.iterations() * static_cast<int64_t>(n * n)); }

// Each pass runs at n = 129, 257 and 513.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(129)->Arg(257)->Arg(513); }

void sweep(benchmark::State& s, dd::RbForm form, double omega) {
  const auto n = static_cast<std::size_t>(s.range(0));
  Problem p(n);
  // The weights are 1/dz^2, diag, omega and 1 - omega: the smoother passes omega = 1, so its last
  // weight is 0; the kernel passes 1.8, giving -0.8.
  const dd::RbWeights k{1.0 / p.dz2, p.diag, omega, 1.0 - omega};
  for (auto _ : s) {
    // psi is updated in place and never reset, so each iteration sweeps the previous iteration's
    // output.
    dd::rb_sweep(p.psi, p.rhs, p.cols, k, form);
    benchmark::DoNotOptimize(p.psi.data.data());
  }
  points(s, n);
}

const dd_bench::TierRegistration smoother(
    "rb_sweep_smoother", [](benchmark::State& s) { sweep(s, dd::RbForm::Smoother, 1.0); }, sizes);
const dd_bench::TierRegistration kernel(
    "rb_sweep_kernel", [](benchmark::State& s) { sweep(s, dd::RbForm::Kernel, 1.8); }, sizes);

const dd_bench::TierRegistration residual(
    "gs_residual_field",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      Problem p(n);
      dd::Array2 out(n, n);
      for (auto _ : s) {
        dd::gs_residual_field(p.psi, p.rhs, p.cols, p.dz2, p.diag, out);
        benchmark::DoNotOptimize(out.data.data());
      }
      points(s, n);
    },
    sizes);

const dd_bench::TierRegistration max_residual(
    "gs_max_residual",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      Problem p(n);
      // The call returns one scalar, so nothing is written and no output array is needed.
      for (auto _ : s) benchmark::DoNotOptimize(dd::gs_max_residual(p.psi, p.rhs, p.cols, p.dz2, p.diag));
      points(s, n);
    },
    sizes);

// One form at every tier (the avx2 one measured no faster).
const dd_bench::Registration restriction(
    "restrict_full_weighting",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      const dd::Array2 r = random_field(n, n, 3);
      // Coarse size is n - n/2: 129 gives 65, 257 gives 129 and 513 gives 257.
      dd::Array2 rc(n - n / 2, n - n / 2);
      for (auto _ : s) {
        dd::restrict_full_weighting(r, rc);
        benchmark::DoNotOptimize(rc.data.data());
      }
      points(s, n);
    },
    sizes);

const dd_bench::TierRegistration prolongation(
    "prolong_and_correct",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      // A zero correction keeps psi where it is however often it runs.
      const dd::Array2 ec(n - n / 2, n - n / 2);
      dd::Array2 psi = random_field(n, n, 4);
      for (auto _ : s) {
        dd::prolong_and_correct(ec, psi);
        benchmark::DoNotOptimize(psi.data.data());
      }
      points(s, n);
    },
    sizes);

// Whole V-cycles from the same start each time.
const dd_bench::TierRegistration vcycles(
    "multigrid_solve_3_cycles",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      const Problem p(n);
      dd::Array2 psi = p.psi;
      for (auto _ : s) {
        // Copying the start back inside the loop puts that copy in the timing, but every solve
        // then begins from the same field.
        psi.data = p.psi.data;
        // The benchmark's name gives the 3 as the cycle count; the residual is passed to
        // DoNotOptimize so the solve is kept from being optimised away.
        benchmark::DoNotOptimize(dd::multigrid_solve(psi, p.rhs, p.grid, dd::MultigridParams{}, 3, 0.0).residual);
      }
      points(s, n);
    },
    [](benchmark::internal::Benchmark* b) { b->Arg(257)->Arg(513)->Unit(benchmark::kMillisecond); });

}  // namespace

BENCHMARK_MAIN();
