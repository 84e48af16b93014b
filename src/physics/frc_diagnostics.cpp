// FRC diagnostics: residuals of the base profiles against the flux
// definition, Ampere's law, pressure balance and radial force balance
// (dp/dr = J_theta B_z + rho_m omega^2 r), plus separatrix, flux-shape,
// integral and rotation figures of merit.
#include <cmath>
#include <limits>

#include "physics/frc_equilibrium.hpp"
#include "physics/frc_references.hpp"

namespace dd::frc {

namespace {

// Two error figures for one residual profile, both already divided by the same scale, so runs with
// different field strengths compare directly.
struct Norms {
  double linf, l2;
};

// linf = max|res| / scale, l2 = rms(res / scale); max|res| is gathered by the
// loop that fills res.
Norms norms(ProfileView res, double max_res, double scale) {
  // Each entry is divided by the scale before squaring. For example res {3, -4}, max_res 4, scale
  // 2 gives linf 2 and l2 sqrt((2.25 + 4) / 2) ≈ 1.77.
  return {max_res / scale, std::sqrt(scaled_sum_of_squares(res, scale) / static_cast<double>(res.size()))};
}

double relative_error(double value, double expected, double tol) {
  // The denominator is floored at tol, so an expected value near zero yields the absolute error
  // over tol instead of a division by zero. For example value 1.1, expected 1.0 gives 0.1.
  return std::fabs(value - expected) / std::fmax(std::fabs(expected), tol);
}

// Running largest magnitude, NaN skipped (as max_abs).
inline void track(double& m, double v) {
  // The caller starts m at 0.0, so an all-NaN or empty run leaves 0. A NaN makes `a > m` false and
  // keeps the previous maximum.
  const double a = std::fabs(v);
  m = a > m ? a : m;
}

// integral_0^R_s 2 pi r v dr of the profile closed at R_s.
template <class Y>
double cut_integral(ProfileView rho, const Y& v, detail::Cut c, double r_s) {
  // (y + y) * pi * r is the 2 pi r y ring weight, written in the same operation order as
  // weight_two_pi_r.
  const auto two_pi_r = [](double r, double y) { return ((y + y) * kPi) * r; };
  return detail::cut_trapezoid(rho, rho.size(), v, c, r_s, two_pi_r);
}

// Linear zero crossing of B_z (the field null) or, without a sign change,
// the radius of the weakest field.
double field_null_radius(ProfileView rho, ProfileView b_z) {
  const std::size_t n = b_z.size();
  // The first sign change in index order wins; later crossings are ignored.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double a = b_z[i], b = b_z[i + 1];
    // signbit separates +0 from -0. So an exact +0 next to a negative value counts as a crossing,
    // and a/(b - a) is then 0, giving rho[i].
    if (std::signbit(a) != std::signbit(b)) {
      // Both values are zeros of opposite sign here, and b - a would be 0; returning rho[i] avoids
      // the 0/0.
      if (a == b) return rho[i];  // +0 next to -0
      // Linear root between the two points. For example a = 1 at r 0.5 and b = -1 at r 0.6 gives
      // 0.5 - 0.1 * (1 / -2) = 0.55.
      return rho[i] - (rho[i + 1] - rho[i]) * (a / (b - a));
    }
  }
  // Fallback when B_z never changes sign. It reads b_z[0], so the profile must not be empty.
  std::size_t k = 0;
  double best = std::fabs(b_z[0]);
  for (std::size_t i = 1; i < n; ++i) {
    const double v = std::fabs(b_z[i]);
    // Strict < keeps the first radius on ties.
    if (v < best) {
      best = v;
      k = i;
    }
  }
  return rho[k];
}

std::uint64_t nearest_index(ProfileView rho, double r) {
  // Nearest grid radius to r. Strict < keeps the lower index when two points are equally close.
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
  // b_in ends as the last point strictly inside R_s and b_out as the first strictly outside. A
  // grid point exactly at R_s is skipped, and the loop stops at the first outside point.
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
  // The product is negative only for two finite non-zero values of opposite sign, so a zero field
  // on either side fails the test.
  return have_in && have_out && std::isfinite(b_in) && std::isfinite(b_out) && b_in * b_out < 0.0;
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
  // Checked before anything is indexed: the gradients, the loops and the cuts all read n entries
  // from each profile.
  check(psi.size() == n && b_z.size() == n && j_theta.size() == n && p.size() == n && dbz_dr_analytic.size() == n,
        "FRC diagnostics: every profile must have the grid's length");

  // The three numerical gradients share one grid stencil.
  const ProfileView grads_of[3] = {b_z, psi, p};
  // The gradients come back in the order of grads_of: [0] is dB_z/dr, [1] dpsi/dr, [2] dp/dr.
  std::vector<Profile> grads = gradients_nonuniform(rho, grads_of);
  const Profile& dbz_num = grads[0];
  const Profile& dpsi_num = grads[1];
  const Profile& dp_num = grads[2];

  // Ampere's law and the separatrix current layer.
  eq.separatrix_bz_gradient_T_m = interpolate_linear(rho, dbz_num, r_s);
  eq.separatrix_current_density_A_m2 = interpolate_linear(rho, j_theta, r_s);
  // Integrating mu0 J_theta = -dB_z/dr over the whole grid gives (B_z(axis) - B_z(edge)) / mu0.
  // This is the target for the trapezoid sum of J_theta below.
  eq.expected_sheet_current_integral_A_m = (b_z[0] - b_z[n - 1]) / kMu0;
  eq.ampere_residual = new_profile(n);
  double max_dbz = 0.0, max_j = 0.0, max_am = 0.0;
  {
    double sheet = 0.0;  // trapezoid_integral(rho, J_theta), in index order
    for (std::size_t i = 0; i < n; ++i) {
      // Zero wherever mu0 J_theta = -dB_z/dr holds at the grid points.
      const double am = j_theta[i] * kMu0 + dbz_num[i];
      eq.ampere_residual[i] = am;
      track(max_am, am);
      track(max_dbz, dbz_num[i]);
      track(max_j, j_theta[i]);
      if (i > 0) sheet = sheet + (rho[i] - rho[i - 1]) * ((j_theta[i] + j_theta[i - 1]) * 0.5);
    }
    eq.sheet_current_integral_A_m = sheet;
  }
  // The scale is the largest of tol, max|dB_z/dr| and mu0 max|J_theta|, so both sides of Ampere's
  // law set the size of an acceptable residual.
  const double scale_am = std::fmax(std::fmax(tol, max_dbz), kMu0 * max_j);
  const Norms am = norms(eq.ampere_residual, max_am, scale_am);
  eq.ampere_residual_linf = am.linf;
  eq.ampere_residual_l2 = am.l2;
  eq.peak_j_theta_A_m2 = max_j;

  // Flux normalised between the axis and the separatrix.
  const double psi_axis = psi[0];
  const double psi_sep = interpolate_linear(rho, psi, r_s);
  const double span = psi_sep - psi_axis;
  // Checked before the loop below divides by span. A flat flux between the axis and R_s would
  // otherwise give infinite or NaN normalised flux.
  if (std::fabs(span) <= tol) return FrcError{"psi separatrix span must be non-zero"};

  // One pass for every per-point profile and the reductions over them.
  const double t_ev = in.t_i_ev + in.t_e_ev;
  // e (T_i + T_e) in joules, so density = p / (e (T_i + T_e)) treats p as the pressure of ions and
  // electrons at equal density.
  const double e_t = kElementaryCharge * t_ev;
  const double p_ext = (b_ext * b_ext) / kTwoMu0;
  // The beta denominator B_ext^2 / (2 mu0) is floored at tol.
  const double beta_den = std::fmax(p_ext, tol);
  eq.psi_normalized = new_profile(n);
  eq.flux_derivative_residual = new_profile(n);
  eq.density_m3 = new_profile(n);
  eq.beta = new_profile(n);
  eq.pressure_balance_residual = new_profile(n);
  eq.pressure_gradient_analytic_Pa_m = new_profile(n);
  eq.pressure_gradient_residual = new_profile(n);
  eq.force_balance_residual = new_profile(n);
  eq.centrifugal_source_Pa_m = new_profile(n);
  eq.rotation_force_balance_residual = new_profile(n);
  double psin_res = 0.0, max_rbz = 0.0, max_dpsi = 0.0, max_fd = 0.0;
  double peak_p = 0.0, density_peak = 0.0, beta_peak = 0.0, max_pb = 0.0;
  double max_dp = 0.0, max_pga = 0.0, max_pg = 0.0, max_jb = 0.0, max_fb = 0.0, max_cs = 0.0, max_rot = 0.0;
  double energy = 0.0, pressure_integral = 0.0, prev_energy = 0.0, prev_weighted_p = 0.0;
  // Starting at -infinity lets the first finite p win. NaN values never compare greater, so they
  // are skipped.
  double best_p = -std::numeric_limits<double>::infinity();
  std::size_t peak_index = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = rho[i], bz = b_z[i], pi = p[i], dp = dp_num[i];
    const double q = (psi[i] - psi_axis) / span;
    eq.psi_normalized[i] = q;
    track(psin_res, q - (psi[i] - psi_axis) / span);

    const double rbz = r * bz;
    // Zero where dpsi/dr = r B_z, the definition of the flux.
    const double fd = dpsi_num[i] - rbz;
    eq.flux_derivative_residual[i] = fd;
    track(max_rbz, rbz);
    track(max_dpsi, dpsi_num[i]);
    track(max_fd, fd);

    const double dens = pi / e_t;
    eq.density_m3[i] = dens;
    const double beta = pi / beta_den;
    eq.beta[i] = beta;
    track(peak_p, pi);
    track(density_peak, dens);
    track(beta_peak, beta);

    // Total pressure minus the external magnetic pressure. It vanishes wherever p = p_ext - B_z^2
    // / (2 mu0), the unclipped, non-rotating profile.
    const double pb = ((bz * bz) / kTwoMu0 + pi) - p_ext;
    eq.pressure_balance_residual[i] = pb;
    track(max_pb, pb);

    // -B_z dB_z/dr / mu0 is d/dr(-B_z^2 / (2 mu0)), the analytic pressure gradient of the
    // unclipped, non-rotating profile, built from the exact dB_z/dr.
    const double pga = (bz * dbz_dr_analytic[i]) / (-kMu0);
    const double pg = dp - pga;
    eq.pressure_gradient_analytic_Pa_m[i] = pga;
    eq.pressure_gradient_residual[i] = pg;
    track(max_dp, dp);
    track(max_pga, pga);
    track(max_pg, pg);

    const double jb = j_theta[i] * bz;
    // The static radial force balance dp/dr = J_theta B_z.
    const double fb = dp - jb;
    eq.force_balance_residual[i] = fb;
    track(max_jb, jb);
    track(max_fb, fb);

    const double rho_m = dens * kDeuteronMass;
    const double cs = ((rho_m * omega) * omega) * r;
    // The rotating balance subtracts the centrifugal term rho_m omega^2 r as well, with rho_m =
    // deuteron mass times density.
    const double rot = fb - cs;
    eq.centrifugal_source_Pa_m[i] = cs;
    eq.rotation_force_balance_residual[i] = rot;
    track(max_cs, cs);
    track(max_rot, rot);

    // energy_density_integrand and weight_two_pi_r(p), integrated in index order.
    const double wr = omega * r;
    // Energy density: 1/2 rho_m (omega r)^2 + B_z^2 / (2 mu0) + 3/2 p.
    const double w = (wr * wr) * (rho_m * 0.5) + ((bz * bz) / kTwoMu0 + pi * 1.5);
    const double e_i = r * ((w + w) * kPi);
    const double pw_i = ((pi + pi) * kPi) * r;
    // Running trapezoid over the whole grid. The first point only seeds prev_energy and
    // prev_weighted_p.
    if (i > 0) {
      const double h = r - rho[i - 1];
      energy = energy + h * ((e_i + prev_energy) * 0.5);
      pressure_integral = pressure_integral + h * ((pw_i + prev_weighted_p) * 0.5);
    }
    prev_energy = e_i;
    prev_weighted_p = pw_i;

    // Strict > keeps the first index of the maximum.
    if (pi > best_p) {  // argmax_first(p)
      best_p = pi;
      peak_index = i;
    }
  }

