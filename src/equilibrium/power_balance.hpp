// D-T power balance of an equilibrium: parabolic profiles in normalised flux
//   T = 20 u keV, n = 1e20 sqrt(u) m^-3, u = max(1 - psi_n^2, 0),
// integrated over toroidal rings dV = 2 pi R dR dZ for the fusion power
// P = sum (n/2)^2 <sigma v> 17.6 MeV dV and the thermal energy W = sum 3 n T dV.
#pragma once
#include "base/array2.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"

namespace dd {

struct ThermodynamicsResult {
  double p_fusion_mw = 0.0;
  double p_alpha_mw = 0.0;
  double p_loss_mw = 0.0;
  double p_aux_mw = 0.0;
  double net_mw = 0.0;
  double q_factor = 0.0;
  double t_peak_kev = 0.0;
  double w_thermal_mj = 0.0;
};

// Power balance of the flux psi [nz, nr] between psi_axis and psi_boundary,
// with p_aux_mw of auxiliary heating. Config errors.
Result<ThermodynamicsResult> compute_power_balance(const Array2& psi, const Grid& grid, double psi_axis,
                                                   double psi_boundary, double p_aux_mw);

}  // namespace dd
