/*
 * Tests the red-black SOR sweep, the residual gs_residual and the multigrid solver on grids from
 * make_grid, whose arrays hold nz rows by nr columns. A reference five-point stencil is written
 * out here. Manufactured problems apply it to a smooth field to get the right side, so that field
 * is the discrete solution, and the solver must reach it while leaving the boundary unchanged.
 * Other tests pin down the omega range, the update order, grids with no interior, NaN propagation,
 * cycle-count rules and the shape check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/grid.hpp"
#include "math/multigrid.hpp"
#include "math/sor.hpp"

using dd::Array2;
using dd::Grid;
using dd::make_grid;

namespace {

// Quiet NaN is used as a bad omega, a bad tolerance and a poisoned source value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference five-point toroidal operator, written independently of the solver.
double stencil(const Array2& p, const Grid& g, std::size_t i, std::size_t j) {
  // The two r-neighbour weights differ by plus and minus 1/(2 r dr), a centred difference of
  // -(1/r) dpsi/dr, and the z neighbours use 1/dz^2. The stencil reads i±1 and j±1, so it applies
  // only to interior points.
  const double r = g.rr(i, j), dr = g.dr, dz = g.dz;
  return (1.0 / (dr * dr) + 1.0 / (2.0 * r * dr)) * p(i, j - 1) + (1.0 / (dr * dr) - 1.0 / (2.0 * r * dr)) * p(i, j + 1) +
         (p(i - 1, j) + p(i + 1, j)) / (dz * dz) - (2.0 / (dr * dr) + 2.0 / (dz * dz)) * p(i, j);
}

// A smooth field with non-trivial boundary values.
Array2 smooth_field(const Grid& g) {
  // The added r term and the cosine keep boundary values nonzero and varied, so a solver that
  // overwrote the boundary would be caught.
  Array2 f(g.nz, g.nr);
  for (std::size_t i = 0; i < g.nz; ++i)
    for (std::size_t j = 0; j < g.nr; ++j) f(i, j) = std::sin(g.rr(i, j)) * std::cos(1.3 * g.zz(i, j)) + g.rr(i, j);
  return f;
}

// rhs that `exact` satisfies to rounding; psi0 carries exact's boundary and zero inside.
void manufactured(const Grid& g, Array2& exact, Array2& rhs, Array2& psi0) {
  // The right side stays zero on the boundary rows and columns. The `i + 1 < nz` bounds also skip
  // every point when a dimension is below 3, and they avoid unsigned wrap-around.
  exact = smooth_field(g);
  rhs = Array2(g.nz, g.nr);
  psi0 = exact;
  for (std::size_t i = 1; i + 1 < g.nz; ++i)
    for (std::size_t j = 1; j + 1 < g.nr; ++j) {
      rhs(i, j) = stencil(exact, g, i, j);
      psi0(i, j) = 0.0;
    }
}

std::string sor_failure(double omega) {
  // A 4 x 4 grid has a 2 x 2 interior, enough for the sweep to reach its omega check.
  const Grid g = make_grid(4, 4, 1.0, 2.0, -1.0, 1.0);
  Array2 psi(4, 4), rhs(4, 4);
  try {
    dd::sor_sweep(psi, rhs, g, omega);
  } catch (const dd::InternalError& e) {
    // An empty string means the sweep accepted omega.
    return e.text();
  }
  return "";
}

}  // namespace

TEST(SorSweep, RejectsOmegaOutsideOneToTwo) {
  // The range is half-open, so 2.0 fails as well as 0.9. NaN fails every comparison and must be
  // rejected too.
  for (double omega : {2.0, 0.9, kNaN, -1.0}) {
    EXPECT_EQ(sor_failure(omega), "omega must be finite and satisfy 1.0 <= omega < 2.0") << omega;
  }
  EXPECT_EQ(sor_failure(1.0), "");
  EXPECT_EQ(sor_failure(1.8), "");
}

TEST(SorSweep, RedBlackGaussSeidelOrder) {
  // 4 x 4 grid: interior (1,1),(2,2) are red (i+j even), (1,2),(2,1) black and
  // see the red values already updated.
  const Grid g = make_grid(4, 4, 1.0, 1.6, -0.3, 0.3);
  // With omega = 1 each update is a plain Gauss-Seidel solve of the stencil for the centre value.
  Array2 psi = smooth_field(g), rhs(4, 4, 0.7);
  Array2 expect = psi;
  const auto update = [&](std::size_t i, std::size_t j) {
    const double c_r = 1.0 / (g.dr * g.dr), c_z = 1.0 / (g.dz * g.dz);
    const double t = 1.0 / (2.0 * g.rr(i, j) * g.dr);
    const double diag = 2.0 / (g.dr * g.dr) + 2.0 / (g.dz * g.dz);
    expect(i, j) = ((c_r + t) * expect(i, j - 1) + (c_r - t) * expect(i, j + 1) +
                    c_z * (expect(i - 1, j) + expect(i + 1, j)) - rhs(i, j)) /
                   diag;
  };
  update(1, 1);
  update(2, 2);
  // (1,2) reads the updated (1,1) and (2,2) values, so the black points must follow both red
  // points.
  update(1, 2);
  update(2, 1);
  dd::sor_sweep(psi, rhs, g, 1.0);
  for (std::size_t k = 0; k < 16; ++k) EXPECT_DOUBLE_EQ(psi.data[k], expect.data[k]) << k;
}

TEST(SorSweep, SmallGridsAreLeftAlone) {
  for (auto [nr, nz] : {std::pair{2, 5}, std::pair{5, 2}, std::pair{1, 1}}) {
    const Grid g = make_grid(nr, nz, 1.0, 2.0, -1.0, 1.0);
    // With nr or nz below 3 there are no interior points. psi must stay 3.0 everywhere, and the
    // residual, a maximum over no points, must be 0.
    Array2 psi(nz, nr, 3.0), rhs(nz, nr, 1.0);
    dd::sor_sweep(psi, rhs, g, 1.5);
    EXPECT_EQ(psi.data, Array2(nz, nr, 3.0).data);
    EXPECT_EQ(dd::gs_residual(psi, rhs, g), 0.0);
  }
}

TEST(Residual, IsMaxAbsoluteStencilErrorAndPropagatesNaN) {
  const Grid g = make_grid(9, 7, 0.5, 2.0, -1.0, 1.0);
  const Array2 psi = smooth_field(g);
  Array2 rhs(7, 9, 0.25);
  double worst = 0.0;
  // The interior runs over i = 1..5 for nz = 7 and j = 1..7 for nr = 9. The boundary entries of
  // rhs are never read.
  for (std::size_t i = 1; i < 6; ++i)
    for (std::size_t j = 1; j < 8; ++j) worst = std::fmax(worst, std::fabs(stencil(psi, g, i, j) - 0.25));
  EXPECT_DOUBLE_EQ(dd::gs_residual(psi, rhs, g), worst);

  // A NaN on the boundary is read by the stencil of its neighbour; one in the
  // interior poisons the residual instead of being skipped.
  rhs(3, 4) = kNaN;
  EXPECT_TRUE(std::isnan(dd::gs_residual(psi, rhs, g)));
}

TEST(Multigrid, ReachesTheDiscreteSolutionOnOddAndEvenGrids) {
  // 65 and 33 have the form 2^k + 1, while 64 and 20 do not. nz = n + 4 also makes each grid
  // non-square.
  for (std::uint64_t n : {65u, 33u, 64u, 20u}) {
    const Grid g = make_grid(n, n + 4, 0.6, 2.4, -1.2, 1.2);
    Array2 exact, rhs, psi;
    manufactured(g, exact, rhs, psi);
    const Array2 boundary = psi;
    const auto res = dd::multigrid_solve(psi, rhs, g, dd::MultigridParams{}, 200, 1e-9);
    ASSERT_TRUE(res.converged) << "n=" << n << " residual " << res.residual;
    // The history holds the starting residual plus one entry per cycle.
    EXPECT_EQ(res.residual_history.size(), res.cycles + 1);
    EXPECT_EQ(res.residual, res.residual_history.back());
    EXPECT_LT(res.residual, 1e-9);
    double err = 0.0;
    for (std::size_t k = 0; k < psi.size(); ++k) err = std::fmax(err, std::fabs(psi.data[k] - exact.data[k]));
    EXPECT_LT(err, 1e-10) << "n=" << n;
    // Dirichlet boundary untouched, bit for bit.
    for (std::size_t i = 0; i < g.nz; ++i) {
      for (std::size_t j = 0; j < g.nr; ++j) {
        if (i == 0 || j == 0 || i + 1 == g.nz || j + 1 == g.nr) {
          ASSERT_EQ(psi(i, j), boundary(i, j));
        }
      }
    }
  }
}

TEST(Multigrid, OddGridsConvergeInFewCycles) {
  const Grid g = make_grid(129, 129, 0.6, 2.4, -1.2, 1.2);
  Array2 exact, rhs, psi;
  manufactured(g, exact, rhs, psi);
  const auto res = dd::multigrid_solve(psi, rhs, g, dd::MultigridParams{}, 50, 1e-8);
  ASSERT_TRUE(res.converged);
  EXPECT_LE(res.cycles, 15u);
  // Each cycle reduces the residual by a grid-independent factor.
  for (std::size_t k = 1; k < res.residual_history.size(); ++k) {
    // Every cycle must at least halve the residual on this 129 x 129 grid.
    EXPECT_LT(res.residual_history[k], 0.5 * res.residual_history[k - 1]) << k;
  }
}

TEST(Multigrid, CycleCountRules) {
  const Grid g = make_grid(17, 17, 1.0, 2.0, -0.5, 0.5);
  Array2 exact, rhs, psi;
  manufactured(g, exact, rhs, psi);

  Array2 untouched = psi;
  // With zero cycles allowed, only the starting residual is recorded and psi is left unchanged.
  const auto none = dd::multigrid_solve(untouched, rhs, g, dd::MultigridParams{}, 0, 1e-6);
  EXPECT_EQ(none.cycles, 0u);
  EXPECT_EQ(none.residual_history.size(), 1u);
  EXPECT_EQ(none.residual, none.residual_history[0]);
  EXPECT_FALSE(none.converged);
  EXPECT_EQ(untouched.data, psi.data);

  // Already solved: one cycle, convergence reported, psi unchanged to rounding.
  Array2 solved = exact;
  // Even an input that already solves the problem takes exactly one cycle before convergence is
  // reported.
  const auto once = dd::multigrid_solve(solved, rhs, g, dd::MultigridParams{}, 10, 1e-6);
  EXPECT_TRUE(once.converged);
  EXPECT_EQ(once.cycles, 1u);
  for (std::size_t k = 0; k < solved.size(); ++k) EXPECT_NEAR(solved.data[k], exact.data[k], 1e-12);

  // NaN tolerance never converges and runs every cycle.
  Array2 p2 = psi;
  // `residual < NaN` is never true, so all 3 cycles run and the history holds 4 entries.
  const auto nan_tol = dd::multigrid_solve(p2, rhs, g, dd::MultigridParams{}, 3, kNaN);
  EXPECT_FALSE(nan_tol.converged);
  EXPECT_EQ(nan_tol.cycles, 3u);
  EXPECT_EQ(nan_tol.residual_history.size(), 4u);
}

TEST(Multigrid, NaNSourceIsNotConverged) {
  const Grid g = make_grid(17, 17, 1.0, 2.0, -0.5, 0.5);
  Array2 exact, rhs, psi;
  manufactured(g, exact, rhs, psi);
  // (8, 8) is the centre point of the 17 x 17 interior.
  rhs(8, 8) = kNaN;
  const auto res = dd::multigrid_solve(psi, rhs, g, dd::MultigridParams{}, 5, 1e-6);
  EXPECT_FALSE(res.converged);
  EXPECT_TRUE(std::isnan(res.residual));
}

TEST(Multigrid, ShapeMismatchIsAnInternalFailure) {
  const Grid g = make_grid(9, 9, 1.0, 2.0, -0.5, 0.5);
  // The grid expects 9 x 9, but psi has 9 x 8, so only rhs matches.
  Array2 psi(9, 8), rhs(9, 9);
  EXPECT_THROW(dd::multigrid_solve(psi, rhs, g, dd::MultigridParams{}, 1, 1e-6), dd::InternalError);
}
