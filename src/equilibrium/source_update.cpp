// Linear-in-flux current source with renormalisation to the target current.
#include "equilibrium/source_update.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/finite.hpp"
#include "base/numfmt.hpp"

namespace dd {

Status validate_source_inputs(const Array2& psi, const Grid& grid, double psi_axis, double psi_boundary,
                              double mu0, double i_target) {
  const std::uint64_t nz = grid.nz, nr = grid.nr;
  if (nz == 0 || nr == 0) return FusionError::config("source update grid requires nz,nr >= 1");
  if (!std::isfinite(grid.dr) || !std::isfinite(grid.dz) || std::fabs(grid.dr) <= DBL_EPSILON ||
      std::fabs(grid.dz) <= DBL_EPSILON) {
    return FusionError::config(
        fmt("source update requires finite non-zero grid spacing, got dr={} dz={}", grid.dr, grid.dz));
  }
  if (!psi.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("source update psi shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, psi.rows, psi.cols));
  }
  if (!grid.rr.has_shape(nz, nr)) {
    return FusionError::config(fmt("source update grid.rr shape mismatch: expected ({}, {}), got ({}, {})", nz, nr,
                                   grid.rr.rows, grid.rr.cols));
  }
  if (any_non_finite_2d(psi) || any_non_finite_2d(grid.rr)) {
    return FusionError::config("source update inputs must be finite");
  }
  if (!std::isfinite(psi_axis) || !std::isfinite(psi_boundary)) {
    return FusionError::config("source update psi_axis/psi_boundary must be finite");
  }
  if (!std::isfinite(mu0) || mu0 <= 0.0) {
    return FusionError::config(fmt("source update requires finite mu0 > 0, got {}", mu0));
  }
  if (!std::isfinite(i_target)) return FusionError::config("source update target current must be finite");
  const double d = psi_boundary - psi_axis;
  if (!std::isfinite(d) || std::fabs(d) < 1e-9) {
    return FusionError::config(
        fmt("source update flux denominator must satisfy |psi_boundary-psi_axis| >= {}, got {}", 1e-9, d));
  }
  return ok_status();
}

Result<Array2> update_source(const Array2& psi, const Grid& grid, double psi_axis, double psi_boundary, double mu0,
                             double i_target) {
  if (auto st = validate_source_inputs(psi, grid, psi_axis, psi_boundary, mu0, i_target); !st.ok()) {
    return std::move(st).error();
  }
  const std::size_t nz = grid.nz, nr = grid.nr;
  const double denom = psi_boundary - psi_axis;
  Array2 out(nz, nr);
  for (std::size_t i = 0; i < nz; ++i) {
    for (std::size_t j = 0; j < nr; ++j) {
      const double psi_n = (psi(i, j) - psi_axis) / denom;
      if (!std::isfinite(psi_n)) {
        return FusionError::config(fmt("source update produced non-finite psi_norm at ({}, {})", i, j));
      }
      if (!(psi_n >= 0.0 && psi_n < 1.0)) continue;
      const double r = grid.rr(i, j);
      if (r <= 0.0) {
        return FusionError::config(fmt("source update requires R > 0 inside plasma at ({}, {}), got {}", i, j, r));
      }
      const double p = (1.0 - psi_n) * r;
      const double f = (1.0 - psi_n) / (r * mu0);
      if (!std::isfinite(p) || !std::isfinite(f)) {
        return FusionError::config(fmt("source update produced non-finite current components at ({}, {})", i, j));
      }
      out(i, j) = 0.5 * p + 0.5 * f;
    }
  }

  double sum = 0.0;
  for (double v : out.data) sum += v;
  const double current = sum * grid.dr * grid.dz;
  if (!std::isfinite(current)) return FusionError::config("source update current integral became non-finite");
  if (std::fabs(current) > 1e-9) {
    const double scale = i_target / current;
    if (!std::isfinite(scale)) return FusionError::config("source update renormalization scale became non-finite");
    for (double& v : out.data) v *= scale;
  } else {
    std::fill(out.data.begin(), out.data.end(), 0.0);
  }
  if (any_non_finite_2d(out)) return FusionError::config("source update output contains non-finite values");
  return out;
}

}  // namespace dd
