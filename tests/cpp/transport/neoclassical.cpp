// The Chang-Hinton profile against the point formula, bit for bit, at every
// vector tier: profiles of every length up to a few vectors and across the
// block boundary, with the points that leave early (and the NaN and
// infinite ones) at every position of a vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "transport/neoclassical.hpp"
#include "lane_paths.hpp"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Point {
  double rho, t, n_e, q;
};

// Points that take each exit of the formula, its clamps, and its extremes.
const Point kSpecial[] = {
    {0.5, 5.0, 5.0, 2.0},     {0.0, 5.0, 5.0, 2.0},       {1.0, 5.0, 5.0, 2.0},      {1.2, 5.0, 5.0, 2.0},
    {-0.3, 5.0, 5.0, 2.0},    {0.5, 0.0, 5.0, 2.0},       {0.5, -1.0, 5.0, 2.0},     {0.5, 5.0, 0.0, 2.0},
    {0.5, 5.0, 5.0, 0.0},     {2e-6, 5.0, 5.0, 2.0},      {kNan, 5.0, 5.0, 2.0},     {0.5, kNan, 5.0, 2.0},
    {0.5, 5.0, kNan, 2.0},    {0.5, 5.0, 5.0, kNan},      {0.5, kInf, 5.0, 2.0},     {0.5, 5.0, kInf, 2.0},
    {0.5, 5.0, 5.0, kInf},    {0.5, 1e-320, 5.0, 2.0},    {0.5, 0.005, 5.0, 2.0},    {0.5, 1e300, 5.0, 2.0},
    {0.5, 5.0, 1e300, 2.0},   {0.5, 5.0, 1e-300, 2.0},    {0.1, 2.0, 10.0, 1.0},     {0.9, 1e-3, 1e4, 50.0},
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ChangHintonProfile, EveryPointEqualsTheFormulaAtEveryTier) {
  const dd::NeoclassicalParams params;
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 9; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 256, 257, 600}) lengths.push_back(n);
  for (const LanePath& tier : lane_paths()) {
    const UseLanePath use(tier);
    for (std::size_t n : lengths) {
      std::vector<double> rho(n), t(n), n_e(n), q(n);
      for (std::size_t i = 0; i < n; ++i) {
        // A special point every few places, shifted per length so each
        // lands in every lane; ordinary profile points elsewhere.
        const std::size_t s = (i + n) % 5 == 0 ? (i + n) / 5 % std::size(kSpecial) : std::size(kSpecial);
        if (s < std::size(kSpecial)) {
          rho[i] = kSpecial[s].rho, t[i] = kSpecial[s].t, n_e[i] = kSpecial[s].n_e, q[i] = kSpecial[s].q;
        } else {
          // Temperatures and densities over many decades: the Coulomb
          // logarithm runs from one clamp to the other.
          rho[i] = u(g), t[i] = std::exp2(20.0 * u(g) - 10.0), n_e[i] = std::exp2(50.0 * u(g) - 35.0);
          q[i] = 1.0 + 3.0 * u(g);
        }
      }
      const std::vector<double> chi = dd::chang_hinton_chi_profile(rho, t, n_e, q);
      ASSERT_EQ(chi.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const double want = dd::chang_hinton_chi(params, rho[i], t[i], n_e[i], q[i]);
        EXPECT_TRUE(same_bits(chi[i], want)) << tier.name() << " n=" << n << " i=" << i << ": "
                                             << chi[i] << " vs " << want;
      }
    }
  }
}

}  // namespace
