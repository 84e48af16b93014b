// Thermodynamic power balance over the plasma region of an equilibrium.
#include "equilibrium/power_balance.hpp"

#include <cmath>

namespace dd {

Result<ThermodynamicsResult> compute_power_balance(const Array2& psi, const Grid& grid, double psi_axis,
                                                   double psi_boundary, double p_aux_mw) {
  if (!std::isfinite(p_aux_mw) || p_aux_mw < 0.0) {
    return FusionError::config("ignition p_aux_mw must be finite and >= 0");
  }
  // d may have either sign; only its size is tested, and psi_n is 0 on the axis and 1 on the
  // boundary in both cases.
  const double d = psi_boundary - psi_axis;
  if (!std::isfinite(d) || std::fabs(d) < 1e-9) {
    return FusionError::config("ignition flux normalization denominator must be finite and non-zero");
  }
  const double ring = 2.0 * 3.141592653589793 * grid.dr * grid.dz;

  double w = 0.0;  // [J]
  double p = 0.0;  // [W]
  double t_peak = 0.0;
  for (std::size_t i = 0; i < grid.nz; ++i) {
    for (std::size_t j = 0; j < grid.nr; ++j) {
      const double psi_n = (psi.at(i, j) - psi_axis) / d;
      // Keeps only 0 <= psi_n < 1; the negated test also skips a NaN psi_n, so such points add
      // nothing.
      if (!(psi_n >= 0.0 && psi_n < 1.0)) continue;
      const double u = std::fmax(1.0 - psi_n * psi_n, 0.0);
      const double t_kev = 20.0 * u;
      const double n = 1e20 * std::sqrt(u);
      if (t_kev == INFINITY || t_kev == 0.0) {
        return FusionError::config("ignition temperature must be finite and > 0 keV");
      }
      // D-T reactivity fit of the NRL Plasma Formulary [m^3/s], T in keV.
      const double sigma_v = 3.68e-18 / std::pow(t_kev, 2.0 / 3.0) * std::exp(-19.94 / std::pow(t_kev, 1.0 / 3.0));
      if (!std::isfinite(sigma_v)) return FusionError::config("ignition Bosch-Hale rate became non-finite");
      t_peak = std::fmax(t_kev, t_peak);
      // Ring volume 2 pi R dr dz; 1.602e-16 converts keV to joules, and 2.81952e-12 J is the 17.6
      // MeV per reaction, with D and T each at n/2.
      const double dv = grid.rr.at(i, j) * ring;
      w += dv * 3.0 * n * t_kev * 1.602e-16;
      p += dv * (0.5 * n) * (0.5 * n) * sigma_v * 2.81952e-12;
    }
  }

  ThermodynamicsResult out;
  out.w_thermal_mj = w / 1e6;
  out.p_fusion_mw = p / 1e6;
  // Example: W = 300 MJ and P_fus = 500 MW with 50 MW auxiliary give loss 100 MW, alpha 100 MW, Q
  // 10 and net 50 MW; Q is 0 when p_aux_mw <= 1e-9.
  out.p_loss_mw = out.w_thermal_mj / 3.0;
  out.p_alpha_mw = 0.2 * out.p_fusion_mw;
  out.q_factor = p_aux_mw > 1e-9 ? out.p_fusion_mw / p_aux_mw : 0.0;
  out.net_mw = p_aux_mw + out.p_alpha_mw - out.p_loss_mw;
  out.t_peak_kev = t_peak;
  out.p_aux_mw = p_aux_mw;
  return out;
}

}  // namespace dd
