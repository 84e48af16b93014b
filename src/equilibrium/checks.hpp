// Input checks of the equilibrium inputs shared with other models: grid
// consistency, pedestal parameters, and the errors of the external-profile mode.
#pragma once
#include <string_view>

#include "base/error.hpp"
#include "base/finite.hpp"
#include "base/grid.hpp"
#include "equilibrium/pedestal.hpp"

namespace dd {

// Metadata, shape, finiteness and spacing of a grid; every message starts with
// the label. Failures are PhysicsViolation.
Status validate_grid(const Grid& grid, std::string_view label);

// ped_top and ped_width finite and > 0, ped_height and core_alpha finite.
// Failures are Config errors naming "{label}.{field}".
Status validate_pedestal_params(const PedestalParams& params, std::string_view label);

FusionError missing_params_p_error();
FusionError missing_params_ff_error();

}  // namespace dd
