// Rigid-rotor FRC equilibria: the two solver entries and the acceptance status.
#include <cmath>
#include <optional>
#include <utility>

#include "physics/frc_equilibrium.hpp"
#include "physics/frc_references.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
namespace frc = dd::frc;

// Moves the grid values into the solver and, on success, moves each result vector into a new
// array, so no equilibrium vector is copied.
Fallible<Dict> solve_to_dict(frc::FrcInputs in, ArrayCopy1 rho, double tolerance) {
  auto solved = frc::solve_frc_equilibrium(in, std::move(rho.values), tolerance);
  // A failed solve becomes a ValueError carrying the solver's own message; no dictionary is built.
  if (!solved.ok()) return value_error(solved.error().message);
  // A reference into the result, not a copy, so the moves below take the solver's buffers; e's
  // vectors are left empty afterwards and must not be read again.
  frc::FrcEquilibrium& e = solved.value();
  Dict d;
  d.set("rho", array1(std::move(e.rho)))
      .set("psi", array1(std::move(e.psi)))
      .set("psi_normalized", array1(std::move(e.psi_normalized)))
      .set("B_z", array1(std::move(e.B_z)))
      .set("B_theta", array1(std::move(e.B_theta)))
      .set("J_theta", array1(std::move(e.J_theta)))
      .set("p", array1(std::move(e.p)))
      .set("density_m3", array1(std::move(e.density_m3)))
      .set("beta", array1(std::move(e.beta)))
      .set("R_null", e.R_null)
      .set("target_separatrix_radius_m", e.target_separatrix_radius_m)
      .set("separatrix_radius_error_m", e.separatrix_radius_error_m);
  set_separatrix_index(d, e.separatrix_index);
  d.set("field_reversal_passed", e.field_reversal_passed)
      .set("s_parameter", e.s_parameter)
      .set("energy_J", e.energy_J)
      .set("converged", e.converged)
      .set("residual", e.residual)
      .set("delta", e.delta)
      .set("psi_axis_Wb", e.psi_axis_Wb)
      .set("psi_separatrix_Wb", e.psi_separatrix_Wb)
      .set("psi_normalized_axis_error", e.psi_normalized_axis_error)
      .set("psi_normalized_separatrix", e.psi_normalized_separatrix)
      .set("psi_normalized_separatrix_error", e.psi_normalized_separatrix_error)
      .set("psi_normalized_residual_linf", e.psi_normalized_residual_linf)
      .set("psi_normalized_monotonic_passed", e.psi_normalized_monotonic_passed)
      .set("psi_normalized_bounds_passed", e.psi_normalized_bounds_passed)
      .set("pressure_balance_ratio", e.pressure_balance_ratio)
      .set("pressure_balance_residual", array1(std::move(e.pressure_balance_residual)))
      .set("pressure_balance_residual_linf", e.pressure_balance_residual_linf)
      .set("pressure_balance_residual_l2", e.pressure_balance_residual_l2)
      .set("pressure_gradient_analytic_Pa_m", array1(std::move(e.pressure_gradient_analytic_Pa_m)))
      .set("pressure_gradient_residual", array1(std::move(e.pressure_gradient_residual)))
      .set("pressure_gradient_residual_linf", e.pressure_gradient_residual_linf)
      .set("pressure_gradient_residual_l2", e.pressure_gradient_residual_l2)
      .set("peak_pressure_pa", e.peak_pressure_pa)
      .set("density_peak_m3", e.density_peak_m3)
      .set("input_density_m3", e.input_density_m3)
      .set("central_density_residual_m3", e.central_density_residual_m3)
      .set("central_density_relative_error", e.central_density_relative_error)
      .set("beta_peak", e.beta_peak)
      .set("beta_separatrix_average", e.beta_separatrix_average)
      .set("particle_line_density_m1", e.particle_line_density_m1)
      .set("separatrix_pressure_energy_J_m", e.separatrix_pressure_energy_J_m)
      .set("separatrix_magnetic_deficit_energy_J_m", e.separatrix_magnetic_deficit_energy_J_m)
      .set("separatrix_energy_closure_relative_error", e.separatrix_energy_closure_relative_error)
      .set("input_thermal_pressure_pa", e.input_thermal_pressure_pa)
      .set("thermal_pressure_ratio", e.thermal_pressure_ratio)
      .set("flux_derivative_residual", array1(std::move(e.flux_derivative_residual)))
      .set("flux_derivative_residual_linf", e.flux_derivative_residual_linf)
      .set("flux_derivative_residual_l2", e.flux_derivative_residual_l2)
      .set("ampere_residual", array1(std::move(e.ampere_residual)))
      .set("ampere_residual_linf", e.ampere_residual_linf)
      .set("ampere_residual_l2", e.ampere_residual_l2)
      .set("peak_j_theta_A_m2", e.peak_j_theta_A_m2)
      .set("separatrix_bz_gradient_T_m", e.separatrix_bz_gradient_T_m)
      .set("separatrix_expected_bz_gradient_T_m", e.separatrix_expected_bz_gradient_T_m)
      .set("separatrix_gradient_relative_error", e.separatrix_gradient_relative_error)
      .set("separatrix_current_density_A_m2", e.separatrix_current_density_A_m2)
      .set("separatrix_expected_current_density_A_m2", e.separatrix_expected_current_density_A_m2)
      .set("separatrix_current_density_relative_error", e.separatrix_current_density_relative_error)
      .set("sheet_current_integral_A_m", e.sheet_current_integral_A_m)
      .set("expected_sheet_current_integral_A_m", e.expected_sheet_current_integral_A_m)
      .set("sheet_current_integral_relative_error", e.sheet_current_integral_relative_error)
      .set("force_balance_residual", array1(std::move(e.force_balance_residual)))
      .set("force_balance_residual_linf", e.force_balance_residual_linf)
      .set("force_balance_residual_l2", e.force_balance_residual_l2)
      .set("model", e.model)
      .set("theta_dot", e.theta_dot)
      .set("rotation_reference", e.rotation_reference)
      .set("centrifugal_source_Pa_m", array1(std::move(e.centrifugal_source_Pa_m)))
      .set("rotation_force_balance_residual", array1(std::move(e.rotation_force_balance_residual)))
      .set("rotation_force_balance_residual_linf", e.rotation_force_balance_residual_linf)
      .set("rotation_force_balance_residual_l2", e.rotation_force_balance_residual_l2)
      .set("rotation_mach_number", e.rotation_mach_number)
      .set("rotation_pressure_peak_radius_m", e.rotation_pressure_peak_radius_m)
      .set("pressure_clipped_fraction", e.pressure_clipped_fraction);
  // Returned as the successful value of the Fallible.
  return d;
}

