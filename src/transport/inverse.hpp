// Fit of two pedestal profiles (p and ff) to probe values by a damped
// Gauss-Newton (Levenberg-Marquardt) iteration with halving trials.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "equilibrium/pedestal.hpp"
#include "transport/jacobian.hpp"

namespace dd {

struct InverseResult {
  std::vector<double> params_p;   // [ped_height, ped_top, ped_width, core_alpha]
  std::vector<double> params_ff;
  bool converged = false;
  std::uint64_t iterations = 0;
  double residual = 0.0;
};

enum class JacobianMode { Analytical, FiniteDifference };

// ASCII-lower-cased match of "analytical", "fd", "finite_difference",
// "finite-difference"; empty for anything else.
std::optional<JacobianMode> parse_jacobian_mode(const std::string& text);
std::string unknown_jacobian_mode_message(const std::string& text);

// None -> the solver's start (1.0, 0.9, 0.08, 0.2); four values
// [height, top, width, alpha]; any other length -> the message (empty on success).
std::optional<PedestalParams> parse_profile_params(const std::optional<std::vector<double>>& values,
                                                   std::string& error);

Result<InverseResult> reconstruct_pedestal(std::span<const double> probes, std::span<const double> measurements,
                                           JacobianMode mode, const PedestalParams& initial_p,
                                           const PedestalParams& initial_ff);

}  // namespace dd
