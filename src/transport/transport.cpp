// Radial transport step.
#include "transport/transport.hpp"

#include <cmath>

#include "base/finite.hpp"
#include "base/grid.hpp"
#include "base/numfmt.hpp"
#include "math/tridiag.hpp"

namespace dd {

namespace {
// min(max(x, lo), hi) for values already known to be finite.
double clamp(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

// Restores the caller's dt however the step ends.
struct DtGuard {
  // The guard is built after the argument checks, so any later return from transport_step,
  // including an error, restores the saved dt.
  TransportSolver& s;
  double saved;
  ~DtGuard() { s.dt = saved; }
};

Status update_chi(TransportSolver& s, double p_aux_mw, double dr) {
  const std::size_t n = s.rho.size();
  // A NaN width reaches the finiteness test unclamped and fails it. Infinite values clamp to 0.03
  // or 0.12.
  const double raw = (s.width_numerator / s.width_denominator) * std::sqrt(s.width_sqrt_term);
  const double w = std::isnan(raw) ? raw : clamp(raw, 0.03, 0.12);
  if (!(std::isfinite(w) && w > 0.0)) {
    return FusionError::config(fmt("transport pedestal width must be finite and > 0, got {}", w));
  }
  // Because w lies in [0.03, 0.12], 1 - w lies in [0.88, 0.97], inside this clamp.
  const double rho_ped = clamp(1.0 - w, 0.75, 0.995);
  const double w_f = std::fmax(w, 1e-5);

  double turb_q = 0.0;
  const bool turbulent = s.turb_coupling > 0.0 && !s.turb_amplitudes.empty();
  if (turbulent) {
    for (std::size_t k = 0; k < s.turb_amplitudes.size(); ++k) {
      // Mode k is weighted by k + 1. Example: amplitudes [0.1, 0.05] give turb_q = 0.01 + 0.01 =
      // 0.02.
      const double a = static_cast<double>(k + 1) * s.turb_amplitudes[k];
      turb_q += a * a;
    }
  }
  const std::vector<double>& t = s.t_e_kev;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(t[i]) || !std::isfinite(s.rho[i])) {
      return FusionError::config(fmt("transport profile contains non-finite values at index {}", i));
    }
    double g;
    // One-sided differences at both ends and central ones inside. This needs n >= 2, which
    // transport_step checks before calling.
    if (i == 0) {
      g = (t[1] - t[0]) / dr;
    } else if (i == n - 1) {
      g = (t[n - 1] - t[n - 2]) / dr;
    } else {
      g = (t[i + 1] - t[i - 1]) / (dr + dr);
    }
    if (!std::isfinite(g)) return FusionError::config(fmt("transport gradient became non-finite at index {}", i));
    double chi_neo = 0.5;
    if (s.neoclassical) {
      const NeoclassicalParams& p = *s.neoclassical;
      // q_profile must have an entry for every radial point. Temperature and density are floored
      // at 0.01 before the diffusivity call.
      check_index(i, p.q_profile.size());
      chi_neo = chang_hinton_chi(p, s.rho[i], std::fmax(s.t_i_kev[i], 0.01), std::fmax(s.n_e_19[i], 0.01),
                                 p.q_profile[i]);
    }
    // Steep drops add to the diffusivity. Example: g = -3 gives 5 * 1 + 0.5 = 5.5 with the default
    // chi_neo.
    double chi = std::fmax(-2.0 - g, 0.0) * 5.0 + chi_neo;
    if (turbulent) {
      const double root = std::sqrt(turb_q);
      double f = 1.0;
      if (!(root <= 1e-12)) {
        const double r = clamp(s.rho[i], 0.0, 1.0);
        // Example: rho = 0.5, coupling 2 and root 0.1414 give f = 1 + 0.25 * 2 * 0.1414 ≈ 1.071,
        // kept within [1, 3].
        f = clamp(1.0 + r * r * s.turb_coupling * root, 1.0, 3.0);
      }
      chi *= f;
    }
    if (p_aux_mw > 30.0 && s.rho[i] >= rho_ped) {
      // Above 30 MW, chi is scaled by a factor that falls from 1 at rho_ped to 0.08 one width
      // further out. Example: halfway gives 1 - 0.46 = 0.54.
      const double m = clamp(1.0 - 0.92 * clamp((s.rho[i] - rho_ped) / w_f, 0.0, 1.0), 0.08, 1.0);
      chi *= m;
    }
    if (!std::isfinite(chi)) return FusionError::config(fmt("transport chi became non-finite at index {}", i));
    s.chi[i] = chi;
  }
  return ok_status();
}
}  // namespace

