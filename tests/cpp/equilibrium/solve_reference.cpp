// The Picard solve against a plain copy of the same algorithm: a full
// gradient for the X-point, fresh arrays every iteration, a separate scan for
// the axis, point-by-point sweeps with t = 1/(2 max(R, 1e-10) dR) at every
// point. Flux, current, field and every result field must agree to the bit,
// on success and at each kind of failure.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "base/cpu.hpp"
#include "equilibrium/fusion_kernel.hpp"
#include "equilibrium/gs_operator.hpp"
#include "equilibrium/profile_source.hpp"
#include "equilibrium/vacuum_flux.hpp"
#include "math/multigrid.hpp"
#include "math/sor.hpp"
#include "lane_paths.hpp"

using dd::Array2;
using dd::FusionKernel;
using dd::Grid;

namespace {

namespace ref {

// This is one Jacobi sweep of the plain five-point Laplacian, using the same spacing h in both
// directions and no 1/R term. It reads only the old flux, writes into a copy, and leaves the
// border unchanged. Grids smaller than 3x3 come back unchanged.
Array2 jacobi(const Array2& psi, const Array2& rhs, double h) {
  Array2 out = psi;
  const std::size_t nz = psi.rows, nr = psi.cols;
  if (nz < 3 || nr < 3) return out;
  for (std::size_t i = 1; i + 1 < nz; ++i)
    for (std::size_t j = 1; j + 1 < nr; ++j)
      out(i, j) = (psi(i - 1, j) + psi(i + 1, j) + psi(i, j - 1) + psi(i, j + 1) - h * h * rhs(i, j)) * 0.25;
  return out;
}

// This is one red-black over-relaxed sweep, done in place. All points with (i + j) even are
// updated first, then the odd ones, which already see the updated even neighbours. The 1/R term
// adds t to the weight of the neighbour at smaller R and subtracts t from the one at larger R.
void kernel_sweep(Array2& psi, const Array2& rhs, const Grid& g, double omega) {
  const std::size_t nz = psi.rows, nr = psi.cols;
  if (nz < 3 || nr < 3) return;
  const double c_z = 1.0 / (g.dz * g.dz), c_r = 1.0 / (g.dr * g.dr);
  const double diag = 2.0 / (g.dz * g.dz) + 2.0 / (g.dr * g.dr);
  for (std::size_t colour = 0; colour < 2; ++colour) {
    for (std::size_t i = 1; i + 1 < nz; ++i) {
      for (std::size_t j = 1; j + 1 < nr; ++j) {
        if ((i + j) % 2 != colour) continue;
        // R is floored at 1e-10, so a zero or tiny radius cannot divide by zero in this sweep.
        const double t = 1.0 / (2.0 * std::fmax(g.rr(i, j), 1e-10) * g.dr);
        psi(i, j) = (1.0 - omega) * psi(i, j) +
                    omega *
                        ((c_r + t) * psi(i, j - 1) + (c_r - t) * psi(i, j + 1) + c_z * psi(i - 1, j) +
                         c_z * psi(i + 1, j) - rhs(i, j)) /
                        diag;
      }
    }
  }
}

struct XPoint {
  double r, z, psi;
};

// Non-finite flux is rejected. The gradient uses one-sided differences on the edges and central
// ones inside. The point with the smallest gradient magnitude among those with z below half of
// z_min is chosen, so z_min = -1 searches z < -0.5. Strict < keeps the first point in row-major
// order on ties.
dd::Result<XPoint> x_point(const Array2& psi, const Grid& g, double z_min) {
  const std::size_t nz = g.nz, nr = g.nr;
  for (double v : psi.data) {
    if (!std::isfinite(v)) return dd::FusionError::config("x-point psi contains non-finite values");
  }
  Array2 g_z(nz, nr), g_r(nz, nr);
  for (std::size_t i = 0; i < nz; ++i) {
    for (std::size_t j = 0; j < nr; ++j) {
      g_z(i, j) = i == 0 ? (psi(1, j) - psi(0, j)) / g.dz
                  : i + 1 == nz ? (psi(i, j) - psi(i - 1, j)) / g.dz
                                : (psi(i + 1, j) - psi(i - 1, j)) / (2.0 * g.dz);
      g_r(i, j) = j == 0 ? (psi(i, 1) - psi(i, 0)) / g.dr
                  : j + 1 == nr ? (psi(i, j) - psi(i, j - 1)) / g.dr
                                : (psi(i, j + 1) - psi(i, j - 1)) / (2.0 * g.dr);
    }
  }
  double best = DBL_MAX;
  bool found = false;
  std::size_t bi = 0, bj = 0;
  for (std::size_t i = 0; i < nz; ++i) {
    for (std::size_t j = 0; j < nr; ++j) {
      if (!(g.zz(i, j) < 0.5 * z_min)) continue;
      found = true;
      const double s = g_z(i, j) * g_z(i, j) + g_r(i, j) * g_r(i, j);
      // An overflowing gradient fails here, before any comparison.
      if (!std::isfinite(s)) return dd::FusionError::config("x-point gradient magnitude became invalid");
      if (std::sqrt(s) < best) {
        best = std::sqrt(s);
        bi = i;
        bj = j;
      }
    }
  }
  if (!found) return dd::FusionError::config("x-point search region is empty for provided z_min threshold");
  // The column index gives r and the row index gives z.
  return XPoint{g.r[bj], g.z[bi], psi(bi, bj)};
}

// This is the linear reference source (1 - psi_n) on 0 <= psi_n < 1. It is split equally between
// an R term and a 1/(R mu0) term, then scaled so its integral equals ip. An integral no larger
// than 1e-9 in magnitude zeroes the whole map instead of failing.
dd::Result<Array2> source(const Array2& psi, const Grid& g, double axis, double boundary, double mu0, double ip) {
  Array2 out(g.nz, g.nr);
  for (std::size_t i = 0; i < g.nz; ++i) {
    for (std::size_t j = 0; j < g.nr; ++j) {
      const double psi_n = (psi(i, j) - axis) / (boundary - axis);
      // Because the test is negated, a NaN psi_n is skipped as well.
      if (!(psi_n >= 0.0 && psi_n < 1.0)) continue;
      const double r = g.rr(i, j);
      out(i, j) = 0.5 * ((1.0 - psi_n) * r) + 0.5 * ((1.0 - psi_n) / (r * mu0));
    }
  }
  double sum = 0.0;
  for (double v : out.data) sum += v;
  const double current = sum * g.dr * g.dz;
  if (std::fabs(current) > 1e-9) {
    const double scale = ip / current;
    for (double& v : out.data) v *= scale;
  } else {
    for (double& v : out.data) v = 0.0;
  }
  return out;
}

void fill_rhs(Array2& rhs, const Grid& g, double mu0, const Array2& j_phi) {
  // The value is pointwise -mu0 R j_phi. It is formed as R times -mu0, then times j; the
  // comparison is bitwise, so this order must match.
  for (std::size_t k = 0; k < rhs.size(); ++k) rhs.data[k] = g.rr.data[k] * (-mu0) * j_phi.data[k];
}

struct Outcome {
  std::string error;  // empty on success
  dd::EquilibriumResult result{};
  Array2 psi, j_phi;
};

// The solve on a kernel whose configuration passes every check.
Outcome solve(FusionKernel k) {
  // The solve works on its own copy of the kernel. The vacuum flux seeds psi and fixes the border.
  // A unit-width Gaussian current centred at (mid R, 0), scaled to ip, drives 50 warm-up sweeps.
  // Each Picard step then finds the axis and X-point, rebuilds the source, solves into a trial
  // copy, restores the border, and relaxes psi toward the trial.
  const auto& cfg = k.config;
  const Grid& g = k.grid;
  const double mu0 = cfg.physics.vacuum_permeability, ip = cfg.physics.plasma_current_target;
  const double relax = cfg.solver.relaxation_factor;
  const bool profiles = k.external_profile_mode;
  Outcome out;
  // value() relies on the coils passing every check.
  const Array2 vacuum = dd::compute_vacuum_flux(g, cfg.coils, mu0).value();
  k.psi = vacuum;
  const double rc = (cfg.dimensions.R_min + cfg.dimensions.R_max) * 0.5;
  double sum = 0.0;
  for (std::size_t p = 0; p < k.j_phi.size(); ++p) {
    const double z = g.zz.data[p], d = g.rr.data[p] - rc;
    k.j_phi.data[p] = std::exp(-0.5 * (z * z + d * d));
    sum += k.j_phi.data[p];
  }
  // The current is scaled only when its integral is positive; otherwise the Gaussian is kept as
  // is.
  if (sum * g.dr * g.dz > 0.0) {
    const double scale = ip / (sum * g.dr * g.dz);
    for (double& v : k.j_phi.data) v *= scale;
  }
  Array2 rhs(g.nz, g.nr);
  fill_rhs(rhs, g, mu0, k.j_phi);
  // Warm-up is 50 SOR sweeps at 1.8 in profile mode, otherwise 50 Jacobi sweeps using dr as the
  // spacing in both directions.
  for (int s = 0; s < 50; ++s) {
    if (profiles) {
      dd::sor_sweep(k.psi, rhs, g, 1.8);
    } else {
      k.psi = jacobi(k.psi, rhs, g.dr);
    }
  }
  Array2 best = k.psi;
  double best_residual = DBL_MAX;
  std::uint64_t iteration = 0;
  // The message is stored together with the current flux and current, so failures can be compared
  // state for state.
  const auto fail = [&](const std::string& message) {
    out.error = message;
    out.psi = k.psi;
    out.j_phi = k.j_phi;
    return out;
  };
  while (true) {
    // idx is the 0-based number used in divergence messages. iteration, which is stored in the
    // result, counts completed steps.
    const std::uint64_t idx = iteration++;
    double maxval = -INFINITY;
    std::size_t ai = 0, aj = 0;
    for (std::size_t i = 0; i < g.nz; ++i)
      for (std::size_t j = 0; j < g.nr; ++j)
        if (k.psi(i, j) > maxval) maxval = k.psi(i, j), ai = i, aj = j;
    const auto xp = x_point(k.psi, g, cfg.dimensions.Z_min);
    if (!xp) return fail(xp.error().message());
    // An axis flux near zero is floored to 1e-6. A boundary within 0.1 of the axis is replaced by
    // a tenth of the axis value: an axis of 2 and an X-point of 1.95 give a boundary of 0.2.
    const double psi_axis = std::fabs(maxval) < 1e-6 ? 1e-6 : maxval;
    const double psi_boundary = std::fabs(psi_axis - xp.value().psi) < 0.1 ? 0.1 * psi_axis : xp.value().psi;
    auto j = profiles ? dd::update_source_profiles(k.psi, g, psi_axis, psi_boundary, mu0, ip, *k.params_p,
                                                   *k.params_ff)
                      : source(k.psi, g, psi_axis, psi_boundary, mu0, ip);
    if (!j) return fail(j.error().message());
    k.j_phi = j.value();
    if (k.particle_j_phi) {
      auto blended = dd::blend_particle_current(k.j_phi, *k.particle_j_phi, g, ip, k.particle_coupling);
      if (!blended) return fail(blended.error().message());
      k.j_phi = blended.value();
    }
    fill_rhs(rhs, g, mu0, k.j_phi);
    Array2 trial = k.psi;
    // Without multigrid, profile mode runs 50 SOR sweeps at 1.8, and otherwise one red-black sweep
    // at sor_omega. With multigrid, the non-profile case runs one cycle and ignores the outcome.
    // Profile mode runs up to 50 cycles to 1e-8, then 50 SOR sweeps from where it stopped if that
    // did not converge.
    if (!k.use_multigrid) {
      if (profiles) {
        for (int s = 0; s < 50; ++s) dd::sor_sweep(trial, rhs, g, 1.8);
      } else {
        kernel_sweep(trial, rhs, g, cfg.solver.sor_omega);
      }
    } else if (!profiles) {
      (void)dd::multigrid_solve(trial, rhs, g, dd::MultigridParams{}, 1, 0.0);
    } else if (!dd::multigrid_solve(trial, rhs, g, dd::MultigridParams{}, 50, 1e-8).converged) {
      for (int s = 0; s < 50; ++s) dd::sor_sweep(trial, rhs, g, 1.8);
    }
    // The border is set from the vacuum flux; corners are written twice with the same value.
    for (std::size_t c = 0; c < g.nr; ++c) trial(0, c) = vacuum(0, c), trial(g.nz - 1, c) = vacuum(g.nz - 1, c);
    for (std::size_t r = 0; r < g.nz; ++r) trial(r, 0) = vacuum(r, 0), trial(r, g.nr - 1) = vacuum(r, g.nr - 1);
    // Divergence is caught before the relaxed update, and psi falls back to the flux with the
    // lowest residual so far.
    for (double v : trial.data) {
      if (!std::isfinite(v)) {
        k.psi = best;
        return fail("Solver diverged at iteration " + std::to_string(idx) + ": NaN or Inf detected in solution");
      }
    }
    double change = 0.0;
    for (std::size_t p = 0; p < trial.size(); ++p) {
      // The change is measured against the unrelaxed trial, before psi is overwritten.
      change += std::fabs(trial.data[p] - k.psi.data[p]);
      k.psi.data[p] = relax * trial.data[p] + (1.0 - relax) * k.psi.data[p];
    }
    // The residual is the mean absolute change per grid point: a total change of 0.289 over 17x17
    // points gives 0.001.
    const double residual = change / static_cast<double>(g.nz * g.nr);
    // Only a strictly smaller residual replaces the stored one, so the earliest of equal residuals
    // is kept.
    if (best_residual > residual) best = k.psi, best_residual = residual;
    auto& r = out.result;
    r = {residual < cfg.solver.convergence_threshold, iteration, residual, g.r[aj], g.z[ai],
         xp.value().r, xp.value().z, psi_axis, psi_boundary, 0.0};
    // The loop stops on convergence, or when the completed count reaches max_iterations.
    if (r.converged || iteration == cfg.solver.max_iterations) break;
  }
  out.psi = k.psi;
  out.j_phi = k.j_phi;
  return out;
}

}  // namespace ref

// memcmp compares raw bytes, so 0.0 and -0.0 differ and a NaN matches an identical NaN, unlike ==.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult same_bits(const Array2& a, const Array2& b) {
  // The shapes are checked first, then the first differing element is reported as (row, column).
  if (!a.same_shape(b)) return ::testing::AssertionFailure() << "shapes differ";
  for (std::size_t p = 0; p < a.size(); ++p) {
    if (!same_bits(a.data[p], b.data[p])) {
      return ::testing::AssertionFailure() << "first difference at (" << p / a.cols << ", " << p % a.cols
                                           << "): " << a.data[p] << " vs " << b.data[p];
    }
  }
  return ::testing::AssertionSuccess();
}