  // Interpolating (psi - psi_axis) / span at R_s reproduces (psi_sep - psi_axis) / span, so this
  // is 1 up to rounding, and the separatrix error below measures that rounding.
  eq.psi_normalized_separatrix = interpolate_linear(rho, eq.psi_normalized, r_s);
  // At r = R_s the tanh argument has derivative 1/delta and tanh' is 1, so dB_z/dr = -B_ext /
  // delta there. Ampere's law then gives J_theta = B_ext / (mu0 delta).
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
  eq.psi_normalized_residual_linf = psin_res;

  // Every cut below is of a profile on `rho`, so all are cut at the same place.
  auto found = detail::find_cut(rho, n, r_s);
  // find_cut fails when no grid point lies at or below R_s.
  if (!found.ok()) return found.error();
  const detail::Cut cut = found.value();

  // Shape of the normalised flux inside the separatrix, closed at R_s.
  {
    const Profile& v = eq.psi_normalized;
    bool monotonic = true, bounded = true;
    double prev = 0.0;
    // m is the number of kept points plus one closing point at R_s, whose value is
    // psi_normalized_separatrix. For example rho {0, 0.1, 0.2, 0.3} with R_s 0.15 gives kept 2,
    // close true, m 3.
    const std::size_t m = cut.kept + (cut.close ? 1 : 0);
    for (std::size_t i = 0; i < m; ++i) {
      const double x = i < cut.kept ? v[i] : eq.psi_normalized_separatrix;
      // Written as a negated comparison so that a NaN fails both the monotonic and the bounds
      // test. Decreases smaller than tol are tolerated.
      if (i > 0 && !(x >= prev - tol)) monotonic = false;
      if (!(x >= -tol && x <= 1.0 + tol)) bounded = false;
      prev = x;
    }
    eq.psi_normalized_monotonic_passed = monotonic;
    eq.psi_normalized_bounds_passed = bounded;
  }

