// Forward model of the pedestal-profile fit and its Jacobians.
//
// f(psi; P) = 0.5 H (1 + tanh((T - psi) / max(|w|, 1e-8)))
//           + alpha max(1 - (psi / max(|T|, 1e-8))^2, 0)
// and the model value at a probe is f(psi; p) + f(psi; ff). The parameter
// vector theta is (p.H, p.T, p.w, p.alpha, ff.H, ff.T, ff.w, ff.alpha).
#pragma once
#include <array>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "equilibrium/pedestal.hpp"

namespace dd {

using ParamVector = std::array<double, 8>;
using JacobianRows = std::vector<ParamVector>;

// Every probe finite and in [0, 1] (-0.0 included).
Status check_probe_psi(std::span<const double> probes);

Result<std::vector<double>> forward_model_response(std::span<const double> probes, const PedestalParams& p,
                                                   const PedestalParams& ff);

Result<JacobianRows> analytical_jacobian(const PedestalParams& p, const PedestalParams& ff,
                                         std::span<const double> probes);

Result<JacobianRows> finite_difference_jacobian(const PedestalParams& p, const PedestalParams& ff,
                                                std::span<const double> probes, double step);

// Four values in the order [ped_height, ped_top, ped_width, core_alpha].
PedestalParams profile_from_values(std::span<const double, 4> v);

ParamVector to_param_vector(const PedestalParams& p, const PedestalParams& ff);
void from_param_vector(const ParamVector& theta, PedestalParams& p, PedestalParams& ff);

}  // namespace dd
