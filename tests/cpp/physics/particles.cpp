// Nearest-node lookup of the heating profile: its checks cannot be reached
// from Python, where the grid is validated first.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "physics/particles.hpp"

namespace {

// Ties go to the lower index: 1.5 is 0.5 from both 1.0 and 2.0 and gives 1. Points outside the
// axis fall to the nearer end. A descending axis is scanned the same way: 1.2 is nearest 1.0, at
// index 2.
TEST(NearestAxisIndex, FirstIndexWinsTiesAndScanFindsTheClosest) {
  const std::vector<double> axis{0.0, 1.0, 2.0, 3.0};
  EXPECT_EQ(dd::nearest_axis_index(axis, 1.5, "R").value(), 1u);
  EXPECT_EQ(dd::nearest_axis_index(axis, 2.6, "R").value(), 3u);
  EXPECT_EQ(dd::nearest_axis_index(axis, -10.0, "R").value(), 0u);
  const std::vector<double> descending{3.0, 2.0, 1.0};
  EXPECT_EQ(dd::nearest_axis_index(descending, 1.2, "R").value(), 2u);
}

// Three failure cases: an empty axis, a non-finite lookup coordinate, and a non-finite axis entry.
// Only the empty-axis message carries the physics-constraint prefix; the others are checked on the
// raw text, and the last one names the bad index.
TEST(NearestAxisIndex, Failures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto r = dd::nearest_axis_index({}, 1.0, "alpha heating R-axis");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Physics constraint violated: alpha heating R-axis axis must be non-empty");
  r = dd::nearest_axis_index({1.0}, nan, "Z");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Z lookup coordinate must be finite");
  r = dd::nearest_axis_index({0.0, 1.0, std::numeric_limits<double>::infinity()}, 0.0, "Z");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Z axis contains non-finite coordinate at index 2");
}

// The grid has three R nodes from 1.0 to 2.0 and two Z nodes at -1 and 1, so R = 1.4 rounds to the
// node at 1.5 and Z = 0.9 to the node at 1; both land on index 1.
TEST(HeatingProfile, DepositsAtNearestNodeOfAnUnvalidatedGrid) {
  const dd::Grid grid = dd::make_grid(3, 2, 1.0, 2.0, -1.0, 1.0);
  dd::Particle p{1.4, 0.0, 0.9, 1.0, 0.0, 0.0, 1.0, 2.0, 3.0};
  auto prof = dd::deposit_heating_profile({p}, grid, 1.0);
  ASSERT_TRUE(prof.ok());
  // The expected value repeats the deposit formula: spacing 0.5 times spacing 2.0 times 2 pi. The
  // divisor then uses 1.4 from the particle, not the node's 1.5.
  const double volume = (std::fabs(0.5 * 2.0) * 2.0) * 3.141592653589793;
  EXPECT_EQ(prof.value()(1, 1), ((2.0 * 0.5) * 1.0 * 3.0) / 1.0 / (1.4 * volume));
}

}  // namespace