  const double scale_fd = std::fmax(std::fmax(tol, max_rbz), max_dpsi);
  const Norms fd = norms(eq.flux_derivative_residual, max_fd, scale_fd);
  eq.flux_derivative_residual_linf = fd.linf;
  eq.flux_derivative_residual_l2 = fd.l2;

  eq.R_null = field_null_radius(rho, b_z);
  // The index is the grid point nearest the field null R_null, not nearest the target R_s.
  eq.separatrix_index = nearest_index(rho, eq.R_null);
  eq.field_reversal_passed = field_reversed(rho, b_z, r_s);

  // Each accessor holds a reference to its profile, so the profiles must stay in place until the
  // last cut_integral.
  const auto at = [](const Profile& v) { return [&v](std::size_t i) { return v[i]; }; };
  const double beta_cut = cut_integral(rho, at(eq.beta), cut, r_s);

  const double scale_pb = std::fmax(std::fmax(tol, peak_p), p_ext);
  const Norms pb = norms(eq.pressure_balance_residual, max_pb, scale_pb);
  eq.pressure_balance_residual_linf = pb.linf;
  eq.pressure_balance_residual_l2 = pb.l2;
  const double scale_pg = std::fmax(std::fmax(tol, max_dp), max_pga);
  const Norms pg = norms(eq.pressure_gradient_residual, max_pg, scale_pg);
  eq.pressure_gradient_residual_linf = pg.linf;
  eq.pressure_gradient_residual_l2 = pg.l2;
  const double scale_fb = std::fmax(std::fmax(tol, max_dp), max_jb);
  const Norms fb = norms(eq.force_balance_residual, max_fb, scale_fb);
  eq.force_balance_residual_linf = fb.linf;
  eq.force_balance_residual_l2 = fb.l2;