// Solves k both ways and compares everything the solve leaves behind;
// returns the failure message (empty on success).
std::string expect_same_solve(const FusionKernel& k) {
  // The reference and the real solve each get their own copy of k, so neither sees the other's
  // changes.
  const ref::Outcome want = ref::solve(k);
  FusionKernel got = k;
  const auto r = dd::solve_equilibrium(got);
  EXPECT_EQ(r.ok(), want.error.empty()) << (r.ok() ? want.error : r.error().message());
  // The check stops early when one solve succeeds and the other fails, since the fields below
  // would not be comparable.
  if (r.ok() != want.error.empty()) return "mismatch";
  EXPECT_TRUE(same_bits(got.psi, want.psi));
  EXPECT_TRUE(same_bits(got.j_phi, want.j_phi));
  if (!r.ok()) {
    // The reference's X-point texts stop before the position.
    EXPECT_EQ(r.error().message().rfind(want.error, 0), 0u) << r.error().message();
    // The full text is returned so callers can check the position as well.
    return r.error().message();
  }
  const dd::EquilibriumResult& a = r.value();
  const dd::EquilibriumResult& b = want.result;
  EXPECT_EQ(a.converged, b.converged);
  EXPECT_EQ(a.iterations, b.iterations);
  for (auto [x, y] : {std::pair{a.residual, b.residual}, {a.axis_r, b.axis_r}, {a.axis_z, b.axis_z},
                      {a.x_point_r, b.x_point_r}, {a.x_point_z, b.x_point_z}, {a.psi_axis, b.psi_axis},
                      {a.psi_boundary, b.psi_boundary}}) {
    EXPECT_TRUE(same_bits(x, y)) << x << " vs " << y;
  }
  // The field is computed from the reference flux and must match what the solve stored, bit for
  // bit.
  auto field = dd::compute_b_field(want.psi, k.grid);
  EXPECT_TRUE(field.ok() && got.b_r && got.b_z);
  if (field.ok() && got.b_r && got.b_z) {
    EXPECT_TRUE(same_bits(*got.b_r, field.value().first));
    EXPECT_TRUE(same_bits(*got.b_z, field.value().second));
  }
  return "";
}

