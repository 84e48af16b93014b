// Reduced neoclassical formulas, evaluated in the written operand order.
#include "transport/neoclassical.hpp"

#include <cmath>

#include "base/conversions.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"
#include "base/numfmt.hpp"

namespace dd {

namespace {
constexpr double kElementaryCharge = 1.602176634e-19;  // C
constexpr double kJoulePerKev = 1.602176634e-16;
constexpr double kProtonMass = 1.67262192369e-27;  // kg
constexpr double kElectronMass = 9.1093837e-31;    // kg
constexpr double kChargeToFourth = 6.589334809095623e-76;
constexpr double kIonCollisionDenominator = 5.238458586336457e-21;   // 12 pi^1.5 eps0^2
constexpr double kElectronCollisionDenominator = 4.9997468167055706e-36;  // the same times sqrt(m_e)
constexpr double kInv124 = 0.8064516129032259;

double coulomb_log(double t_kev, double n_m) {
  const double v = 17.7 + std::log(std::fmax(t_kev, 0.01) / 10.0) - 0.5 * std::log(n_m / 1e20);
  return clamp_pass_nan(v, 10.0, 25.0);
}
}  // namespace

NeoclassicalParams default_neoclassical_params() {
  NeoclassicalParams p;
  double spacing;
  p.q_profile = grid_axis(50, 1.0, 3.0, spacing);
  return p;
}

double chang_hinton_chi(const NeoclassicalParams& params, double rho, double t, double n_e, double q) {
  constexpr double floor = 0.01;
  if (rho <= 0.0 || rho > 1.0 || t <= 0.0 || n_e <= 0.0 || q <= 0.0) return floor;
  const double eps = rho * params.minor_radius / params.major_radius;
  if (eps <= 1e-6) return floor;
  const double e = kJoulePerKev * t;
  const double m_i = params.ion_mass_number * kProtonMass;
  const double v2 = (e + e) / m_i;
  const double v_th = std::sqrt(v2);
  if (!std::isfinite(v_th) || v2 == 0.0) return floor;
  const double n_m = n_e * 1e19;
  const double ln_lambda = coulomb_log(t, n_m);
  const double rho_i = (v_th * m_i) / (kElementaryCharge * params.toroidal_field);
  const double z = params.z_eff;
  const double nu = (n_m * z * z * kChargeToFourth * ln_lambda) /
                    (std::sqrt(m_i) * kIonCollisionDenominator * std::pow(e, 1.5));
  const double eps15 = std::pow(eps, 1.5);
  const double nu_star = params.major_radius * q * nu / (v_th * eps15);
  const double chi = (1.0 + 1.54 * eps) * 0.66 * (q * q) * (rho_i * rho_i) * nu /
                     ((1.0 + 0.74 * std::pow(nu_star, 2.0 / 3.0)) * eps15);
  if (std::isfinite(chi) && chi > 0.0) return std::fmax(chi, floor);
  return floor;
}

std::string length_mismatch_error(const char* name, std::size_t expected, std::size_t got) {
  if (expected == got) return {};
  return fmt("{} length mismatch: expected {}, got {}", name, expected, got);
}

std::vector<double> chang_hinton_chi_profile(std::span<const double> rho, std::span<const double> t_i_kev,
                                             std::span<const double> n_e_19, std::span<const double> q) {
  const std::size_t n = rho.size();
  check(t_i_kev.size() == n && n_e_19.size() == n && q.size() == n, "chang_hinton_chi_profile: lengths differ");
  const NeoclassicalParams params;  // q comes point by point
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = chang_hinton_chi(params, rho[i], t_i_kev[i], n_e_19[i], q[i]);
  return out;
}

std::vector<double> sauter_bootstrap_profile(std::span<const double> rho, std::span<const double> t_e_kev,
                                             std::span<const double> t_i_kev, std::span<const double> n_e_19,
                                             std::span<const double> q, std::span<const double> epsilon,
                                             double b_field) {
  const std::size_t n = rho.size();
  check(t_e_kev.size() == n && t_i_kev.size() == n && n_e_19.size() == n && q.size() == n && epsilon.size() == n,
        "sauter_bootstrap_profile: lengths differ");
  std::vector<double> out(n, 0.0);
  if (n < 3 || !std::isfinite(b_field) || !(b_field > 0.0)) return out;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double eps = epsilon[i], te = t_e_kev[i], ti = t_i_kev[i], ne = n_e_19[i], qi = q[i];
    if (eps < 1e-6 || te <= 0.0 || ti <= 0.0 || ne <= 0.0 || qi <= 0.0) continue;
    const double d = (1.0 + 1.46 * std::sqrt(eps)) * std::sqrt(1.0 - std::fmin(0.999999, eps * eps));
    if (d <= 1e-12) continue;
    const double e_e = te * 1000.0 * kElementaryCharge;
    if (e_e == 0.0 || !std::isfinite(e_e)) continue;
    const double v2 = (e_e + e_e) / kElectronMass;
    if (v2 == 0.0) continue;
    const double v_te = std::sqrt(v2);
    if (std::isinf(v_te)) continue;
    const double n_m = ne * 1e19;
    const double ln_lambda = coulomb_log(te, n_m);
    const double nu_e = (n_m * 1.5 * kChargeToFourth * ln_lambda) / (std::pow(e_e, 1.5) * kElectronCollisionDenominator);
    if (!(std::isfinite(nu_e) && nu_e > 0.0)) continue;
    const double one_minus_eps = 1.0 - eps;
    const double f_t = std::fmin(std::fmax(1.0 - (one_minus_eps * one_minus_eps) / d, 0.0), 1.0);
    const double nu_star = (nu_e * qi) / (std::fmax(std::pow(eps, 1.5), 1e-9) * v_te);
    const double sq_nu = std::sqrt(nu_star);
    const double untrapped = 1.0 - f_t;
    const double c1 = (f_t * kInv124) / (1.0 + sq_nu * kInv124 + (untrapped * untrapped) * 0.25 * nu_star);
    const double c2 = (0.98 * f_t / 2.49) / (1.0 + 0.22 * sq_nu + 0.19 * nu_star * untrapped);
    const double delta = std::fmax(std::fabs(rho[i + 1] - rho[i - 1]), 1e-12);
    const double dn = (n_e_19[i + 1] - n_e_19[i - 1]) * 1e19 / delta;
    const double dte = ((t_e_kev[i + 1] - t_e_kev[i - 1]) * 1000.0) * kElementaryCharge / delta;
    const double dti = (t_i_kev[i + 1] - t_i_kev[i - 1]) * 1000.0 * kElementaryCharge / delta;
    const double b_p = eps * b_field / std::fmax(qi, 0.1);
    const double e_i = ti * 1000.0 * kElementaryCharge;
    const double r = ti * c1 / std::fmax(te, 0.01);
    const double s = r * dti / std::fmax(e_i, 1e-30) +
                     (c2 * dte / std::fmax(e_e, 1e-30) + c1 * dn / std::fmax(n_m, 1e10));
    const double j = s * (-n_m * e_e / std::fmax(b_p, 1e-10));
    if (std::isfinite(j)) out[i] = j;
  }
  return out;
}

}  // namespace dd