  // Integrals inside the separatrix.
  const double line_density = cut_integral(rho, at(eq.density_m3), cut, r_s);
  const double e_p = cut_integral(rho, at(p), cut, r_s);
  // The magnetic pressure deficit p_ext - B_z^2 / (2 mu0). Its integral is compared with that of p
  // in the energy-closure error.
  const auto field_balance = [&](std::size_t i) { return p_ext - (b_z[i] * b_z[i]) / kTwoMu0; };
  const double e_m = cut_integral(rho, field_balance, cut, r_s);

  eq.energy_J = energy;
  auto s = compute_s_parameter(rho, b_z, r_s, in.t_i_ev);
  if (!s.ok()) return s.error();
  eq.s_parameter = s.value();

  // The rotating force balance.
  const double scale_rot = std::fmax(std::fmax(std::fmax(tol, max_dp), max_jb), max_cs);
  const Norms rot = norms(eq.rotation_force_balance_residual, max_rot, scale_rot);
  eq.rotation_force_balance_residual_linf = rot.linf;
  eq.rotation_force_balance_residual_l2 = rot.l2;
  eq.rotation_pressure_peak_radius_m = rho[peak_index];

  // Remaining quotients and labels.
  eq.pressure_balance_ratio = pressure_integral / std::fmax(((p_ext * kPi) * r_s) * r_s, tol);
  eq.central_density_relative_error =
      std::fabs(density_peak - in.n0) / std::fmax(std::fmax(density_peak, in.n0), tol);
  // The integral of 2 pi r beta over [0, R_s] divided by the disc area gives the area-averaged
  // beta inside the separatrix.
  eq.beta_separatrix_average = beta_cut / ((kPi * r_s) * r_s);
  eq.separatrix_pressure_energy_J_m = e_p;
  eq.separatrix_magnetic_deficit_energy_J_m = e_m;
  eq.separatrix_energy_closure_relative_error =
      std::fabs(e_p - e_m) / std::fmax(std::fmax(std::fabs(e_p), std::fabs(e_m)), tol);
  eq.input_thermal_pressure_pa = (t_ev * in.n0) * kElementaryCharge;
  // Divided by the pressure-balance scale: the largest of tol, the peak pressure and p_ext.
  eq.thermal_pressure_ratio = eq.input_thermal_pressure_pa / scale_pb;
  eq.rotation_mach_number =
      (std::fabs(omega) * r_s) / std::fmax(std::sqrt((kElementaryCharge * t_ev) / kDeuteronMass), tol);
  eq.central_density_residual_m3 = density_peak - in.n0;
  // Exact comparison: any non-zero theta_dot selects the rotating label and the closure reference.
  const bool spinning = omega != 0.0;
  eq.model = spinning ? kModelRotating : kModelNoRotation;
  eq.rotation_reference = spinning ? kClosureReference : std::string_view{};

  eq.peak_pressure_pa = peak_p;
  eq.density_peak_m3 = density_peak;
  eq.beta_peak = beta_peak;
  eq.particle_line_density_m1 = line_density;
  eq.target_separatrix_radius_m = r_s;
  eq.separatrix_radius_error_m = std::fabs(eq.R_null - r_s);
  eq.converged = true;
  eq.residual = residual;
  eq.delta = delta;
  eq.psi_axis_Wb = psi_axis;
  eq.psi_separatrix_Wb = psi_sep;
  eq.input_density_m3 = in.n0;
  eq.theta_dot = omega;
  eq.pressure_clipped_fraction = 0.0;
  eq.B_theta = new_profile(n);

  // The moves come last because the accessor lambdas, field_balance and the interpolations above
  // all read rho, b_z and p. Moving earlier would leave them reading moved-from profiles.
  eq.rho = std::move(rho);
  eq.psi = std::move(psi);
  eq.B_z = std::move(b_z);
  eq.J_theta = std::move(j_theta);
  eq.p = std::move(p);
  return eq;
}

}  // namespace dd::frc
