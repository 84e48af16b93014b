// Blanket diffusion profile against the closed-form solution of the discrete
// constant-coefficient problem.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "nuclear/neutronics.hpp"

namespace {

// The interior rows read -a phi_{i-1} + (2a + k) phi_i - a phi_{i+1} = 0 with
// phi_0 = phi0 and phi_{N-1} = 0, so phi_i = phi0 g(N-1-i) / g(N-1) where
// g = sinh(j theta), cosh theta = 1 + k / (2a) (sin and cos when k < 0).
double exact_flux(const dd::BreedingBlanket& b, double phi0, std::size_t i) {
  const double s = 0.02 + b.enrichment * 0.15;
  const double d = 1.0 / ((s + 0.28) * 3.0);
  const double a = d / (b.dx * b.dx);
  const double k = s - 0.064;
  const double c = 1.0 + k / (2.0 * a);
  const double last = static_cast<double>(b.n_cells - 1);
  const double j = last - static_cast<double>(i);
  if (c >= 1.0) {
    const double th = std::acosh(c);
    return phi0 * std::sinh(j * th) / std::sinh(last * th);
  }
  const double th = std::acos(c);
  return phi0 * std::sin(j * th) / std::sin(last * th);
}

class BlanketProfile : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(BlanketProfile, MatchesClosedFormDiscreteSolution) {
  const auto [thickness, enrichment] = GetParam();
  const auto b = dd::make_breeding_blanket(thickness, enrichment);
  const double phi0 = 3.5e14;
  const auto flux = dd::solve_blanket_diffusion(b, phi0);
  ASSERT_EQ(flux.size(), 100u);
  EXPECT_EQ(flux.front(), phi0);
  EXPECT_EQ(flux.back(), 0.0);
  for (std::size_t i = 1; i + 1 < flux.size(); ++i) {
    EXPECT_NEAR(flux[i], exact_flux(b, phi0, i), 1e-9 * phi0) << "cell " << i;
  }
}

// Absorbing (enrichment 0.9), weakly multiplying (enrichment 0: k < 0) and a
// thin blanket.
INSTANTIATE_TEST_SUITE_P(Blankets, BlanketProfile,
                         ::testing::Values(std::pair{80.0, 0.9}, std::pair{80.0, 0.0}, std::pair{5.0, 0.6},
                                           std::pair{150.0, 0.3}));

TEST(BlanketProfile, ReferenceBlanketIsEightyCentimetresAtNinetyPercent) {
  const auto r = dd::reference_blanket();
  const auto m = dd::make_breeding_blanket(80.0, 0.9);
  EXPECT_EQ(r.thickness_cm, m.thickness_cm);
  EXPECT_EQ(r.n_cells, m.n_cells);
  EXPECT_EQ(r.enrichment, m.enrichment);
  EXPECT_EQ(r.dx, m.dx);
}

TEST(BlanketTransport, RejectsNonPositiveOrNonFiniteFlux) {
  const auto b = dd::make_breeding_blanket(80.0, 0.6);
  const auto r = dd::solve_transport(b, -2.5);
  ASSERT_TRUE(std::holds_alternative<dd::BlanketError>(r));
  EXPECT_EQ(std::get<dd::BlanketError>(r).text, "incident_flux must be finite and > 0, got -2.5");
  EXPECT_TRUE(std::holds_alternative<dd::BlanketError>(dd::solve_transport(b, INFINITY)));
  EXPECT_TRUE(std::holds_alternative<dd::BlanketError>(dd::solve_transport(b, NAN)));
  EXPECT_TRUE(std::holds_alternative<dd::BlanketTransport>(dd::solve_transport(b, 5e-324)));
}

}  // namespace
