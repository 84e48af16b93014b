// Rigid-rotor field-reversed configuration, one radial dimension:
//   B_z = -B_ext tanh((r^2 - R_s^2) / (2 R_s delta)),  psi = int_0^r r' B_z dr',
//   mu0 J_theta = -dB_z/dr,  p = max(B_ext^2 - B_z^2, 0) / (2 mu0),
// optionally weighted by the rigid-rotor density closure exp(m_D omega^2 r^2 / (2 T)).
#pragma once
#include <cstdint>
#include <string_view>

#include "physics/frc_profile_numerics.hpp"

namespace dd::frc {

struct FrcInputs {
  double n0 = 0;         // reference density [m^-3]; used by the diagnostics only
  double t_i_ev = 0;     // ion temperature [eV]
  double t_e_ev = 0;     // electron temperature [eV]
  double theta_dot = 0;  // rigid-rotor angular speed [rad/s], either sign
  double r_s = 0;        // separatrix radius [m]
  double b_ext = 0;      // external axial field [T], either sign
  double delta = 0;      // separatrix-layer width [m], read only when delta_present
  bool delta_present = false;
};

// The solved profiles and their diagnostics, fields in the order Python sees them.
struct FrcEquilibrium {
  Profile rho;
  Profile psi;
  Profile psi_normalized;
  Profile B_z;
  Profile B_theta;
  Profile J_theta;
  Profile p;
  Profile density_m3;
  Profile beta;
  double R_null = 0;
  double target_separatrix_radius_m = 0;
  double separatrix_radius_error_m = 0;
  std::uint64_t separatrix_index = 0;
  bool field_reversal_passed = false;
  double s_parameter = 0;
  double energy_J = 0;
  bool converged = true;
  double residual = 0;
  double delta = 0;
  double psi_axis_Wb = 0;
  double psi_separatrix_Wb = 0;
  double psi_normalized_axis_error = 0;
  double psi_normalized_separatrix = 0;
  double psi_normalized_separatrix_error = 0;
  double psi_normalized_residual_linf = 0;
  bool psi_normalized_monotonic_passed = false;
  bool psi_normalized_bounds_passed = false;
  double pressure_balance_ratio = 0;
  Profile pressure_balance_residual;
  double pressure_balance_residual_linf = 0;
  double pressure_balance_residual_l2 = 0;
  Profile pressure_gradient_analytic_Pa_m;
  Profile pressure_gradient_residual;
  double pressure_gradient_residual_linf = 0;
  double pressure_gradient_residual_l2 = 0;
  double peak_pressure_pa = 0;
  double density_peak_m3 = 0;
  double input_density_m3 = 0;
  double central_density_residual_m3 = 0;
  double central_density_relative_error = 0;
  double beta_peak = 0;
  double beta_separatrix_average = 0;
  double particle_line_density_m1 = 0;
  double separatrix_pressure_energy_J_m = 0;
  double separatrix_magnetic_deficit_energy_J_m = 0;
  double separatrix_energy_closure_relative_error = 0;
  double input_thermal_pressure_pa = 0;
  double thermal_pressure_ratio = 0;
  Profile flux_derivative_residual;
  double flux_derivative_residual_linf = 0;
  double flux_derivative_residual_l2 = 0;
  Profile ampere_residual;
  double ampere_residual_linf = 0;
  double ampere_residual_l2 = 0;
  double peak_j_theta_A_m2 = 0;
  double separatrix_bz_gradient_T_m = 0;
  double separatrix_expected_bz_gradient_T_m = 0;
  double separatrix_gradient_relative_error = 0;
  double separatrix_current_density_A_m2 = 0;
  double separatrix_expected_current_density_A_m2 = 0;
  double separatrix_current_density_relative_error = 0;
  double sheet_current_integral_A_m = 0;
  double expected_sheet_current_integral_A_m = 0;
  double sheet_current_integral_relative_error = 0;
  Profile force_balance_residual;
  double force_balance_residual_linf = 0;
  double force_balance_residual_l2 = 0;
  std::string_view model;
  double theta_dot = 0;
  std::string_view rotation_reference;
  Profile centrifugal_source_Pa_m;
  Profile rotation_force_balance_residual;
  double rotation_force_balance_residual_linf = 0;
  double rotation_force_balance_residual_l2 = 0;
  double rotation_mach_number = 0;
  double rotation_pressure_peak_radius_m = 0;
  double pressure_clipped_fraction = 0;
};

// Validates the inputs, builds the base profiles on the grid `rho` (taken
// over) and returns them with their diagnostics. `tolerance` is the rotation
// threshold and the floor of every diagnostic scale.
FrcResult<FrcEquilibrium> solve_frc_equilibrium(const FrcInputs& in, Profile rho, double tolerance);

// The second stage: diagnostics of profiles built by solve_frc_equilibrium.
// Takes the six profiles over; all have the grid's length n >= 4.
FrcResult<FrcEquilibrium> compute_frc_diagnostics(const FrcInputs& in, Profile rho, Profile psi, Profile b_z,
                                                  Profile j_theta, double tolerance, double residual,
                                                  double delta, Profile p, Profile dbz_dr_analytic);

}  // namespace dd::frc