TransportSolver make_transport_solver() {
  TransportSolver s;
  double spacing;
  s.rho = grid_axis(50, 0.0, 1.0, spacing);
  const std::size_t n = s.rho.size();
  s.t_e_kev.resize(n);
  s.n_e_19.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double shape = std::fmax(1.0 - s.rho[i] * s.rho[i], 0.0);
    // Parabolic profiles, for example 10.1 keV and 10.5e19 on axis and 0.1 and 0.5 at rho = 1. dt
    // is left at its member default.
    s.t_e_kev[i] = 10.0 * shape + 0.1;
    s.n_e_19[i] = 10.0 * shape + 0.5;
  }
  s.t_i_kev = s.t_e_kev;
  s.radiation_weight.assign(n, 0.0);
  s.chi.assign(n, 0.5);
  return s;
}

Status transport_evolve(TransportSolver& s, double p_aux_mw) {
  if (!(std::isfinite(p_aux_mw) && p_aux_mw >= 0.0)) {
    return FusionError::config(fmt("transport evolve requires finite p_aux_mw >= 0, got {}", p_aux_mw));
  }
  const std::size_t n = s.rho.size();
  if (n < 2) return FusionError::config("transport evolve requires at least 2 radial points");
  if (!(std::isfinite(s.dt) && s.dt > 0.0)) {
    return FusionError::config(fmt("transport evolve requires finite dt > 0, got {}", s.dt));
  }
  check(s.t_e_kev.size() == n && s.t_i_kev.size() == n && s.n_e_19.size() == n && s.chi.size() == n &&
            s.radiation_weight.size() == n,
        "transport profiles differ in length");
  // Updates are computed from this copy, so a new interior value never feeds its neighbour's
  // stencil within the step.
  const std::vector<double> t = s.t_e_kev;
  // dr assumes a uniform grid from 0 to 1, regardless of the rho values stored.
  const double dr = 1.0 / static_cast<double>(n - 1);
  const double h = 0.5 * dr;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double r = s.rho[i];
    if (!(std::isfinite(r) && r > 0.0)) {
      return FusionError::config(fmt("transport evolve requires finite rho > 0 at interior index {}, got {}", i, r));
    }
    // At i = 1 this needs rho[1] > dr/2, which rules out a grid whose first interior point lies
    // too close to the axis.
    if (!(r + h > 0.0 && r - h > 0.0)) {
      return FusionError::config(fmt("transport evolve requires positive rho +/- dr/2 at index {}", i));
    }
    const double chi_e = (s.chi[i] + s.chi[i + 1]) * 0.5;
    const double chi_w = (s.chi[i] + s.chi[i - 1]) * 0.5;
    const double f_e = chi_e * (t[i + 1] - t[i]) / dr;
    const double f_w = chi_w * (t[i] - t[i - 1]) / dr;
    // Cylindrical divergence (1/r) d/dr (r chi dT/dr), with chi averaged onto the faces at r ±
    // dr/2.
    const double div = ((r + h) * f_e - (r - h) * f_w) / (dr * r);
    if (!std::isfinite(div)) return FusionError::config(fmt("transport evolve produced non-finite div_flux at index {}", i));
    // Gaussian heating exp(-r^2/0.1) P. Example: r = 0.5 gives exp(-2.5) ≈ 0.082 of p_aux_mw.
    const double heat = std::exp(r * r / -0.1) * p_aux_mw;
    if (!std::isfinite(heat)) {
      return FusionError::config(fmt("transport evolve produced non-finite heating source at index {}", i));
    }
    const double rad = std::sqrt(std::fabs(t[i])) * (s.n_e_19[i] * 5.0 * s.radiation_weight[i]);
    if (!std::isfinite(rad)) {
      return FusionError::config(fmt("transport evolve produced non-finite radiation sink at index {}", i));
    }
    const double t_new = t[i] + (div + heat - rad) * s.dt;
    if (!std::isfinite(t_new)) {
      return FusionError::config(fmt("transport evolve produced non-finite temperature at index {}", i));
    }
    // Only the interior is advanced. Index 0 keeps its value, and the edge is pinned to 0.1 below.
    s.t_e_kev[i] = clamp(t_new, 0.1, 100.0);
  }
  for (std::size_t i = 1; i + 1 < n; ++i) s.t_i_kev[i] = s.t_e_kev[i];
  s.t_e_kev[n - 1] = 0.1;
  s.t_i_kev[n - 1] = 0.1;
  if (any_non_finite_1d(s.t_e_kev) || any_non_finite_1d(s.t_i_kev)) {
    return FusionError::config("transport evolve produced non-finite profile outputs");
  }
  return ok_status();
}

