// Pedestal-parameter checks and the fixed errors of the external-profile mode.
#include "core/checks.hpp"

#include <string>

#include "core/numfmt.hpp"

namespace dd {

// Fields are checked in a fixed order, and only the first failure is reported. The label is copied
// into a std::string so it can be passed to fmt.
Status validate_pedestal_params(const PedestalParams& params, std::string_view label_view) {
  const std::string label(label_view);
  // The test is negated so that NaN fails: every comparison with NaN is false, and isfinite
  // rejects ±inf.
  if (!(std::isfinite(params.ped_top) && params.ped_top > 0.0)) {
    return FusionError::config(fmt("{}.ped_top must be finite and > 0, got {}", label, params.ped_top));
  }
  if (!(std::isfinite(params.ped_width) && params.ped_width > 0.0)) {
    return FusionError::config(fmt("{}.ped_width must be finite and > 0, got {}", label, params.ped_width));
  }
  // These two fields only need to be finite, so zero and negative values are accepted.
  if (!std::isfinite(params.ped_height) || !std::isfinite(params.core_alpha)) {
    return FusionError::config(fmt("{}.ped_height/core_alpha must be finite", label));
  }
  return ok_status();
}

FusionError missing_params_p_error() {
  return FusionError::config("external profile mode requires params_p to be set");
}

FusionError missing_params_ff_error() {
  return FusionError::config("external profile mode requires params_ff to be set");
}

}  // namespace dd
