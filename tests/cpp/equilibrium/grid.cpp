/*
 * These tests check how make_grid builds a grid from point counts and extents. Each grid has an r
 * and a z axis spaced index*step + minimum, spacings dr and dz, and row-major rr and zz meshes of
 * shape (nz, nr) in which every row repeats the r axis. They also check that validate_grid reports
 * the first failing check, with a caller-supplied label placed in the message. The non-finite
 * scanners are exercised over vectors, strided pointers, transposed views and reversed views. The
 * pedestal-parameter validator is checked field by field, with its label used as the field prefix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/grid.hpp"
#include "equilibrium/checks.hpp"

using dd::Array2;
using dd::Grid;
using dd::make_grid;

namespace {

// Shared NaN and infinity inputs for the poisoning cases.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns an empty string for a valid grid, otherwise the message, which embeds the label, by
// default "blend".
std::string grid_error(const Grid& g, const char* label = "blend") {
  const auto st = dd::validate_grid(g, label);
  return st.ok() ? std::string() : st.error().message();
}

}  // namespace

TEST(MakeGrid, EvenlySpacedAxesAndMeshes) {
  // Arguments are nr, nz, r_min, r_max, z_min, z_max, so the meshes come out with shape (2, 3).
  const Grid g = make_grid(3, 2, 1.0, 2.0, 0.0, 1.0);
  EXPECT_EQ(g.r, (std::vector<double>{1.0, 1.5, 2.0}));
  EXPECT_EQ(g.z, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(g.dr, 0.5);
  EXPECT_EQ(g.dz, 1.0);
  ASSERT_TRUE(g.rr.has_shape(2, 3));
  ASSERT_TRUE(g.zz.has_shape(2, 3));
  EXPECT_EQ(g.rr.data, (std::vector<double>{1.0, 1.5, 2.0, 1.0, 1.5, 2.0}));
  EXPECT_EQ(g.zz.data, (std::vector<double>{0.0, 0.0, 0.0, 1.0, 1.0, 1.0}));
}

TEST(MakeGrid, PointsAreIndexTimesStepPlusMinimum) {
  // The last point is the formula's value, not forced to r_max.
  const Grid g = make_grid(7, 5, 0.1, 0.7, -0.3, 0.9);
  const double step_r = (0.7 - 0.1) / 6.0, step_z = (0.9 - -0.3) / 4.0;
  for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(g.r[j], static_cast<double>(j) * step_r + 0.1);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(g.z[i], static_cast<double>(i) * step_z + -0.3);
  // Spacing is read back from the first two axis points.
  EXPECT_EQ(g.dr, g.r[1] - g.r[0]);
  EXPECT_EQ(g.dz, g.z[1] - g.z[0]);
}

TEST(MakeGrid, DegenerateCountsUseTheWholeSpan) {
  // With one point the single value is the minimum, and the spacing is the whole span: dr = 2-1 =
  // 1 and dz = 1-(-1) = 2.
  const Grid one = make_grid(1, 1, 1.0, 2.0, -1.0, 1.0);
  EXPECT_EQ(one.r, std::vector<double>{1.0});
  EXPECT_EQ(one.z, std::vector<double>{-1.0});
  EXPECT_EQ(one.dr, 1.0);
  EXPECT_EQ(one.dz, 2.0);
  EXPECT_EQ(one.rr.data, std::vector<double>{1.0});
  EXPECT_EQ(one.zz.data, std::vector<double>{-1.0});

  // A zero count still yields meshes of shape (4, 0) and dr = 3-1 = 2, but validation rejects the
  // empty grid.
  const Grid empty = make_grid(0, 4, 1.0, 3.0, 0.0, 1.0);
  EXPECT_TRUE(empty.r.empty());
  EXPECT_TRUE(empty.rr.has_shape(4, 0));
  EXPECT_TRUE(empty.zz.has_shape(4, 0));
  EXPECT_EQ(empty.dr, 2.0);
  EXPECT_EQ(grid_error(empty), "Physics constraint violated: blend requires non-empty grid dimensions");
}

TEST(MakeGrid, ImpossibleSizeThrowsBadAlloc) {
  // Both the 2^40 by 2^40 grid and an r count of ~0 must throw bad_alloc and must not return a
  // wrapped-size grid.
  EXPECT_THROW(make_grid(std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0, 1, 0, 1), std::bad_alloc);
  EXPECT_THROW(make_grid(~std::uint64_t{0}, 1, 0, 1, 0, 1), std::bad_alloc);
}

TEST(ValidateGrid, AcceptsDescendingAxes) {
  // Reversed extents give negative spacing, which passes because only finite and non-zero spacing
  // is required.
  const Grid g = make_grid(4, 3, 2.0, 1.0, 1.0, -1.0);
  EXPECT_LT(g.dr, 0.0);
  EXPECT_EQ(grid_error(g), "");
}

TEST(ValidateGrid, ReportsTheFirstFailingCheck) {
  // With one r point the spacing is the zero span 1.5-1.5, while dz = 1/2; the custom label
  // replaces "blend".
  Grid zero_width = make_grid(1, 3, 1.5, 1.5, 0.0, 1.0);
  EXPECT_EQ(grid_error(zero_width, "particle current blend"),
            "Physics constraint violated: particle current blend grid spacing must be finite and non-zero, "
            "got dr=0, dz=0.5");

  // NaN extents poison the meshes, which are checked before spacing and axes.
  EXPECT_EQ(grid_error(make_grid(3, 3, kNaN, 2.0, 0.0, 1.0)),
            "Physics constraint violated: blend grid mesh coordinates must be finite");

  // Dropping the last r point leaves the meshes intact, so only the axis-length check can fail.
  Grid short_axis = make_grid(3, 2, 1.0, 2.0, 0.0, 1.0);
  short_axis.r.pop_back();
  EXPECT_EQ(grid_error(short_axis),
            "Physics constraint violated: blend grid axis length mismatch: r_len=2, nr=3, z_len=2, nz=2");

  Grid bad_mesh = make_grid(3, 2, 1.0, 2.0, 0.0, 1.0);
  // Swapping the mesh dimensions to (3, 2) fails the shape check.
  bad_mesh.zz = Array2(3, 2);
  EXPECT_EQ(grid_error(bad_mesh),
            "Physics constraint violated: blend grid mesh shape mismatch: rr=(2, 3), zz=(3, 2), expected=(2, 3)");

  Grid inf_spacing = make_grid(3, 2, 1.0, 2.0, 0.0, 1.0);
  // Each case breaks exactly one field, so each message names that field alone.
  inf_spacing.dz = -kInf;
  EXPECT_EQ(grid_error(inf_spacing),
            "Physics constraint violated: blend grid spacing must be finite and non-zero, got dr=0.5, dz=-inf");

  Grid bad_axis = make_grid(3, 2, 1.0, 2.0, 0.0, 1.0);
  // One NaN axis point is caught even though the meshes and spacing stay finite.
  bad_axis.z[1] = kNaN;
  EXPECT_EQ(grid_error(bad_axis), "Physics constraint violated: blend grid axes must be finite");
}

TEST(NonFiniteScan, FindsNaNAndInfinityInAnyLayout) {
  // An empty vector, and extreme but finite values, both count as clean.
  EXPECT_FALSE(dd::any_non_finite_1d(std::vector<double>{}));
  EXPECT_FALSE(dd::any_non_finite_1d(std::vector<double>{1.0, -1e308, 0.0}));
  EXPECT_TRUE(dd::any_non_finite_1d(std::vector<double>{1.0, kNaN}));
  EXPECT_TRUE(dd::any_non_finite_1d(std::vector<double>{-kInf}));

  Array2 a(3, 4, 1.0);
  EXPECT_FALSE(dd::any_non_finite_2d(a));
  a(2, 1) = kInf;
  EXPECT_TRUE(dd::any_non_finite_2d(a));
  // The transposed view must find the same element through its swapped strides.
  EXPECT_TRUE(dd::any_non_finite_2d(a.view().transposed()));
  // A strided column view that misses the bad element, and one that hits it.
  EXPECT_FALSE(dd::any_non_finite_1d(a.data.data() + 0, 3, 4));
  EXPECT_TRUE(dd::any_non_finite_1d(a.data.data() + 1, 3, 4));
  // Reversed rows.
  const dd::View2 flipped{a.row(2), 3, 4, -4, 1};
  EXPECT_TRUE(dd::any_non_finite_2d(flipped));

  // Zero rows or zero columns scan nothing and report clean.
  EXPECT_FALSE(dd::any_non_finite_2d(Array2(0, 5)));
  EXPECT_FALSE(dd::any_non_finite_2d(Array2(5, 0)));
}

TEST(PedestalParams, ChecksInOrderWithLabel) {
  // Wraps the validator with the label params_p so that messages carry that prefix.
  auto err = [](dd::PedestalParams p) {
    const auto st = dd::validate_pedestal_params(p, "params_p");
    return st.ok() ? std::string() : st.error().message();
  };
  EXPECT_EQ(err({}), "");
  // ped_top must be strictly positive, so 0 fails.
  EXPECT_EQ(err({0.0, 0.05, 1.0, 0.3}), "Configuration error: params_p.ped_top must be finite and > 0, got 0");
  // ped_top is checked before ped_width, so the NaN is reported and the bad width -1.0 is not.
  EXPECT_EQ(err({kNaN, -1.0, 1.0, 0.3}), "Configuration error: params_p.ped_top must be finite and > 0, got NaN");
  EXPECT_EQ(err({0.9, -1.5, 1.0, 0.3}),
            "Configuration error: params_p.ped_width must be finite and > 0, got -1.5");
  EXPECT_EQ(err({0.9, 0.05, kInf, 0.3}), "Configuration error: params_p.ped_height/core_alpha must be finite");
  EXPECT_EQ(err({0.9, 0.05, 1.0, kNaN}), "Configuration error: params_p.ped_height/core_alpha must be finite");
  // ped_height may be negative and core_alpha may be zero; only finiteness is required of them.
  EXPECT_EQ(err({0.9, 0.05, -5.0, 0.0}), "");
  EXPECT_EQ(dd::missing_params_p_error().message(),
            "Configuration error: external profile mode requires params_p to be set");
  EXPECT_EQ(dd::missing_params_ff_error().message(),
            "Configuration error: external profile mode requires params_ff to be set");
}