frc::FrcInputs inputs(double n0, double t_i_ev, double t_e_ev, double theta_dot, double r_s, double b_ext,
                      std::optional<double> delta) {
  return frc::FrcInputs{n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta.value_or(0.0), delta.has_value()};
}

// Shares solve_to_dict with the rotating entry but takes rho first and delta before tolerance, and
// has no check on theta_dot.
const Function py_solve_frc_equilibrium{
    "py_solve_frc_equilibrium",
    "py_solve_frc_equilibrium(rho, n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta=None, tolerance=1.0e-10)",
    "",
    {"rho", "n0", "t_i_ev", "t_e_ev", "theta_dot", "r_s", "b_ext", {"delta", none}, {"tolerance", 1.0e-10}},
    [](ArrayCopy1 rho, double n0, double t_i_ev, double t_e_ev, double theta_dot, double r_s, double b_ext,
       std::optional<double> delta, double tolerance) {
      // The grid is moved, not copied, into the helper.
      return solve_to_dict(inputs(n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta), std::move(rho), tolerance);
    },
    Exc::Value};

// Same solver path, but rho_grid comes seventh, tolerance comes before delta, and theta_dot must
// exceed the tolerance in magnitude.
const Function solve_rotating_frc_equilibrium_native{
    "solve_rotating_frc_equilibrium_native",
    "solve_rotating_frc_equilibrium_native(n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, rho_grid, tolerance=1e-10, "
    "delta=None)",
    "",
    {"n0", "t_i_ev", "t_e_ev", "theta_dot", "r_s", "b_ext", "rho_grid", {"tolerance", 1e-10}, {"delta", none}},
    [](double n0, double t_i_ev, double t_e_ev, double theta_dot, double r_s, double b_ext, ArrayCopy1 rho_grid,
       double tolerance, std::optional<double> delta) -> Fallible<Dict> {
      // False for NaN on either side: the solver's own checks report those.
      if (tolerance >= std::fabs(theta_dot)) {
        // With tolerance 1e-10, theta_dot = 0 and theta_dot = 1e-12 are both rejected, while
        // theta_dot = -5.0 passes.
        return value_error("solve_rotating_frc_equilibrium requires nonzero theta_dot");
      }
      // Past the check, the call is the same as in py_solve_frc_equilibrium.
      return solve_to_dict(inputs(n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta), std::move(rho_grid),
                           tolerance);
    },
    Exc::Value};

// Takes no arguments and runs no solver; it builds a fixed dictionary from the library's
// constants.
const Function py_rotating_frc_bvp_acceptance_status{
    "py_rotating_frc_bvp_acceptance_status",
    "py_rotating_frc_bvp_acceptance_status()",
    "Python-accessible Steinhauer no-rotation FRC analytical solver.",
    {},
    [] {
      Dict d;
      // The two true flags and the false parity flag are literals here, not results computed by a
      // solver.
      d.set("status", frc::kAcceptanceStatus)
          .set("accepted_contract", frc::kModelNoRotation)
          .set("rotating_bvp_implemented", true)
          .set("rotating_closure_reference", frc::kClosureReference)
          .set("solver_action", frc::kSolverAction)
          .set("required_reference", frc::kRequiredReference)
          .set("reduces_to_no_rotation_contract", true)
          .set("steinhauer_figure3_parity_claimed", false);
      // Adds its entries between the fixed keys above and claim_boundary.
      set_non_closing_references(d);
      d.set("claim_boundary", frc::kClaimBoundary);
      return d;
    },
    Exc::Value};

}  // namespace
