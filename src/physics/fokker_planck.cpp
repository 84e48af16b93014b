/*
 * Builds a log-spaced momentum grid for a distribution f and advances f by explicit Euler steps.
 * Each step forms a force a(p): electric acceleration minus collisional drag, plus a loss term. It
 * moves f with minmod-limited upwind fluxes, adds a fixed diffusion and avalanche, seed and
 * knock-on sources, then clamps negative values to zero. It returns the new time with density and
 * current integrals over the grid. fokker_planck_new must set up the solver before
 * fokker_planck_step, which overwrites s.f and advances s.time.
 */
#include "physics/fokker_planck.hpp"

#include <algorithm>
#include <cmath>

#include "base/array2.hpp"  // checked_elements
#include "base/error.hpp"

namespace dd {

namespace {

constexpr double kElectronCharge = 1.602e-19;
constexpr double kElectronChargeCubed = 4.111379208e-57;
constexpr double kMeC = 2.7308781999999996e-22;              // 9.109e-31 * 2.998e8
constexpr double kFourPiEps0SqMeC2 = 8.065343311446752e-35;  // with eps0 = 8.854e-12
constexpr double kCoulombLog = 15.0;
constexpr double kRestEnergyEv = 511000.0;
constexpr double kLightSpeed = 2.998e8;
constexpr double kPi = 3.141592653589793;

}  // namespace

// Grid points are p_i = 10^(-2 + i/(n-1)·(log10(p_max)+2)), running from 0.01 to p_max. For
// example, n=3 and p_max=100 give 0.01, 1, 100; a single point gives just 0.01.
FokkerPlanckSolver fokker_planck_new(std::uint64_t np_grid, double p_max) {
  const std::size_t n = checked_elements(np_grid, 1);
  FokkerPlanckSolver s;
  const double span = std::log10(p_max) + 2.0;
  const double g = n >= 2 ? static_cast<double>(n - 1) : 1.0;
  s.p.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.p[i] = std::pow(10.0, ((static_cast<double>(i) / g) * span) + (-2.0));
  }
  s.dp.assign(n, 0.0);
  if (n >= 2) {
    // End widths are one-sided and interior widths centred; the example above gives 0.99, 49.995,
    // 99.
    s.dp[0] = s.p[1] - s.p[0];
    s.dp[n - 1] = s.p[n - 1] - s.p[n - 2];
    for (std::size_t i = 1; i + 1 < n; ++i) s.dp[i] = (s.p[i + 1] - s.p[i - 1]) * 0.5;
  }
  s.f.assign(n, 0.0);
  return s;
}

FokkerPlanckStepResult fokker_planck_step(FokkerPlanckSolver& s, double dt, double e_field, double n_e,
                                          double t_e_ev, double z_eff) {
  const std::size_t n = s.p.size();
  if (n == 0) internal_failure("Fokker-Planck step on an empty momentum grid");
  if (n >= 2) check_index(n - 1, s.f.size());
  const std::vector<double>& p = s.p;
  const std::vector<double>& dp = s.dp;
  const std::vector<double>& f = s.f;
  const double e = e_field, z = z_eff;

  // e E_c / (m_e c) with E_c the Connor-Hastie critical field.
  const double g =
      ((((kElectronChargeCubed * n_e) * kCoulombLog) / kFourPiEps0SqMeC2) * kElectronCharge) / kMeC;

  double theta = t_e_ev / kRestEnergyEv;
  // The negated test also floors a NaN temperature to 1e-6, which keeps theta + p² away from zero
  // in the drag.
  if (!(theta > 1e-6)) theta = 1e-6;
  std::vector<double> a(n);
  const double electric = (e * kElectronCharge) / kMeC;
  const double sqrt_1z = std::sqrt(1.0 + z);
  for (std::size_t i = 0; i < n; ++i) {
    const double pi2 = p[i] * p[i];
    const double drag = ((1.0 + z) / (theta + pi2) + 1.0) * g;
    const double loss = ((p[i] * (-5.443198267620254)) * std::sqrt(pi2 + 1.0)) * sqrt_1z;
    a[i] = (electric - drag) + loss;
  }
  const double diffusion = 1e-5;

  // Recovers the critical field from g, so avalanche growth appears only above it and seeding only
  // above 5% of it.
  const double e_c = (g * kMeC) / kElectronCharge;
  const double rate = e > e_c ? (std::sqrt(((1.0 + z) * kPi) * 0.5) * (e / e_c - 1.0)) * 100.0 : 0.0;
  const bool seeding = e > 0.05 * e_c;  // 1e15 in the interior cells below index 5

  const std::size_t nd = std::min(dp.size(), f.size());
  double n_re = -0.0;
  for (std::size_t i = 0; i < nd; ++i) n_re += f[i] * dp[i];
  // The knock-on source switches on once the integral of f over the grid exceeds 1e6.
  const bool knock_on = n_re > 1e6;

  std::vector<double> fn = f;

  // Minmod slopes; a tie takes the backward difference.
  std::vector<double> slope(n, 0.0);
  // Endpoints and local extrema keep a zero slope.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double b = f[i] - f[i - 1];
    const double c = f[i + 1] - f[i];
    if (b * c > 0.0) slope[i] = std::fabs(b) <= std::fabs(c) ? b : c;
  }
  // Upwind face fluxes.
  std::vector<double> flux(n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // flux[i] is the face between cells i and i+1, taken from the upwind side by the sign of a[i];
    // flux[n-1] stays zero.
    flux[i] = a[i] >= 0.0 ? (0.5 * slope[i] + f[i]) * a[i] : (f[i + 1] - 0.5 * slope[i + 1]) * a[i];
  }
  // Every update reads the old f. The two end cells, and every cell when n < 3, change only
  // through the clamp below.
  if (n >= 3) {
    for (std::size_t i = 1; i + 1 < n; ++i) fn[i] = fn[i] - (dt / dp[i]) * (flux[i] - flux[i - 1]);
    for (std::size_t i = 1; i + 1 < n; ++i) {
      fn[i] = (((f[i + 1] - 2.0 * f[i]) + f[i - 1]) * (diffusion * dt)) / (dp[i] * dp[i]) + fn[i];
    }
    // Avalanche, seed and knock-on sources, formed per cell (absent ones add +0.0).
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double s_av = f[i] * rate;
      const double s_seed = seeding && i < 5 ? 1e15 : 0.0;
      const double s_k = knock_on ? (((1.0 / (p[i] * p[i] + 1e-4)) * n_e) * n_re) * 1e-25 : 0.0;
      fn[i] = ((s_av + s_seed) + s_k) * dt + fn[i];
    }
  }
  for (double& v : fn) v = v > 0.0 ? v : 0.0;

  s.f = std::move(fn);
  s.time = dt + s.time;

  FokkerPlanckStepResult out;
  out.time = s.time;
  double density = -0.0;
  // Momentum is in units of m_e c, so p·c/sqrt(p²+1) is the speed used in the current.
  for (std::size_t i = 0; i < std::min(dp.size(), s.f.size()); ++i) density += s.f[i] * dp[i];
  double current = -0.0;
  const std::size_t nc = std::min({p.size(), s.f.size(), dp.size()});
  for (std::size_t i = 0; i < nc; ++i) {
    current += ((s.f[i] * kElectronCharge) * ((p[i] * kLightSpeed) / std::sqrt(p[i] * p[i] + 1.0))) * dp[i];
  }
  out.runaway_density = density;
  out.runaway_current = current;
  return out;
}

}  // namespace dd
