// The passes of one Picard iteration at each vector tier: the relaxation,
// the X-point scan, the Jacobi warm-start sweep and the source update; and
// whole solves with either inner solver.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "base/grid.hpp"
#include "equilibrium/fusion_kernel.hpp"
#include "equilibrium/gs_operator.hpp"
#include "equilibrium/source_update.hpp"
#include "equilibrium/x_point.hpp"
#include "tiers.hpp"

namespace {

// Bottom of the grid in z; the X-point region and search below are handed the same value, so they
// bound their scan by the grid's own lower edge.
constexpr double kZMin = -1.2;

// Square n-by-n grid with r from 0.8 to 2.4, whose midpoint 1.6 is where flux centres its bump,
// and z from kZMin to 1.2.
dd::Grid grid(std::size_t n) { return dd::make_grid(n, n, 0.8, 2.4, kZMin, 1.2); }

// Fixed seeds give every tier and every run the same field; callers pick different seeds for
// fields that must differ.
dd::Array2 random_field(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  dd::Array2 a(n, n);
  for (double& v : a.data) v = dist(gen);
  return a;
}

// A smooth flux with its maximum inside the box and a saddle below it.
dd::Array2 flux(const dd::Grid& g) {
  dd::Array2 psi(g.nz, g.nr);
  for (std::size_t k = 0; k < psi.data.size(); ++k) {
    // At the box's centre r = z = 0 (R = 1.6) psi is 1 + 0.3 * (0 - 0.81) = 0.757; the quadratic
    // term's saddle sits at z = -0.9, above the bottom edge at -1.2.
    const double r = g.rr.data[k] - 1.6, z = g.zz.data[k];
    psi.data[k] = std::exp(-2.0 * (r * r + z * z)) + 0.3 * (r * r - (z + 0.9) * (z + 0.9));
  }
  return psi;
}

// Counts grid points, n * n per call, so rates compare across sizes and tiers.
void points(benchmark::State& s, std::size_t n) { s.SetItemsProcessed(s.iterations() * static_cast<int64_t>(n * n)); }

void sizes(benchmark::internal::Benchmark* b) { b->Arg(129)->Arg(257); }

const dd_bench::TierRegistration relaxation(
    "relax_picard",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      const dd::Array2 psi = random_field(n, 1);
      dd::Array2 trial = random_field(n, 2);
      // a = 1 keeps the trial as it is, so every run sees the same numbers.
      for (auto _ : s) benchmark::DoNotOptimize(dd::relax_picard(trial, psi, 1.0).change);
      points(s, n);
    },
    sizes);

// One form at every tier (the avx2 one measured no faster).
const dd_bench::Registration x_point(
    "find_x_point",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      const dd::Grid g = grid(n);
      const dd::Array2 psi = flux(g);
      // The search region depends only on the grid, so it is built once outside the timed loop.
      const dd::XPointRegion region = dd::x_point_region(g, kZMin);
      for (auto _ : s) benchmark::DoNotOptimize(dd::find_x_point(psi, true, g, kZMin, region));
      points(s, n);
    },
    sizes);

const dd_bench::TierRegistration jacobi(
    "jacobi_sweep",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      const dd::Array2 psi = random_field(n, 3), rhs = random_field(n, 4);
      // Output is allocated once and each sweep writes into it, which keeps allocation out of the
      // timing.
      dd::Array2 out(n, n);
      for (auto _ : s) {
        dd::jacobi_sweep_into(out, psi, rhs, 0.01);
        benchmark::DoNotOptimize(out.data.data());
      }
      points(s, n);
    },
    sizes, dd::CpuTier::avx512);

const dd_bench::TierRegistration source(
    "update_source",
    [](benchmark::State& s) {
      const auto n = static_cast<std::size_t>(s.range(0));
      const dd::Grid g = grid(n);
      const dd::Array2 psi = flux(g);
      // 1.25663706212e-6 is the value given as vacuum_permeability in kernel below.
      dd::Array2 out(n, n), rhs(n, n);
      for (auto _ : s) {
        benchmark::DoNotOptimize(dd::update_source_into(out, &rhs, psi, true, g, 1.0, 0.2, 1.25663706212e-6, 1.0e6));
      }
      points(s, n);
    },
    sizes);

// Both solves use this same configuration except for use_multigrid, so the two registrations
// differ only in the inner solver.
dd::FusionKernel kernel(std::uint64_t n, bool multigrid) {
  dd::ReactorConfig c;
  c.grid_resolution = {n, n};
  c.dimensions = {1.0, 3.0, -1.0, 1.0};
  c.physics.plasma_current_target = 1.0e5;
  c.physics.vacuum_permeability = 1.25663706212e-6;
  c.coils = {{"upper", 1.5, 1.5, 2.0e4}, {"lower", 1.5, -1.5, 2.0e4}, {"outer", 3.5, 0.0, -1.0e4}};
  c.solver = {40, 1e-12, 0.8, 1.8};
  dd::FusionKernel k = dd::make_fusion_kernel(c);
  k.use_multigrid = multigrid;
  return k;
}

// The kernel is set up outside the timed loop; no items counter is set, so results read as time
// per solve.
void solve(benchmark::State& s, bool multigrid) {
  const auto n = static_cast<std::uint64_t>(s.range(0));
  dd::FusionKernel k = kernel(n, multigrid);
  for (auto _ : s) benchmark::DoNotOptimize(dd::solve_equilibrium(k));
}

// One size only, reported in milliseconds.
const dd_bench::TierRegistration solve_sor(
    "solve_equilibrium_sor", [](benchmark::State& s) { solve(s, false); },
    [](benchmark::internal::Benchmark* b) { b->Arg(129)->Unit(benchmark::kMillisecond); }, dd::CpuTier::avx512);
const dd_bench::TierRegistration solve_mg(
    "solve_equilibrium_multigrid", [](benchmark::State& s) { solve(s, true); },
    [](benchmark::internal::Benchmark* b) { b->Arg(129)->Unit(benchmark::kMillisecond); }, dd::CpuTier::avx512);

}  // namespace

BENCHMARK_MAIN();