Status transport_step(TransportSolver& s, double p_aux_mw, double dt) {
  if (!(std::isfinite(p_aux_mw) && p_aux_mw >= 0.0)) {
    return FusionError::config(fmt("transport step requires finite p_aux_mw >= 0, got {}", p_aux_mw));
  }
  if (!(std::isfinite(dt) && dt > 0.0)) {
    return FusionError::config(fmt("transport step requires finite dt > 0, got {}", dt));
  }
  DtGuard guard{s, s.dt};
  s.dt = dt;
  const std::size_t n = s.rho.size();
  if (n < 2) return FusionError::config("transport update requires at least 2 radial points");
  check(s.t_e_kev.size() == n && s.t_i_kev.size() == n && s.n_e_19.size() == n && s.chi.size() == n,
        "transport profiles differ in length");
  const double dr = 1.0 / static_cast<double>(n - 1);  // n >= 2: finite and > 0
  if (auto st = update_chi(s, p_aux_mw, dr); !st) return st;
  // Temperatures from before the explicit update. An interior point whose implicit solution is
  // non-finite falls back to them.
  const std::vector<double> t_old = s.t_e_kev;
  if (auto st = transport_evolve(s, p_aux_mw); !st) return st;

  std::vector<double> lower(n, 0.0), diag(n, 1.0), upper(n, 0.0), rhs(n, 0.0);
  if (n >= 3) {
    // The implicit coefficients use the first grid spacing, while the explicit update uses 1/(n -
    // 1). The two agree on a uniform grid.
    const double delta = std::fmax(std::fabs(s.rho[1] - s.rho[0]), 1e-12);
    const double h = 0.5 * delta;
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double r = std::fmax(std::fabs(s.rho[i]), 1e-6);
      // Negative chi is floored at 0, as are the radius and the west face radius at 1e-6, so the
      // coefficients stay non-negative.
      const double c_e = ((std::fmax(s.chi[i], 0.0) + std::fmax(s.chi[i + 1], 0.0)) * 0.5) * (h + r) / (delta * r * delta);
      const double c_w =
          ((std::fmax(s.chi[i], 0.0) + std::fmax(s.chi[i - 1], 0.0)) * 0.5) * std::fmax(r - h, 1e-6) / (delta * r * delta);
      // Row i reads (1 + dt/2 (c_e + c_w)) x_i - dt/2 c_e x_{i+1} - dt/2 c_w x_{i-1} = T_i. The
      // end rows stay the identity.
      diag[i] = (c_e + c_w) * (0.5 * dt) + 1.0;
      upper[i] = (-0.5 * dt) * c_e;
      lower[i] = c_w * (-0.5 * dt);
    }
    // Both end rows solve to 0.1, but only interior results are copied back, so the axis
    // temperature is kept.
    rhs[0] = 0.1;
    rhs[n - 1] = 0.1;
    for (std::size_t i = 1; i + 1 < n; ++i) rhs[i] = s.t_e_kev[i];
    const std::vector<double> x = solve_tridiagonal(lower, diag, upper, rhs);
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double v = std::isfinite(x[i]) ? clamp(x[i], 0.1, 100.0) : t_old[i];
      s.t_e_kev[i] = v;
      s.t_i_kev[i] = v;
    }
    s.t_e_kev[n - 1] = 0.1;
    s.t_i_kev[n - 1] = 0.1;
  }
  // With n = 2 the solve is skipped, and only this check follows the explicit update.
  if (any_non_finite_1d(s.t_e_kev) || any_non_finite_1d(s.t_i_kev) || any_non_finite_1d(s.n_e_19)) {
    return FusionError::config("transport step produced non-finite profile outputs");
  }
  return ok_status();
}

}  // namespace dd
