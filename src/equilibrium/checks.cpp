// Grid and pedestal-parameter checks and the fixed errors of the external-profile mode.
#include "equilibrium/checks.hpp"

#include <cmath>
#include <string>

#include "base/numfmt.hpp"

namespace dd {

// Checks run from cheap metadata to full scans, and the first failure decides the message. Every
// failure is a PhysicsViolation that starts with the label.
Status validate_grid(const Grid& grid, std::string_view label_view) {
  const std::string label(label_view);
  // Zero counts are reported before any length comparison, so an empty grid gets its own message.
  if (grid.nr == 0 || grid.nz == 0) {
    return FusionError::physics(fmt("{} requires non-empty grid dimensions", label));
  }
  // The axis vectors must hold exactly nr R values and nz Z values.
  if (grid.r.size() != grid.nr || grid.z.size() != grid.nz) {
    return FusionError::physics(fmt("{} grid axis length mismatch: r_len={}, nr={}, z_len={}, nz={}", label,
                                    grid.r.size(), grid.nr, grid.z.size(), grid.nz));
  }
  // Both meshes must be nz rows by nr columns, with Z as the row index.
  if (!grid.rr.has_shape(grid.nz, grid.nr) || !grid.zz.has_shape(grid.nz, grid.nr)) {
    return FusionError::physics(fmt("{} grid mesh shape mismatch: rr={}, zz={}, expected=({}, {})", label,
                                    fmt_shape(grid.rr.rows, grid.rr.cols),
                                    fmt_shape(grid.zz.rows, grid.zz.cols), grid.nz, grid.nr));
  }
  if (any_non_finite_2d(grid.rr) || any_non_finite_2d(grid.zz)) {
    return FusionError::physics(fmt("{} grid mesh coordinates must be finite", label));
  }
  // Only zero and non-finite spacing is rejected here, so a negative dr or dz, such as −0.1,
  // passes.
  if (!std::isfinite(grid.dr) || grid.dr == 0.0 || !std::isfinite(grid.dz) || grid.dz == 0.0) {
    return FusionError::physics(
        fmt("{} grid spacing must be finite and non-zero, got dr={}, dz={}", label, grid.dr, grid.dz));
  }
  // The axes are scanned last, after the meshes and spacing have passed.
  if (any_non_finite_1d(grid.r) || any_non_finite_1d(grid.z)) {
    return FusionError::physics(fmt("{} grid axes must be finite", label));
  }
  return ok_status();
}

// Same rules as the core copy: the first of ped_top, ped_width, then ped_height/core_alpha that
// fails is reported as a Config error.
Status validate_pedestal_params(const PedestalParams& params, std::string_view label_view) {
  const std::string label(label_view);
  // Written as a negated conjunction so that NaN, for which every comparison is false, is rejected
  // along with infinities.
  if (!(std::isfinite(params.ped_top) && params.ped_top > 0.0)) {
    return FusionError::config(fmt("{}.ped_top must be finite and > 0, got {}", label, params.ped_top));
  }
  if (!(std::isfinite(params.ped_width) && params.ped_width > 0.0)) {
    return FusionError::config(fmt("{}.ped_width must be finite and > 0, got {}", label, params.ped_width));
  }
  // No sign is imposed on ped_height or core_alpha, only finiteness.
  if (!std::isfinite(params.ped_height) || !std::isfinite(params.core_alpha)) {
    return FusionError::config(fmt("{}.ped_height/core_alpha must be finite", label));
  }
  return ok_status();
}

// Fixed Config errors for external-profile mode when one of its two parameter sets is absent.
FusionError missing_params_p_error() {
  return FusionError::config("external profile mode requires params_p to be set");
}

FusionError missing_params_ff_error() {
  return FusionError::config("external profile mode requires params_ff to be set");
}

}  // namespace dd
