/*
 * Evaluates the two closed forms of the header after rejecting non-finite or non-positive inputs
 * with Config errors. shafranov_bv multiplies the sum of the log and physics terms by −μ0·I/(4πR).
 * solve_coil_currents scales the Green's-function vector g by target/(λ + |g|²); with λ = 0 this
 * gives the smallest-norm currents whose dot product with g equals the target.
 */
#include "equilibrium/analytic_solver.hpp"

#include <cmath>

namespace dd {

Result<ShafranovBv> shafranov_bv(double r_geo, double a_min, double ip_ma, double beta_p, double li) {
  if (!std::isfinite(r_geo) || r_geo <= 0.0) return FusionError::config("analytic r_geo must be finite and > 0");
  if (!std::isfinite(a_min) || a_min <= 0.0) return FusionError::config("analytic a_min must be finite and > 0");
  if (!std::isfinite(ip_ma) || ip_ma <= 0.0) return FusionError::config("analytic ip_ma must be finite and > 0");
  if (!std::isfinite(beta_p) || !std::isfinite(li)) return FusionError::config("analytic beta_p and li must be finite");

  const double current_a = ip_ma * 1e6;
  const double term_log = std::log((8.0 * r_geo) / a_min);
  // For example, beta_p = 0.5 and li = 1 give 0.5 + 0.5 − 1.5 = −0.5.
  const double term_physics = (beta_p + li * 0.5) + (-1.5);
  // -mu0 and 4 pi as literals: this function keeps its own mu0.
  const double factor = (current_a * (-1.2566370614359173e-6)) / (r_geo * 12.566370614359172);
  const double bv = (term_log + term_physics) * factor;
  // Even with positive, finite inputs, 8·r_geo/a_min can overflow to inf, so the log and the
  // result are checked after computing them.
  if (!std::isfinite(term_log) || !std::isfinite(bv))
    return FusionError::config("analytic Shafranov calculation produced non-finite result");
  return ShafranovBv{bv, term_log, term_physics};
}

Result<std::vector<double>> solve_coil_currents(const std::vector<double>& green_func, double target_bv,
                                                double ridge_lambda) {
  if (green_func.empty()) return FusionError::config("analytic green_func must be non-empty");
  for (double g : green_func)
    if (!std::isfinite(g)) return FusionError::config("analytic green_func must contain only finite values");
  if (!std::isfinite(target_bv)) return FusionError::config("analytic target_bv must be finite");
  if (!std::isfinite(ridge_lambda)) return FusionError::config("analytic ridge_lambda must be finite");

  double g2 = 0.0;
  for (double g : green_func) g2 += g * g;
  // A zero or negative ridge_lambda drops the regularisation.
  const double lambda = ridge_lambda > 0.0 ? ridge_lambda : 0.0;
  double denom;
  if (lambda > 0.0) {
    // With a ridge, the denominator is floored at 1e-12 and the solve always proceeds.
    denom = std::fmax(lambda + g2, 1e-12);
  } else {
    // Without a ridge, a near-zero norm is rejected instead of being divided by.
    if (g2 < 1e-20) return FusionError::config("analytic green_func norm is too small for a stable solve");
    denom = g2;
  }
  const double s = target_bv / denom;
  std::vector<double> currents;
  currents.reserve(green_func.size());
  // Each current is g_i · s, so g·I = |g|² · target / denom, which equals the target exactly when
  // lambda is 0.
  for (double g : green_func) currents.push_back(g * s);
  return currents;
}

}  // namespace dd
