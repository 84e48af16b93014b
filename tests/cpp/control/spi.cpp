#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.hpp"
#include "control/spi_ablation.hpp"

namespace {

TEST(SpiGrid, NormalizedGridEndsAtZeroAndOne) {
  EXPECT_EQ(dd::spi_normalized_grid(0), std::vector<double>{0.0});
  EXPECT_EQ(dd::spi_normalized_grid(1), std::vector<double>{0.0});
  EXPECT_EQ(dd::spi_normalized_grid(5), (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
}

TEST(SpiInterp, ClampsAndInterpolates) {
  const std::vector<double> xs{0.0, 0.25, 0.5, 0.75, 1.0}, ys{10, 20, 40, 80, 160};
  EXPECT_EQ(dd::spi_interp_clamped({}, ys, 0.3), 0.0);
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, -1.0), 10.0);
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, 2.0), 160.0);
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, 0.25), 20.0);  // on a node: the node's value
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, 0.625), 60.0);
  EXPECT_EQ(dd::spi_interp_clamped(xs, ys, 0.875), 120.0);
  // Repeated nodes: the width floor keeps the quotient finite.
  const std::vector<double> flat{0.0, 0.5, 0.5, 1.0}, v{0, 1, 3, 4};
  EXPECT_TRUE(std::isfinite(dd::spi_interp_clamped(flat, v, 0.5)));
}

TEST(SpiInterp, EmptyValuesAreAPreconditionFailure) {
  const std::vector<double> xs{0.0}, none;
  EXPECT_THROW(dd::spi_interp_clamped(xs, none, 0.0), dd::InternalError);
  EXPECT_THROW(dd::spi_interp_clamped(xs, none, 0.5), dd::InternalError);
}

TEST(SpiCloud, FragmentsStartNearTheLaunchPointWithEqualMasses) {
  auto made = dd::make_spi_ablation_solver(200, 0.02, 200.0, 0.1);
  ASSERT_TRUE(made.ok());
  const auto& s = made.value();
  double mean_vx = 0.0;
  for (std::size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(s.mass[i], 0.02 / 200.0);
    EXPECT_NEAR(s.x[i], 10.0, 0.3);
    EXPECT_NEAR(s.y[i], 0.0, 0.3);
    mean_vx += s.vx[i] / 200.0;
  }
  EXPECT_NEAR(mean_vx, -200.0, 5.0);
}

}  // namespace
