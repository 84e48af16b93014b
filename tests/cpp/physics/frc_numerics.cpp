// Profile routines of the FRC diagnostics that Python never calls directly:
// their edge cases and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "physics/frc_profile_numerics.hpp"

using namespace dd::frc;
using V = std::vector<double>;

namespace {
// Quiet NaN and infinity feed the cases where a routine must skip, clamp or refuse a non-finite
// value instead of computing with it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// Intervals of 0.1, 0.25, 0.05, 0.5 and 0.8 make the grid strongly non-uniform, so a stencil that
// assumed equal spacing would miss the exact slope 2x.
TEST(FrcGradient, QuadraticIsExactOnNonUniformGrid) {
  // Second-order stencils differentiate x^2 exactly, ends included.
  const V x = {0.0, 0.1, 0.35, 0.4, 0.9, 1.7};
  V y;
  for (double v : x) y.push_back(v * v);
  const V g = gradient_nonuniform(x, y);
  ASSERT_EQ(g.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(g[i], 2.0 * x[i], 1e-12) << i;

  // Three points are the fewest accepted (two throw, as the next test shows), so the central and
  // both one-sided stencils share the same points; 1.5^2 = 2.25 and 3^2 = 9 keep y exactly
  // quadratic.
  const V x3 = {1.0, 1.5, 3.0}, y3 = {1.0, 2.25, 9.0};
  const V g3 = gradient_nonuniform(x3, y3);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(g3[i], 2.0 * x3[i], 1e-12);
}

// Several profiles on one grid must each get exactly, not just nearly, the gradient that the
// single-profile routine returns for them.
TEST(FrcGradient, SharedStencilMatchesSingleProfile) {
  const V x = {0.0, 0.2, 0.3, 0.7, 1.1};
  const V a = {1.0, -2.0, 0.5, 3.0, 7.0}, b = {0.1, 0.4, 0.2, -0.3, 1.0};
  const ProfileView ys[2] = {a, b};
  const auto both = gradients_nonuniform(x, ys);
  EXPECT_EQ(both[0], gradient_nonuniform(x, a));
  EXPECT_EQ(both[1], gradient_nonuniform(x, b));
}

// Bad shapes throw dd::InternalError here, while truncate_profile_at_radius and
// compute_s_parameter below return an error value with a message.
TEST(FrcGradient, ShortInputsAreInternalFailures) {
  EXPECT_THROW(gradient_nonuniform(V{0.0, 1.0}, V{0.0, 1.0}), dd::InternalError);
  EXPECT_THROW(gradient_nonuniform(V{0.0, 1.0, 2.0}, V{0.0, 1.0}), dd::InternalError);
}

TEST(FrcInterpolate, ClampsAndUsesTheIntervalEndingAtAGridPoint) {
  const V x = {0.0, 1.0, 2.0}, y = {0.1, 0.7, 0.2};
  EXPECT_EQ(interpolate_linear(x, y, 0.0), 0.1);
  EXPECT_EQ(interpolate_linear(x, y, -5.0), 0.1);
  // At x = 2 the interval [1, 2] is used with t = 1, so the value is computed as (0.2 - 0.7) * 1 +
  // 0.7, which need not be 0.2 to the last bit.
  EXPECT_EQ(interpolate_linear(x, y, 2.0), (0.2 - 0.7) + 0.7);
  EXPECT_EQ(interpolate_linear(x, y, 9.0), 0.2);
  // A NaN query fails every comparison with the grid and ends with the last value, 0.2.
  EXPECT_EQ(interpolate_linear(x, y, kNaN), 0.2);
  // 0.5 is halfway through [0, 1]: 0.1 + 0.5 * (0.7 - 0.1) = 0.4.
  EXPECT_DOUBLE_EQ(interpolate_linear(x, y, 0.5), 0.4);
  // A repeated grid point gives t = 0.
  EXPECT_EQ(interpolate_linear(V{0.0, 1.0, 1.0}, V{0.0, 2.0, 5.0}, 1.0), 2.0);
  EXPECT_THROW(interpolate_linear(V{}, V{}, 1.0), dd::InternalError);
  EXPECT_THROW(interpolate_linear(x, V{1.0}, 1.5), dd::InternalError);
}

TEST(FrcTruncate, ClosesAtTheCutOrStopsAtAGridPoint) {
  const V x = {0.0, 1.0, 2.0, 3.0}, y = {4.0, 3.0, 2.0, 1.0};
  // A cut on the grid point 2.0 ends the profile there without a duplicate point.
  auto on = truncate_profile_at_radius(x, y, 2.0);
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on.value().x, (V{0.0, 1.0, 2.0}));
  EXPECT_EQ(on.value().y, (V{4.0, 3.0, 2.0}));

  auto between = truncate_profile_at_radius(x, y, 1.25);
  ASSERT_TRUE(between.ok());
  // A cut between 1.0 and 2.0 appends 1.25 with the interpolated value 3 + 0.25 * (2 - 3) = 2.75.
  EXPECT_EQ(between.value().x, (V{0.0, 1.0, 1.25}));
  EXPECT_EQ(between.value().y.back(), interpolate_linear(x, y, 1.25));

  auto beyond = truncate_profile_at_radius(x, y, 7.0);
  ASSERT_TRUE(beyond.ok());
  // A cut past the last point is still appended; interpolation clamps, so the profile closes flat
  // at 1.0.
  EXPECT_EQ(beyond.value().x, (V{0.0, 1.0, 2.0, 3.0, 7.0}));
  EXPECT_EQ(beyond.value().y.back(), 1.0);

  // The walk stops at the first point past the cut, even if later ones are below it.
  auto stops = truncate_profile_at_radius(V{0.0, 2.0, 1.0}, V{1.0, 2.0, 3.0}, 1.5);
  ASSERT_TRUE(stops.ok());
  // On x = {0, 2, 1} with cut 1.5 the walk keeps 0.0, stops at 2.0 and closes with the cut, so the
  // later 1.0 never enters.
  EXPECT_EQ(stops.value().x.size(), 2u);
}

TEST(FrcTruncate, RefusalsInOrder) {
  // Lengths are checked before the cut, so five rho against four values fails on lengths even
  // though 9.0 lies past the grid.
  EXPECT_STREQ(truncate_profile_at_radius(V{0, 1, 2, 3, 4}, V{0, 1, 2, 3}, 9.0).error().message,
               "rho and value profiles must have matching non-empty lengths");
  EXPECT_STREQ(truncate_profile_at_radius(V{}, V{}, 1.0).error().message,
               "rho and value profiles must have matching non-empty lengths");
  // The first rho, 1.0, already lies past the cut 0.5, so nothing would be kept.
  EXPECT_STREQ(truncate_profile_at_radius(V{1.0, 2.0}, V{0, 0}, 0.5).error().message,
               "rho_grid must contain points below R_s");
  // No comparison with a NaN cut holds, so a NaN R_s counts as having no points below it.
  EXPECT_STREQ(truncate_profile_at_radius(V{0.0, 2.0}, V{0, 0}, kNaN).error().message,
               "rho_grid must contain points below R_s");
}

TEST(FrcIntegrals, TrapezoidAndCylindricalArea) {
  EXPECT_EQ(trapezoid_integral(V{1.0}, V{5.0}), 0.0);
  EXPECT_EQ(trapezoid_integral(V{0.0, 1.0, 2.0}, V{1.0, 1.0, 1.0}), 2.0);
  EXPECT_THROW(trapezoid_integral(V{0.0, 1.0, 2.0}, V{1.0, 1.0}), dd::InternalError);
  // 2 pi r is linear, so the trapezoid rule gives the disc area exactly up to rounding.
  V r, one;
  // 38 points r_i = 1.3 (i/37)^1.5, crowded near the axis and ending exactly at 1.3, keep the
  // check from relying on even spacing.
  for (int i = 0; i <= 37; ++i) {
    r.push_back(1.3 * std::pow(i / 37.0, 1.5));
    one.push_back(1.0);
  }
  EXPECT_NEAR(trapezoid_integral(r, weight_two_pi_r(one, r)), kPi * 1.3 * 1.3, 1e-12);
}

// max_abs skips NaN, so {NaN, -3, 2} gives 3 and an all-NaN or empty input gives 0; argmax_first
// also passes over NaN.
TEST(FrcReductions, NaNAndEmptyRules) {
  EXPECT_EQ(max_abs(V{kNaN, -3.0, 2.0}), 3.0);
  EXPECT_EQ(max_abs(V{}), 0.0);
  EXPECT_EQ(max_abs(V{kNaN}), 0.0);
  const double empty = scaled_sum_of_squares(V{}, 2.0);
  EXPECT_EQ(empty, 0.0);
  // The empty sum is -0.0; equality with 0.0 cannot tell the sign, so signbit checks it.
  EXPECT_TRUE(std::signbit(empty));
  // {3, 4} with scale 5 gives 1 to rounding: 9 + 16 = 25 against 5^2.
  EXPECT_NEAR(scaled_sum_of_squares(V{3.0, 4.0}, 5.0), 1.0, 1e-15);
  EXPECT_TRUE(std::isnan(scaled_sum_of_squares(V{1.0, kNaN}, 1.0)));
  // 5.0 sits at indices 1 and 2; the first wins and the trailing NaN does not.
  EXPECT_EQ(argmax_first(V{1.0, 5.0, 5.0, kNaN}), 1u);
  EXPECT_EQ(argmax_first(V{kNaN, kNaN}), 0u);
  EXPECT_EQ(argmax_first(V{-kInf, kNaN}), 0u);
  EXPECT_EQ(argmax_first(V{}), 0u);
}

// Elementwise routines return as many values as their shortest input holds instead of failing on a
// length mismatch.
TEST(FrcElementwise, StopsAtTheShorterProfile) {
  EXPECT_EQ(multiply_elementwise(V{1, 2, 3}, V{4, 5}), (V{4, 10}));
  EXPECT_EQ(subtract_elementwise(V{1}, V{4, 5}), (V{-3}));
  // 2 * 1 * 3^2 = 18 and 2 * 3 * 3^2 = 54; the two-element first profile limits the result to two
  // values.
  EXPECT_EQ(centrifugal_source(V{2.0, 2.0}, V{1.0, 3.0, 9.0}, 3.0), (V{18.0, 54.0}));
  EXPECT_EQ(energy_density_integrand(V{1, 1}, V{0, 0, 0}, V{1, 1, 1}, V{0, 0, 0}, 0.0).size(), 2u);
}

TEST(FrcSParameter, UniformFieldMatchesClosedForm) {
  // |B| uniform: s = e B R_s / (2 sqrt(2 m_D e T_i)), whatever the sign of B.
  const double b = 0.7, r_s = 0.4, t_i = 250.0;
  V rho, bz, bzn;
  for (int i = 0; i < 20; ++i) {
    rho.push_back(0.05 * i);
    bz.push_back(b);
    bzn.push_back(-b);
  }
  const double expected = kElementaryCharge * b * r_s / (2.0 * std::sqrt(2.0 * kDeuteronMass * kElementaryCharge * t_i));
  auto s = compute_s_parameter(rho, bz, r_s, t_i);
  ASSERT_TRUE(s.ok());
  EXPECT_NEAR(s.value(), expected, 1e-12 * expected);
  // Reversing B_z gives a bit-identical result, so only the magnitude of the field enters.
  EXPECT_EQ(compute_s_parameter(rho, bzn, r_s, t_i).value(), s.value());
}

TEST(FrcSParameter, RefusalsInOrder) {
  const V rho = {0.0, 1.0, 2.0}, bz = {1.0, 1.0, 1.0};
  // -0.0 is not greater than zero, so R_s is refused before the infinite T_i_eV and the
  // one-element B_z are looked at.
  EXPECT_STREQ(compute_s_parameter(rho, V{1.0}, -0.0, kInf).error().message, "R_s must be positive");
  EXPECT_STREQ(compute_s_parameter(rho, V{1.0}, 1.0, kInf).error().message, "T_i_eV must be positive");
  EXPECT_STREQ(compute_s_parameter(rho, V{1.0}, 1.0, 5.0).error().message,
               "rho and B_z profiles must have matching lengths");
  // Lengths now match, but the first rho, 0.5, already lies past R_s = 0.25.
  EXPECT_STREQ(compute_s_parameter(V{0.5, 1.0, 2.0}, bz, 0.25, 5.0).error().message,
               "rho_grid must contain points below R_s");
  // One kept point: nothing to integrate.
  EXPECT_EQ(compute_s_parameter(V{1.0, 2.0, 3.0}, bz, 1.0, 5.0).value(), 0.0);
  // The smallest subnormal R_s and T_i_eV still pass every check and yield a value, not an error.
  EXPECT_TRUE(compute_s_parameter(rho, bz, 5e-324, 5e-324).ok());
}
