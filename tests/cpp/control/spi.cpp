/*
 * Tests the pellet ablation helpers: the normalised profile grid, clamped linear interpolation,
 * and the starting fragment cloud. The main test runs spi_step at every lane path beside
 * plain_step, a scalar version written out here. Both start from copies of one solver, and each
 * step's deposition and fragment state must match bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/conversions.hpp"
#include "base/error.hpp"
#include "control/spi_ablation.hpp"
#include "lane_paths.hpp"

namespace {

TEST(SpiGrid, NormalizedGridEndsAtZeroAndOne) {
  // Fewer than two points collapse to the single node 0.
  EXPECT_EQ(dd::spi_normalized_grid(0), std::vector<double>{0.0});
  EXPECT_EQ(dd::spi_normalized_grid(1), std::vector<double>{0.0});
  EXPECT_EQ(dd::spi_normalized_grid(5), (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
}

TEST(SpiInterp, ClampsAndInterpolates) {
  const std::vector<double> xs{0.0, 0.25, 0.5, 0.75, 1.0}, ys{10, 20, 40, 80, 160};
  // With no nodes at all, the result is 0.
  EXPECT_EQ(dd::spi_interp_clamped({}, ys, 0.3), 0.0);
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, -1.0), 10.0);
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, 2.0), 160.0);
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, 0.25), 20.0);  // on a node: the node's value
  // 0.625 lies halfway between 0.5 and 0.75, so 40 + 0.5 * (80 - 40) = 60; likewise 0.875 gives
  // 120.
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, 0.625), 60.0);
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, 0.875), 120.0);
  // Repeated nodes: the width floor keeps the quotient finite.
  const std::vector<double> flat{0.0, 0.5, 0.5, 1.0}, v{0, 1, 3, 4};
  EXPECT_TRUE(std::isfinite(dd::spi_interp_clamped(flat, v, 0.5)));
}

TEST(SpiInterp, EmptyValuesAreAPreconditionFailure) {
  const std::vector<double> xs{0.0}, none;
  // An empty value list throws whatever x is, even one with nothing to interpolate.
  EXPECT_THROW(dd::spi_interp_clamped(xs, none, 0.0), dd::InternalError);
  EXPECT_THROW(dd::spi_interp_clamped(xs, none, 0.5), dd::InternalError);
}

TEST(SpiCloud, FragmentsStartNearTheLaunchPointWithEqualMasses) {
  auto made = dd::make_spi_ablation_solver(200, 0.02, 200.0, 0.1);
  ASSERT_TRUE(made.ok());
  const auto& s = made.value();
  double mean_vx = 0.0;
  for (std::size_t i = 0; i < 200; ++i) {
    // The total mass of 0.02 is split evenly, 1e-4 per fragment.
    EXPECT_EQ(s.mass[i], 0.02 / 200.0);
    EXPECT_NEAR(s.x[i], 10.0, 0.3);
    EXPECT_NEAR(s.y[i], 0.0, 0.3);
    mean_vx += s.vx[i] / 200.0;
  }
  // The mean x velocity is near minus the third argument.
  EXPECT_NEAR(mean_vx, -200.0, 5.0);
}

// The step as written: one fragment at a time in index order, the profiles
// by spi_interp_clamped, the C library's pow, round and cbrt.
std::vector<double> plain_step(dd::SpiAblationSolver& s, double dt, const std::vector<double>& ne,
                               const std::vector<double>& te, const std::vector<double>& r_grid) {
  const std::size_t nr = r_grid.size();
  std::vector<double> deposition(nr, 0.0);
  // This is twice the bin spacing, or 2 when there are fewer than two bins.
  const double w = nr >= 2 ? 2.0 * (r_grid[1] - r_grid[0]) : 2.0;
  // Each profile gets its own grid, so ne and te may have different lengths.
  const std::vector<double> gn = dd::spi_normalized_grid(ne.size()), gt = dd::spi_normalized_grid(te.size());
  for (std::size_t i = 0; i < s.active.size(); ++i) {
    if (!s.active[i]) continue;
    s.x[i] += s.vx[i] * dt;
    s.y[i] += s.vy[i] * dt;
    s.z[i] += s.vz[i] * dt;
    const double big_r = std::sqrt(s.x[i] * s.x[i] + s.y[i] * s.y[i]);
    // rho is the halved distance from the point (kSpiMajorRadius, 0) in the R-z plane. Fragments
    // past 1.2, or with a NaN position, still move but do not ablate.
    const double dr = 0.5 * (big_r - dd::kSpiMajorRadius), dz = 0.5 * s.z[i];
    const double rho = std::sqrt(dr * dr + dz * dz);
    if (std::isnan(rho) || rho > 1.2) continue;
    const double n_e = dd::spi_interp_clamped(gn, ne, rho), t_e = dd::spi_interp_clamped(gt, te, rho);
    if (t_e < 0.01) continue;
    const double ablated = std::pow(100.0 * s.radius[i], 1.33) *
                           (std::pow(t_e, 1.64) * 2.0 * std::pow(std::fmax(n_e / 10.0, 0.0), 0.33)) / 1000.0 * dt;
    double deposited = ablated;
    // When a step would take more than is left, the fragment is used up and only its remaining
    // mass is deposited.
    if (ablated > s.mass[i]) {
      s.active[i] = false;
      deposited = s.mass[i];
      s.mass[i] = 0.0;
      s.radius[i] = 0.0;
    } else {
      s.mass[i] -= ablated;
      // The radius follows the mass left, so the next step ablates more slowly.
      s.radius[i] = std::cbrt(s.mass[i] / dd::kSpiFragmentDensity * 3.0 / dd::kSpiFourPi);
    }
    // With no bins, mass is still ablated, but nothing is deposited.
    if (nr == 0) continue;
    // The nearest bin is chosen: with 17 bins, rho 1.1 rounds 17.6 to 18, which is at least nr and
    // is dropped.
    const std::uint64_t k = dd::saturating_u64(std::round(rho * static_cast<double>(nr - 1)));
    if (k < nr) {
      // The floor of 1 keeps the shell divisor from shrinking toward zero near rho = 0.
      deposition[k] += deposited / dd::kSpiAtomMass / dt / std::fmax(2.0 * rho * dd::kSpiShellFactor * w, 1.0);
    }
  }
  return deposition;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // An empty vector's data() may be null, which memcmp must not get.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Clouds of a few fragments and of several chunks, flown through profiles on
// one grid and on two, clamped at the edge and cold in parts, with bins and
// without; fragments used up on the way. Every lane path gives the plain
// step's bits, step after step.
TEST(SpiStep, EveryLanePathEqualsThePlainStep) {
  struct Case {
    std::uint64_t n;
    double mass, dispersion;
    std::vector<double> ne, te;
    std::size_t bins;
  };
  // The cases cover one fragment and several chunks, a negative density, temperatures below the
  // 0.01 cutoff, profiles of unequal length, and one bin or none.
  const std::vector<Case> cases = {
      {1, 1e-3, 0.0, {8.0}, {2.5}, 2},
      {9, 0.02, 0.3, {5.0, 3.0, 1.0}, {30.0, 2.0, 0.005}, 17},
      {300, 0.5, 0.2, {10.0, 8.0, 6.0, 5.0, 2.0, 1.0, 0.5}, {3.0, 2.0, 1.0, 0.6, 0.3, 0.1, 0.01}, 50},
      {513, 0.01, 0.4, {12.0, -1.0, 4.0, 2.0}, {400.0, 0.1, 0.008, 5.0, 2.0, 1.0, 0.3, 0.2, 0.1, 0.05, 0.02, 0.0}, 1},
      {70, 2.0, 0.1, {10.0, 1.0}, {3.0, 0.1}, 0},
  };
  for (const LanePath& path : lane_paths()) {
    const UseLanePath use(path);
    for (const Case& c : cases) {
      // b copies a, so the two paths start from identical clouds.
      dd::SpiAblationSolver a = dd::make_spi_ablation_solver(c.n, c.mass, 200.0, c.dispersion).value(), b = a;
      std::vector<double> r_grid(c.bins);
      // Bins sit 1/40 apart from 0, which makes the deposition width 0.05.
      for (std::size_t k = 0; k < c.bins; ++k) r_grid[k] = static_cast<double>(k) / 40.0;
      for (int k = 0; k < 60; ++k) {
        // After step 20, dt cycles through 2e-4, 4e-4 and 6e-4.
        const double dt = k < 20 ? 5e-4 : 2e-4 * (1 + k % 3);
        const std::vector<double> got = dd::spi_step(a, dt, c.ne, c.te, r_grid);
        const std::vector<double> want = plain_step(b, dt, c.ne, c.te, r_grid);
        ASSERT_TRUE(same_bits(got, want)) << path.name() << " n=" << c.n << " step " << k;
        // The fragment state is compared as well, so a path that deposits correctly but moves
        // fragments differently still fails.
        ASSERT_TRUE(same_bits(a.mass, b.mass) && same_bits(a.radius, b.radius) && same_bits(a.x, b.x) &&
                    same_bits(a.y, b.y) && same_bits(a.z, b.z) && a.active == b.active)
            << path.name() << " n=" << c.n << " step " << k;
      }
    }
  }
}

}  // namespace