FusionKernel kernel(std::uint64_t nr, std::uint64_t nz, bool coils, double relax, double omega,
                    std::uint64_t max_iterations, double threshold) {
  dd::ReactorConfig c;
  c.reactor_name = "reference";
  // The resolution is given as {R points, Z points}, and the box is R 1..3 by Z -1..1.
  c.grid_resolution = {nr, nz};
  c.dimensions = {1.0, 3.0, -1.0, 1.0};
  c.physics.plasma_current_target = 1.0e5;
  c.physics.vacuum_permeability = 1.25663706212e-6;
  if (coils) {
    // There are two equal coils above and below the midplane at R 1.5, and an outer coil of
    // opposite sign.
    c.coils = {{"upper", 1.5, 1.5, 2.0e4}, {"lower", 1.5, -1.5, 2.0e4}, {"outer", 3.5, 0.0, -1.0e4}};
  }
  // The order is max_iterations, convergence threshold, relaxation, sor_omega, matching the
  // positional solver array.
  c.solver = {max_iterations, threshold, relax, omega};
  return dd::make_fusion_kernel(c);
}

struct Case {
  const char* name;
  std::uint64_t nr, nz;
  bool coils;
  double relax, omega;
  std::uint64_t max_iterations;
  double threshold;
  bool multigrid;
};

