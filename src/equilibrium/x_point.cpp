// X-point as the minimum of the flux-gradient magnitude below mid-plane/2.
#include "equilibrium/x_point.hpp"

#include <cfloat>
#include <cmath>

#include "base/finite.hpp"
#include "base/numfmt.hpp"
#include "equilibrium/gs_operator.hpp"

namespace dd {

Result<XPoint> find_x_point(const Array2& psi, const Grid& grid, double z_min) {
  if (!std::isfinite(z_min)) return FusionError::config(fmt("x-point z_min must be finite, got {}", z_min));
  const std::uint64_t nz = grid.nz, nr = grid.nr;
  if (nz < 2 || nr < 2) {
    return FusionError::config(fmt("x-point grid requires nz,nr >= 2, got nz={} nr={}", nz, nr));
  }
  if (!psi.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("x-point psi shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, psi.rows, psi.cols));
  }
  if (any_non_finite_2d(psi)) return FusionError::config("x-point psi contains non-finite values");
  check(grid.z.size() == nz && grid.r.size() == nr && grid.zz.has_shape(nz, nr),
        "x-point grid axes and meshes must match nz, nr");
  if (any_non_finite_1d(grid.z) || any_non_finite_1d(grid.r)) {
    return FusionError::config("x-point grid axes must be finite");
  }

  auto [g_z, g_r] = gradient_2d(psi, grid.dr, grid.dz);
  const double z_cut = 0.5 * z_min;
  double best = DBL_MAX;
  bool found = false;
  std::size_t bi = 0, bj = 0;
  for (std::size_t i = 0; i < nz; ++i) {
    for (std::size_t j = 0; j < nr; ++j) {
      if (!(grid.zz(i, j) < z_cut)) continue;
      found = true;
      const double s = g_z(i, j) * g_z(i, j) + g_r(i, j) * g_r(i, j);
      if (!std::isfinite(s)) {
        return FusionError::config(fmt("x-point gradient magnitude became invalid at ({}, {})", i, j));
      }
      const double g = std::sqrt(s);
      if (g < best) {
        best = g;
        bi = i;
        bj = j;
      }
    }
  }
  if (!found) return FusionError::config("x-point search region is empty for provided z_min threshold");
  const XPoint x{grid.r[bj], grid.z[bi], psi(bi, bj)};
  if (!std::isfinite(x.r) || !std::isfinite(x.z) || !std::isfinite(x.psi)) {
    return FusionError::config("x-point output contains non-finite values");
  }
  return x;
}

}  // namespace dd
