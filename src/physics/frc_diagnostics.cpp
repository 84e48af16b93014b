// FRC diagnostics: residuals of the base profiles against the flux
// definition, Ampere's law, pressure balance and radial force balance
// (dp/dr = J_theta B_z + rho_m omega^2 r), plus separatrix, flux-shape,
// integral and rotation figures of merit.
#include <cmath>

#include "physics/frc_equilibrium.hpp"
#include "physics/frc_references.hpp"

namespace dd::frc {

namespace {

struct Norms {
  double linf, l2;
};

// linf = max|res| / scale, l2 = rms(res / scale).
Norms norms(ProfileView res, double scale) {
  return {max_abs(res) / scale, std::sqrt(scaled_sum_of_squares(res, scale) / static_cast<double>(res.size()))};
}

double relative_error(double value, double expected, double tol) {
  return std::fabs(value - expected) / std::fmax(std::fabs(expected), tol);
}

// integral_0^R_s 2 pi r v dr, with the profile closed at R_s.
FrcResult<double> cut_integral(ProfileView rho, ProfileView v, double r_s) {
  auto cut = truncate_profile_at_radius(rho, v, r_s);
  if (!cut.ok()) return cut.error();
  const TruncatedProfile& c = cut.value();
  return trapezoid_integral(c.x, weight_two_pi_r(c.y, c.x));
}

double full_integral(ProfileView rho, ProfileView v) { return trapezoid_integral(rho, weight_two_pi_r(v, rho)); }

// Linear zero crossing of B_z (the field null) or, without a sign change,
// the radius of the weakest field.
double field_null_radius(ProfileView rho, ProfileView b_z) {
  const std::size_t n = b_z.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double a = b_z[i], b = b_z[i + 1];
    if (std::signbit(a) != std::signbit(b)) {
      if (a == b) return rho[i];  // +0 next to -0
      return rho[i] - (rho[i + 1] - rho[i]) * (a / (b - a));
    }
  }
  std::size_t k = 0;
  double best = std::fabs(b_z[0]);
  for (std::size_t i = 1; i < n; ++i) {
    const double v = std::fabs(b_z[i]);
    if (v < best) {
      best = v;
      k = i;
    }
  }
  return rho[k];
}

std::uint64_t nearest_index(ProfileView rho, double r) {
  std::uint64_t k = 0;
  double best = std::fabs(rho[0] - r);
  for (std::size_t i = 1; i < rho.size(); ++i) {
    const double d = std::fabs(rho[i] - r);
    if (d < best) {
      best = d;
      k = i;
    }
  }
  return k;
}

// B_z strictly inside and strictly outside R_s must have opposite signs.
bool field_reversed(ProfileView rho, ProfileView b_z, double r_s) {
  const std::size_t n = rho.size();
  bool have_in = false, have_out = false;
  double b_in = 0.0, b_out = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (rho[i] < r_s) {
      b_in = b_z[i];
      have_in = true;
    } else if (rho[i] > r_s) {
      b_out = b_z[i];
      have_out = true;
      break;
    }
  }
  return have_in && have_out && std::isfinite(b_in) && std::isfinite(b_out) && b_in * b_out < 0.0;
}

bool monotonic_within(ProfileView v, double tol) {
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    if (!(v[i + 1] >= v[i] - tol)) return false;
  }
  return true;
}

bool bounded_within(ProfileView v, double tol) {
  for (double x : v) {
    if (!(x >= -tol && x <= 1.0 + tol)) return false;
  }
  return true;
}

}  // namespace

