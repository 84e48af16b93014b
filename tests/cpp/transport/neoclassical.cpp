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

// The formula as written, with the C library's log and pow at every point.
double chang_hinton_libm(double rho, double t, double n_e, double q) {
  const double a = 2.0, r0 = 6.2, b0 = 5.3, z = 1.5;
  const double m_i = 2.0 * 1.67262192369e-27;
  if (rho <= 0.0 || rho > 1.0 || t <= 0.0 || n_e <= 0.0 || q <= 0.0) return 0.01;
  const double eps = rho * a / r0;
  if (eps <= 1e-6) return 0.01;
  const double e = 1.602176634e-16 * t;
  const double v2 = (e + e) / m_i;
  if (v2 == 0.0) return 0.01;
  const double v_th = std::sqrt(v2);
  if (!std::isfinite(v_th)) return 0.01;
  const double n_m = n_e * 1e19;
  double ln_lambda = 17.7 + std::log((t > 0.01 ? t : 0.01) / 10.0) - 0.5 * std::log(n_m / 1e20);
  ln_lambda = ln_lambda < 10.0 ? 10.0 : ln_lambda > 25.0 ? 25.0 : ln_lambda;
  const double rho_i = v_th * m_i / (1.602176634e-19 * b0);
  const double nu = (n_m * z * z * 6.589334809095623e-76 * ln_lambda) /
                    (std::sqrt(m_i) * 5.238458586336457e-21 * std::pow(e, 1.5));
  const double nu_star = r0 * q * nu / (v_th * std::pow(eps, 1.5));
  const double chi = (1.0 + 1.54 * eps) * 0.66 * (q * q) * (rho_i * rho_i) * nu /
                     ((1.0 + 0.74 * std::pow(nu_star, 2.0 / 3.0)) * std::pow(eps, 1.5));
  return std::isfinite(chi) && chi > 0.0 ? (chi > 0.01 ? chi : 0.01) : 0.01;
}

// The batched logarithms and powers change no bit: a wide random table (and
// the special points) against the formula with the C library's functions.
TEST(ChangHintonProfile, EqualsTheFormulaWithTheCLibraryAtEveryTier) {
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = 200000;
  std::vector<double> rho(n), t(n), n_e(n), q(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < std::size(kSpecial)) {
      rho[i] = kSpecial[i].rho, t[i] = kSpecial[i].t, n_e[i] = kSpecial[i].n_e, q[i] = kSpecial[i].q;
      continue;
    }
    rho[i] = 1.2 * u(g) - 0.1;
    t[i] = std::exp2(60.0 * u(g) - 30.0);
    n_e[i] = std::exp2(100.0 * u(g) - 60.0);
    q[i] = std::exp2(15.0 * u(g) - 5.0);
  }
  for (const LanePath& path : lane_paths()) {
    const UseLanePath use(path);
    const std::vector<double> chi = dd::chang_hinton_chi_profile(rho, t, n_e, q);
    for (std::size_t i = 0; i < n; ++i) {
      const double want = chang_hinton_libm(rho[i], t[i], n_e[i], q[i]);
      ASSERT_TRUE(same_bits(chi[i], want)) << path.name() << " i=" << i << ": " << chi[i] << " vs " << want;
    }
  }
}

}  // namespace
