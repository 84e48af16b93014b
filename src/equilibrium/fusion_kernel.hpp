// Free-boundary Grad-Shafranov equilibrium on an R-Z grid,
//   D*psi = d2psi/dR2 - (1/R) dpsi/dR + d2psi/dZ2 = -mu0 R j_phi,
// solved by Picard iteration: locate axis and X-point, rebuild j_phi from the
// normalised flux, relax psi by one SOR sweep or one multigrid V-cycle with
// the coils' vacuum flux as Dirichlet boundary, under-relax, repeat.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/array2.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"
#include "equilibrium/pedestal.hpp"
#include "equilibrium/power_balance.hpp"
#include "equilibrium/reactor_config.hpp"

namespace dd {

struct FusionKernel {
  std::optional<std::pair<double, double>> magnetic_axis;  // (R, Z) [m]
  std::optional<std::pair<double, double>> x_point;        // (R, Z) [m]
  Array2 psi;                                              // [nz, nr], Wb/rad
  Array2 j_phi;                                            // [nz, nr], A/m^2
  std::optional<Array2> b_r;                               // [nz, nr], T
  std::optional<Array2> b_z;                               // [nz, nr], T
  double psi_axis = 0.0;
  double psi_boundary = 0.0;
  std::optional<PedestalParams> params_p;
  std::optional<PedestalParams> params_ff;
  ReactorConfig config;
  Grid grid;
  std::optional<Array2> particle_j_phi;  // [nz, nr]
  double particle_coupling = 0.0;
  bool external_profile_mode = false;
  bool use_multigrid = false;
};

struct EquilibriumResult {
  bool converged = false;
  std::uint64_t iterations = 0;
  double residual = 0.0;
  double axis_r = 0.0;
  double axis_z = 0.0;
  double x_point_r = 0.0;
  double x_point_z = 0.0;
  double psi_axis = 0.0;
  double psi_boundary = 0.0;
  double solve_time_ms = 0.0;
};

// Kernel for a configuration: grid from grid_resolution [nr, nz] and the
// dimensions, zero psi and j_phi. No configuration value is checked. Throws
// std::bad_alloc when the grid cannot fit in this machine's memory.
FusionKernel make_fusion_kernel(ReactorConfig config);

// Reads the configuration file and builds the kernel; the reader's errors.
Result<FusionKernel> load_fusion_kernel(std::string_view config_path);

// Validates the configuration, restarts from the vacuum flux and a Gaussian
// seed current and runs the Picard loop; writes the final state into the
// kernel. On failure the kernel holds what the failing stage left.
Result<EquilibriumResult> solve_equilibrium(FusionKernel& kernel);

// Power balance of the last solved equilibrium (Config errors before a solve).
Result<ThermodynamicsResult> calculate_thermodynamics(const FusionKernel& kernel, double p_aux_mw);

// "sor"/"picard_sor" -> false, "mg"/"multigrid"/"picard_multigrid" -> true,
// compared after folding ASCII letters to lower case; anything else -> none.
std::optional<bool> parse_solver_method(std::string_view method);

// The ValueError text for a method parse_solver_method refused.
std::string unknown_solver_method_message(std::string_view method);

// What the Picard relaxation pass learns about the psi it writes: the first
// maximum in row-major order (NaN never wins) and whether it is finite; and
// about the trial it read: whether that was finite, and the summed change.
struct PicardRelaxation {
  double change = 0.0;
  bool trial_finite = true;
  bool psi_finite = true;
  double maxval = -INFINITY;
  std::size_t ai = 0, aj = 0;
};

// trial := a trial + (1 - a) psi in row-major order, summing |trial - psi|
// (old psi) in that order on the way. trial and psi must have one shape.
PicardRelaxation relax_picard(Array2& trial, const Array2& psi, double a);

inline const char* solver_method_name(const FusionKernel& kernel) {
  return kernel.use_multigrid ? "multigrid" : "sor";
}

}  // namespace dd
