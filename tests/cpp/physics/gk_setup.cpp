/*
 * Pins the setup that gk_make_solver derives from a GkConfig, mostly bit for bit with EXPECT_EQ:
 * the default 16 x 16 wavenumber grids and k_perp^2, the theta, v_par and mu grids, the dealiasing
 * and zonal masks, the normalisation constants and the shear phase tables. gk_build_geometry is
 * tested on its own for the circular flux-surface profiles, two turns, a zero minor radius and
 * one- and zero-point grids. The solver copies parallel_gradient and drift_sin from the geometry
 * unchanged, and it refuses an empty theta grid that the geometry builder accepts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/error.hpp"
#include "physics/gk_solver.hpp"

using namespace dd::gk;

namespace {
constexpr double kPi = 3.141592653589793;
}

// k_x has 16 modes in FFT order with spacing 2 pi / 80; index 8, the Nyquist mode 8 * 2 pi / 80,
// stays positive and indices 9 to 15 run from -7 to -1 spacings.
TEST(GkSetup, DefaultGridsAndSpacings) {
  const NonlinearGKSolver s = gk_make_solver();
  ASSERT_EQ(s.kx.size(), 16u);
  EXPECT_EQ(s.kx[0], 0.0);
  EXPECT_EQ(s.kx[1], 0.07853981633974483);
  EXPECT_EQ(s.ky[1], 0.1000029493423458);
  EXPECT_EQ(s.kx[8], 0.6283185307179586);  // Nyquist index is positive
  EXPECT_DOUBLE_EQ(s.kx[9], -7 * 2 * kPi / 80.0);
  EXPECT_DOUBLE_EQ(s.kx[15], -2 * kPi / 80.0);
  // k_perp^2 is stored with k_x as the outer index, i * 16 + j, and must equal ky^2 + kx^2 summed
  // in that order.
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(s.k_perp2[i * 16 + j], s.ky[j] * s.ky[j] + s.kx[i] * s.kx[i]);
  EXPECT_EQ(s.theta.front(), -kPi);
  EXPECT_EQ(s.theta.back(), 3.0925052683774528);
  EXPECT_EQ(s.dtheta, 0.09895393526932139);
  // v_par spans -3 to 3 in 15 steps of 0.4 (16 points) and mu spans 0 to 9 in 7 steps of 9/7 (8
  // points), matching the 64 * 16 * 8 zonal-mask block below.
  EXPECT_EQ(s.dvpar, 0.3999999999999999);
  EXPECT_EQ(s.dmu, 1.2857142857142858);
  EXPECT_EQ(s.vpar.front(), -3.0);
  EXPECT_EQ(s.vpar.back(), 3.0);
  EXPECT_EQ(s.mu.front(), 0.0);
  EXPECT_DOUBLE_EQ(s.mu.back(), 9.0);
}

TEST(GkSetup, DealiasAndZonalMasks) {
  const NonlinearGKSolver s = gk_make_solver();
  // The 2/3 rule keeps indices 0 to 5 and 11 to 15 on each axis, 11 of 16, so 11 * 11 = 121 modes
  // survive.
  auto kept = [](std::size_t k) { return k <= 5 || k >= 11; };
  std::size_t count = 0;
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j) {
      EXPECT_EQ(s.dealias_mask[i * 16 + j] != 0, kept(i) && kept(j)) << i << "," << j;
      count += s.dealias_mask[i * 16 + j];
    }
  EXPECT_EQ(count, 121u);
  // Each (k_x, k_y) mode owns one contiguous block of n_theta * n_vpar * n_mu entries; its first
  // and last entries are checked, and ij % 16 == 0 marks k_y index 0.
  const std::size_t per_mode = 64 * 16 * 8;
  ASSERT_EQ(s.zonal_mask.size(), 256 * per_mode);
  for (std::size_t ij = 0; ij < 256; ++ij) {
    const bool zonal = ij % 16 == 0;
    EXPECT_EQ(s.zonal_mask[ij * per_mode] != 0, zonal);
    EXPECT_EQ(s.zonal_mask[ij * per_mode + per_mode - 1] != 0, zonal);
  }

  GkConfig other;
  // With the trailing space the string does not select the 2/3 rule, and every mode is kept.
  other.dealiasing = "2/3 ";
  const NonlinearGKSolver all = gk_make_solver(other);
  for (auto m : all.dealias_mask) EXPECT_EQ(m, 1);
}

TEST(GkSetup, NormalisationOfTheCycloneCase) {
  const GkNormalisation n = gk_make_solver().norm;
  // rh_factor is 1.6 q^2 / sqrt(eps) = 1.6 * 1.96 / 0.4241 = 7.3946, q_over_sqrt_eps is 1.4 /
  // 0.4241 = 3.3012, and the residual is 1 / (1 + 7.3946) = 0.1191.
  EXPECT_EQ(n.rho_i_norm * n.rho_i_norm, 2.0000000000000004);
  EXPECT_EQ(n.rho_e_norm, 0.07071067811865475);
  EXPECT_EQ(n.vte_over_vti, 20.0);
  EXPECT_EQ(n.rh_factor, 7.39457894406436);
  EXPECT_EQ(n.rh_residual, 0.11912449768634079);
  EXPECT_EQ(n.q_over_sqrt_eps, 3.3011513143144464);
  EXPECT_EQ(n.rh_zonal_coeff, 0.26683887481740337);
  // Rosenbluth-Hinton residual 1/(1 + 1.6 q^2/sqrt(eps)) with eps = 0.5 a / R0.
  EXPECT_NEAR(n.rh_residual, 1.0 / (1.0 + 1.6 * 1.4 * 1.4 / std::sqrt(0.5 / 2.78)), 1e-15);
}

TEST(GkSetup, ShearPhaseTablesAreConjugateUnitPhases) {
  const NonlinearGKSolver s = gk_make_solver();
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j) {
      const Complex p = s.shear_phase_plus[i * 16 + j], m = s.shear_phase_minus[i * 16 + j];
      // At position 0 or k_y = 0 the angle is zero, and the phase must be exactly 1.
      if (i == 0 || j == 0) {
        EXPECT_EQ(p, Complex(1.0, 0.0));
      }
      EXPECT_EQ(m, std::conj(p));
      // The angle is k_y times 0.78 times the x position 5 i on a box 80 long, so the table is
      // indexed by real-space point, not by k_x mode.
      const double a = s.ky[j] * 0.78 * (i * 80.0 / 16);
      EXPECT_NEAR(p.real(), std::cos(a), 1e-15);
      EXPECT_NEAR(p.imag(), std::sin(a), 1e-15);
    }
}

TEST(GkGeometry, CircularFluxSurfaceProfiles) {
  const GkGeometry g = gk_build_geometry({2.78, 1.0, 0.5, 1.4, 0.78, 2.0, 64, 1});
  ASSERT_EQ(g.theta.size(), 64u);
  EXPECT_EQ(g.theta[0], -kPi);
  EXPECT_EQ(g.theta[63], 3.0925052683774528);
  EXPECT_EQ(g.theta[1] - g.theta[0], 0.09895393526932139);
  for (std::size_t i = 0; i < 64; ++i) {
    const double th = g.theta[i], c = std::cos(th), s = std::sin(th);
    const double r = 2.78 + 0.5 * c;
    EXPECT_NEAR(g.r_major[i], r, 1e-15);
    EXPECT_NEAR(g.jacobian[i], 0.5, 1e-15);
    EXPECT_NEAR(g.parallel_gradient[i] * g.r_major[i] * 1.4, 1.0, 1e-15);
    EXPECT_NEAR(g.drift_cos[i], -(c + 0.78 * th * s) / r, 1e-14);
    EXPECT_NEAR(g.drift_sin[i], -(s - 0.78 * th * c) / r, 1e-14);
    // bphi = 5.56 / R is 2.0 * 2.78 / R, so the toroidal field is 2.0 at R = 2.78 and falls as
    // 1/R.
    const double bp = 1.0 / 1.4, bphi = 5.56 / r;
    EXPECT_NEAR(g.b_mag[i], std::sqrt(bp * bp + bphi * bphi), 1e-13);
  }
}

TEST(GkGeometry, TwoTurnsZeroRadiusAndTinyGrids) {
  // Two turns give 128 points starting at -2 pi; zero shear reduces drift_cos to -cos(theta) / R.
  const GkGeometry two = gk_build_geometry({2.78, 1.0, 0.5, 1.4, 0.0, 2.0, 64, 2});
  ASSERT_EQ(two.theta.size(), 128u);
  EXPECT_EQ(two.theta[0], -2 * kPi);
  EXPECT_NEAR(two.theta[127], 2 * kPi * (1 - 1.0 / 128), 1e-14);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(two.drift_cos[i], -std::cos(two.theta[i]) / two.r_major[i], 1e-15);

  const GkGeometry point = gk_build_geometry({2.78, 1.0, 0.0, 1.4, 0.78, 2.0, 8, 1});
  for (std::size_t i = 0; i < 8; ++i) {
    // A zero minor radius is floored at 1e-30 in the Jacobian, keeping b_mag finite though near
    // 7e23, which is why the tolerance scales with bp.
    EXPECT_EQ(point.jacobian[i], 1e-30);
    const double bp = 1.0 / ((1e-30 / 1e-6) * 1.4 + 1e-30);
    EXPECT_NEAR(point.b_mag[i], std::sqrt(bp * bp + 1.0), 1e-9 * bp);
  }
  const GkGeometry one = gk_build_geometry({2.78, 1.0, 0.5, 1.4, 0.78, 2.0, 1, 1});
  ASSERT_EQ(one.theta.size(), 1u);
  EXPECT_EQ(one.theta[0], -kPi);
  // One point sits at -pi; zero points give empty profiles rather than an error.
  EXPECT_TRUE(gk_build_geometry({2.78, 1.0, 0.5, 1.4, 0.78, 2.0, 0, 1}).theta.empty());
}

TEST(GkSetup, NormalisedFieldHasUnitMean) {
  const NonlinearGKSolver s = gk_make_solver();
  double sum = 0.0;
  for (double b : s.b_norm) sum += b;
  EXPECT_NEAR(sum / 64.0, 1.0, 1e-15);
  EXPECT_EQ(s.parallel_gradient, s.geometry.parallel_gradient);
  EXPECT_EQ(s.drift_sin, s.geometry.drift_sin);
}

TEST(GkSetup, EmptyThetaGridIsInternalFailure) {
  GkConfig c;
  c.n_theta = 0;
  // gk_make_solver refuses the empty theta grid that gk_build_geometry accepts.
  EXPECT_THROW(gk_make_solver(c), dd::InternalError);
}