FrcResult<FrcEquilibrium> compute_frc_diagnostics(const FrcInputs& in, Profile rho, Profile psi, Profile b_z,
                                                  Profile j_theta, double tol, double residual, double delta,
                                                  Profile p, Profile dbz_dr_analytic) {
  const std::size_t n = rho.size();
  const double r_s = in.r_s;
  const double b_ext = in.b_ext;
  const double omega = in.theta_dot;
  FrcEquilibrium eq;

  // The three numerical gradients share one grid stencil.
  const ProfileView grads_of[3] = {b_z, psi, p};
  std::vector<Profile> grads = gradients_nonuniform(rho, grads_of);
  Profile& dbz_num = grads[0];
  Profile& dpsi_num = grads[1];
  Profile& dp_num = grads[2];

  // Ampere's law and the separatrix current layer.
  eq.separatrix_bz_gradient_T_m = interpolate_linear(rho, dbz_num, r_s);
  eq.separatrix_current_density_A_m2 = interpolate_linear(rho, j_theta, r_s);
  eq.sheet_current_integral_A_m = trapezoid_integral(rho, j_theta);
  eq.expected_sheet_current_integral_A_m = (b_z[0] - b_z[n - 1]) / kMu0;
  eq.ampere_residual.resize(n);
  for (std::size_t i = 0; i < n; ++i) eq.ampere_residual[i] = j_theta[i] * kMu0 + dbz_num[i];
  const double peak_j = max_abs(j_theta);
  const double scale_am = std::fmax(std::fmax(tol, max_abs(dbz_num)), kMu0 * peak_j);
  const Norms am = norms(eq.ampere_residual, scale_am);
  eq.ampere_residual_linf = am.linf;
  eq.ampere_residual_l2 = am.l2;
  eq.peak_j_theta_A_m2 = peak_j;

  // Flux normalised between the axis and the separatrix.
  const double psi_axis = psi[0];
  const double psi_sep = interpolate_linear(rho, psi, r_s);
  const double span = psi_sep - psi_axis;
  if (std::fabs(span) <= tol) return FrcError{"psi separatrix span must be non-zero"};
  eq.psi_normalized.resize(n);
  for (std::size_t i = 0; i < n; ++i) eq.psi_normalized[i] = (psi[i] - psi_axis) / span;
  eq.psi_normalized_separatrix = interpolate_linear(rho, eq.psi_normalized, r_s);
  eq.separatrix_expected_bz_gradient_T_m = (-b_ext) / delta;
  eq.separatrix_gradient_relative_error =
      relative_error(eq.separatrix_bz_gradient_T_m, eq.separatrix_expected_bz_gradient_T_m, tol);
  eq.separatrix_expected_current_density_A_m2 = b_ext / (kMu0 * delta);
  eq.separatrix_current_density_relative_error =
      relative_error(eq.separatrix_current_density_A_m2, eq.separatrix_expected_current_density_A_m2, tol);
  eq.sheet_current_integral_relative_error =
      relative_error(eq.sheet_current_integral_A_m, eq.expected_sheet_current_integral_A_m, tol);
  eq.psi_normalized_axis_error = std::fabs(eq.psi_normalized[0]);
  eq.psi_normalized_separatrix_error = std::fabs(eq.psi_normalized_separatrix - 1.0);
  {
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = std::fabs(eq.psi_normalized[i] - (psi[i] - psi_axis) / span);
      if (d > m) m = d;
    }
    eq.psi_normalized_residual_linf = m;
  }

  // Shape of the normalised flux inside the separatrix.
  {
    auto cut = truncate_profile_at_radius(rho, eq.psi_normalized, r_s);
    if (!cut.ok()) return cut.error();
    eq.psi_normalized_monotonic_passed = monotonic_within(cut.value().y, tol);
  }
  {
    auto cut = truncate_profile_at_radius(rho, eq.psi_normalized, r_s);
    if (!cut.ok()) return cut.error();
    eq.psi_normalized_bounds_passed = bounded_within(cut.value().y, tol);
  }

  // dpsi/dr = r B_z.
  eq.flux_derivative_residual.resize(n);
  double max_rbz = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double rbz = rho[i] * b_z[i];
    eq.flux_derivative_residual[i] = dpsi_num[i] - rbz;
    const double a = std::fabs(rbz);
    if (a > max_rbz) max_rbz = a;
  }
  const double scale_fd = std::fmax(std::fmax(tol, max_rbz), max_abs(dpsi_num));
  const Norms fd = norms(eq.flux_derivative_residual, scale_fd);
  eq.flux_derivative_residual_linf = fd.linf;
  eq.flux_derivative_residual_l2 = fd.l2;

  eq.R_null = field_null_radius(rho, b_z);
  eq.separatrix_index = nearest_index(rho, eq.R_null);
  eq.field_reversal_passed = field_reversed(rho, b_z, r_s);

  // Density and beta.
  const double t_ev = in.t_i_ev + in.t_e_ev;
  const double peak_p = max_abs(p);
  eq.density_m3.resize(n);
  const double e_t = kElementaryCharge * t_ev;
  for (std::size_t i = 0; i < n; ++i) eq.density_m3[i] = p[i] / e_t;
  const double density_peak = max_abs(eq.density_m3);
  const double p_ext = (b_ext * b_ext) / kTwoMu0;
  const double beta_den = std::fmax(p_ext, tol);
  eq.beta.resize(n);
  for (std::size_t i = 0; i < n; ++i) eq.beta[i] = p[i] / beta_den;
  const double beta_peak = max_abs(eq.beta);
  auto beta_cut = cut_integral(rho, eq.beta, r_s);
  if (!beta_cut.ok()) return beta_cut.error();

  // Pressure balance, pressure gradient and force balance.
  eq.pressure_balance_residual.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    eq.pressure_balance_residual[i] = ((b_z[i] * b_z[i]) / kTwoMu0 + p[i]) - p_ext;
  }
  const double scale_pb = std::fmax(std::fmax(tol, peak_p), p_ext);
  const Norms pb = norms(eq.pressure_balance_residual, scale_pb);
  eq.pressure_balance_residual_linf = pb.linf;
  eq.pressure_balance_residual_l2 = pb.l2;

  eq.pressure_gradient_analytic_Pa_m.resize(n);
  eq.pressure_gradient_residual.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double g = (b_z[i] * dbz_dr_analytic[i]) / (-kMu0);
    eq.pressure_gradient_analytic_Pa_m[i] = g;
    eq.pressure_gradient_residual[i] = dp_num[i] - g;
  }
  const double max_dp = max_abs(dp_num);
  const double scale_pg = std::fmax(std::fmax(tol, max_dp), max_abs(eq.pressure_gradient_analytic_Pa_m));
  const Norms pg = norms(eq.pressure_gradient_residual, scale_pg);
  eq.pressure_gradient_residual_linf = pg.linf;
  eq.pressure_gradient_residual_l2 = pg.l2;

  eq.force_balance_residual.resize(n);
  double max_jb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double jb = j_theta[i] * b_z[i];
    eq.force_balance_residual[i] = dp_num[i] - jb;
    const double a = std::fabs(jb);
    if (a > max_jb) max_jb = a;
  }
  const double scale_fb = std::fmax(std::fmax(tol, max_dp), max_jb);
  const Norms fb = norms(eq.force_balance_residual, scale_fb);
  eq.force_balance_residual_linf = fb.linf;
  eq.force_balance_residual_l2 = fb.l2;

  // Integrals inside the separatrix.
  auto line_density = cut_integral(rho, eq.density_m3, r_s);
  if (!line_density.ok()) return line_density.error();
  auto e_p = cut_integral(rho, p, r_s);
  if (!e_p.ok()) return e_p.error();
  auto e_m = cut_integral(rho, pressure_from_field_balance(b_z, p_ext), r_s);
  if (!e_m.ok()) return e_m.error();

  // Energy per unit length, whole-grid pressure integral and s.
  const Profile rho_m = mass_density_deuterium(eq.density_m3);
  eq.energy_J = trapezoid_integral(rho, energy_density_integrand(p, b_z, rho, rho_m, omega));
  const double pressure_integral = full_integral(rho, p);
  auto s = compute_s_parameter(rho, b_z, r_s, in.t_i_ev);
  if (!s.ok()) return s.error();
  eq.s_parameter = s.value();

  // Centrifugal force and the rotating force balance.
  eq.centrifugal_source_Pa_m = centrifugal_source(rho_m, rho, omega);
  eq.rotation_force_balance_residual = subtract_elementwise(eq.force_balance_residual, eq.centrifugal_source_Pa_m);
  const double scale_rot =
      std::fmax(std::fmax(std::fmax(tol, max_dp), max_jb), max_abs(eq.centrifugal_source_Pa_m));
  const Norms rot = norms(eq.rotation_force_balance_residual, scale_rot);
  eq.rotation_force_balance_residual_linf = rot.linf;
  eq.rotation_force_balance_residual_l2 = rot.l2;
  eq.rotation_pressure_peak_radius_m = rho[argmax_first(p)];

  // Remaining quotients and labels.
  eq.pressure_balance_ratio = pressure_integral / std::fmax(((p_ext * kPi) * r_s) * r_s, tol);
  eq.central_density_relative_error =
      std::fabs(density_peak - in.n0) / std::fmax(std::fmax(density_peak, in.n0), tol);
  eq.beta_separatrix_average = beta_cut.value() / ((kPi * r_s) * r_s);
  eq.separatrix_pressure_energy_J_m = e_p.value();
  eq.separatrix_magnetic_deficit_energy_J_m = e_m.value();
  eq.separatrix_energy_closure_relative_error =
      std::fabs(e_p.value() - e_m.value()) /
      std::fmax(std::fmax(std::fabs(e_p.value()), std::fabs(e_m.value())), tol);
  eq.input_thermal_pressure_pa = (t_ev * in.n0) * kElementaryCharge;
  eq.thermal_pressure_ratio = eq.input_thermal_pressure_pa / scale_pb;
  eq.rotation_mach_number =
      (std::fabs(omega) * r_s) / std::fmax(std::sqrt((kElementaryCharge * t_ev) / kDeuteronMass), tol);
  eq.central_density_residual_m3 = density_peak - in.n0;
  const bool spinning = omega != 0.0;
  eq.model = spinning ? kModelRotating : kModelNoRotation;
  eq.rotation_reference = spinning ? kClosureReference : std::string_view{};

  eq.target_separatrix_radius_m = r_s;
  eq.separatrix_radius_error_m = std::fabs(eq.R_null - r_s);
  eq.converged = true;
  eq.residual = residual;
  eq.delta = delta;
  eq.psi_axis_Wb = psi_axis;
  eq.psi_separatrix_Wb = psi_sep;
  eq.peak_pressure_pa = peak_p;
  eq.density_peak_m3 = density_peak;
  eq.input_density_m3 = in.n0;
  eq.beta_peak = beta_peak;
  eq.particle_line_density_m1 = line_density.value();
  eq.theta_dot = omega;
  eq.pressure_clipped_fraction = 0.0;
  eq.B_theta.assign(n, 0.0);

  eq.rho = std::move(rho);
  eq.psi = std::move(psi);
  eq.B_z = std::move(b_z);
  eq.J_theta = std::move(j_theta);
  eq.p = std::move(p);
  return eq;
}

}  // namespace dd::frc