// Odd and even grids, rows shorter than a vector step, under-relaxation,
// the iteration limit, and a fixed box (no coils) run to convergence.
const Case kCases[] = {
    {"small_coils", 17, 17, true, 1.0, 1.6, 500, 1e-9, false},
    {"even_relaxed", 24, 30, true, 0.5, 1.7, 300, 1e-9, false},
    {"odd_by_even", 33, 26, true, 0.7, 1.9, 200, 1e-12, false},
    {"narrow", 5, 9, true, 1.0, 1.3, 50, 1e-9, false},
    {"three_wide", 3, 7, true, 1.0, 1.0, 20, 1e-9, false},
    {"box_65", 65, 65, false, 1.0, 1.906, 100000, 1e-9, false},
    {"box_limit", 40, 41, false, 0.9, 1.8, 7, 1e-12, false},
    {"multigrid_small", 17, 17, true, 1.0, 1.6, 60, 1e-9, true},
    {"multigrid_even", 24, 30, true, 0.5, 1.7, 40, 1e-9, true},
};

class SolveReference : public ::testing::TestWithParam<Case> {};

TEST_P(SolveReference, MatchesThePlainAlgorithmBitForBit) {
  const Case& c = GetParam();
  FusionKernel k = kernel(c.nr, c.nz, c.coils, c.relax, c.omega, c.max_iterations, c.threshold);
  k.use_multigrid = c.multigrid;
  // Every vector tier up to the processor's best computes the same bits.
  for (const LanePath& tier : lane_paths()) {
    const UseLanePath use(tier);
    EXPECT_EQ(expect_same_solve(k), "") << "vector tier " << tier.name();
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, SolveReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SolveReference, OtherPathsMatchToo) {
  {  // a mesh whose rows differ takes the point-by-point sweep
    FusionKernel k = kernel(21, 19, true, 0.8, 1.5, 100, 1e-9);
    // One perturbed radius makes row 7 of the R mesh differ from the other rows.
    k.grid.rr(7, 11) *= 1.01;
    EXPECT_EQ(expect_same_solve(k), "");
  }
  {  // external profiles with either inner solver
    for (bool mg : {false, true}) {
      FusionKernel k = kernel(17, 17, true, 1.0, 1.6, 30, 1e-9);
      k.external_profile_mode = true;
      k.params_p = dd::PedestalParams{};
      k.params_ff = dd::PedestalParams{0.9, 0.08, 0.7, 0.2};
      k.use_multigrid = mg;
      EXPECT_EQ(expect_same_solve(k), "");
    }
  }
  {  // the particle-current blend
    FusionKernel k = kernel(18, 17, true, 1.0, 1.6, 30, 1e-9);
    // The array is sized 17 Z rows by 18 R columns to match this kernel's grid.
    k.particle_j_phi = Array2(17, 18, 2.0);
    k.particle_coupling = 0.3;
    EXPECT_EQ(expect_same_solve(k), "");
  }
  {  // no plasma current: the source integral vanishes every iteration
    FusionKernel k = kernel(17, 19, false, 1.0, 1.5, 10, 1e-300);
    k.config.physics.plasma_current_target = 0.0;
    EXPECT_EQ(expect_same_solve(k), "");
  }
}

TEST(SolveReference, FailuresLeaveTheSameState) {
  {  // no point below Z_min / 2: fails in the first X-point search
    FusionKernel k = kernel(17, 17, true, 1.0, 1.6, 50, 1e-9);
    // Z runs from 0.5 to 1.5 with Z_min 0.5, so the search covers z < 0.25, which no point
    // satisfies.
    k.grid = dd::make_grid(17, 17, 1.0, 3.0, 0.5, 1.5);
    k.config.dimensions.Z_min = 0.5;
    EXPECT_EQ(expect_same_solve(k), "Configuration error: x-point search region is empty for provided z_min threshold");
  }
  // A tiny radius blows the flux up: the unfloored multigrid smoother
  // diverges at once or after an iteration (the best flux so far comes back),
  // or the X-point search meets an overflowing gradient.
  const struct {
    // Each case gives whether multigrid is used, the radius placed at (8, 15), and the expected
    // message.
    bool multigrid;
    double radius;
    const char* message;
  } blow_ups[] = {
      {true, 1e-300, "Solver diverged at iteration 0: NaN or Inf detected in solution"},
      {true, 1e-30, "Solver diverged at iteration 1: NaN or Inf detected in solution"},
      {false, 1e-9, "Configuration error: x-point gradient magnitude became invalid at (3, 15)"},
      {true, 1e-12, "Configuration error: x-point gradient magnitude became invalid at (0, 1)"},
  };
  for (const auto& c : blow_ups) {
    FusionKernel k = kernel(17, 17, true, 1.0, 1.6, 50, 1e-9);
    k.use_multigrid = c.multigrid;
    // Only this one point's radius changes; dr and the grid coordinates stay as they were.
    k.grid.rr(8, 15) = c.radius;
    EXPECT_EQ(expect_same_solve(k), c.message);
  }
}

}  // namespace
