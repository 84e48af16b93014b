// Rigid-rotor FRC base profiles: tanh field across the separatrix layer,
// ln cosh flux, Ampere current, radial pressure balance and the centrifugal
// density weighting.
#include "physics/frc_equilibrium.hpp"

#include <cmath>
#include <utility>

namespace dd::frc {

namespace {

// Finite and > 0: NaN, +-inf and +-0 fail, positive subnormals pass.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// Beyond this value of m_D omega^2 r^2 / (2 T) at the outer edge the closure
// is not trusted (and exp soon overflows).
constexpr double kRotationCap = 300.0;

const char* validate(const FrcInputs& in, ProfileView rho, double tolerance) {
  if (!positive(tolerance)) return "tolerance must be positive";
  if (!positive(in.n0)) return "n0 must be positive";
  if (!(std::isfinite(in.t_i_ev) && in.t_i_ev > 0.0 && positive(in.t_e_ev))) {
    return "ion and electron temperatures must be positive";
  }
  if (!positive(in.r_s)) return "R_s must be positive";
  if (!(std::isfinite(in.b_ext) && in.b_ext != 0.0)) return "B_ext must be non-zero";
  if (in.delta_present && !positive(in.delta)) return "delta must be positive when provided";
  if (!std::isfinite(in.theta_dot)) return "theta_dot must be finite";
  const std::size_t n = rho.size();
  if (n < 4) return "rho_grid must contain at least four points";
  for (double r : rho) {
    if (!std::isfinite(r)) return "rho_grid must contain finite values";
  }
  if (!(rho[0] == 0.0)) return "rho_grid must start at the magnetic axis radius 0";
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (!(rho[i] < rho[i + 1])) return "rho_grid must be strictly increasing";
  }
  if (!(rho[n - 1] > in.r_s)) return "rho_grid must include radii outside the separatrix radius R_s";
  return nullptr;
}

// ln cosh x without overflow.
inline double ln_cosh(double x) {
  const double ax = std::fabs(x);
  return (ax + std::log1p(std::exp(-2.0 * ax))) + (-kLn2);
}

}  // namespace

FrcResult<FrcEquilibrium> solve_frc_equilibrium(const FrcInputs& in, Profile rho, double tolerance) {
  if (const char* msg = validate(in, rho, tolerance)) return FrcError{msg};
  const std::size_t n = rho.size();
  const double b_ext = in.b_ext;
  const double r_s = in.r_s;
  // Default width: the deuteron thermal gyroradius in the external field.
  const double delta = in.delta_present
                           ? in.delta
                           : std::sqrt((kTwoDeuteronMass * in.t_i_ev) * kElementaryCharge) /
                                 (std::fabs(b_ext) * kElementaryCharge);

  const bool rotating = std::fabs(in.theta_dot) > tolerance;
  double kinetic = 0.0, temperature_j = 0.0;
  if (rotating) {
    kinetic = (kHalfDeuteronMass * in.theta_dot) * in.theta_dot;
    temperature_j = (in.t_i_ev + in.t_e_ev) * kElementaryCharge;
    const double edge = rho[n - 1];
    if (((kinetic * edge) * edge) / temperature_j > kRotationCap) {
      return FrcError{"rotation drive exceeds the rotating-closure validity cap"};
    }
  }

  Profile b_z = new_profile(n), j_theta = new_profile(n), psi = new_profile(n), p = new_profile(n),
          dbz_dr = new_profile(n);
  const double two_rs_delta = (r_s + r_s) * delta;
  const double rs2 = r_s * r_s;
  const double neg_b = -b_ext;
  const double j_den = (kMu0 * r_s) * delta;
  const double g_den = r_s * delta;
  const double flux_scale = (neg_b * r_s) * delta;
  const double p_ext = (b_ext * b_ext) / kTwoMu0;
  const double ln_cosh_axis = ln_cosh((rho[0] * rho[0] - rs2) / two_rs_delta);
  double residual = 0.0;

  for (std::size_t i = 0; i < n; ++i) {
    const double r = rho[i];
    const double x = (r * r - rs2) / two_rs_delta;
    const double t = std::tanh(x);
    const double bz = t * neg_b;
    const double sech2 = 1.0 - t * t;
    b_z[i] = bz;
    j_theta[i] = (r * (sech2 * b_ext)) / j_den;
    psi[i] = (ln_cosh(x) - ln_cosh_axis) * flux_scale;
    const double d = p_ext - (bz * bz) / kTwoMu0;
    double pi = d > 0.0 ? d : 0.0;
    if (rotating) pi = std::exp(((kinetic * r) * r) / temperature_j) * pi;
    p[i] = pi;
    dbz_dr[i] = (r * (sech2 * neg_b)) / g_den;
    // Self-check of the field against its defining tanh; NaN terms skipped.
    const double term = std::fabs(t * b_ext + bz);
    if (term > residual) residual = term;
  }

  return compute_frc_diagnostics(in, std::move(rho), std::move(psi), std::move(b_z), std::move(j_theta),
                                 tolerance, residual, delta, std::move(p), std::move(dbz_dr));
}

}  // namespace dd::frc
