// Five-point toroidal Grad-Shafranov stencil with the 1/R term centred.
#include "math/sor.hpp"

#include <cmath>

#include "base/error.hpp"
#include "math/gs_rows.hpp"

namespace dd {

namespace {

// Each of psi, rhs and grid.rr must have shape (nz, nr), or the check fails; the sweeps below
// index all three with the same (i, j) and do no bounds checks of their own.
void check_fits(const Array2& psi, const Array2& rhs, const Grid& grid) {
  check(psi.has_shape(grid.nz, grid.nr), "psi shape must be (nz, nr) of the grid");
  check(rhs.has_shape(grid.nz, grid.nr), "rhs shape must be (nz, nr) of the grid");
  check(grid.rr.has_shape(grid.nz, grid.nr), "grid.rr shape must be (nz, nr)");
}

// Point-by-point sweep for grids whose rr rows differ.
void sweep_colour(Array2& psi, const Array2& rhs, const Grid& grid, double omega, std::size_t colour) {
  const std::size_t nz = grid.nz, nr = grid.nr;
  const double dr = grid.dr, dz = grid.dz;
  const double c_z = 1.0 / (dz * dz);
  const double c_r = 1.0 / (dr * dr);
  // The diagonal weight 2/dr² + 2/dz² comes from the two second differences; omega and 1 - omega
  // blend the new point value with the old one.
  const RbLanes<double> k(RbWeights{c_z, 2.0 / (dr * dr) + 2.0 / (dz * dz), omega, 1.0 - omega});
  for (std::size_t i = 1; i + 1 < nz; ++i) {
    const double* up = psi.row(i - 1);
    double* mid = psi.row(i);
    const double* down = psi.row(i + 1);
    const double* src = rhs.row(i);
    const double* rad = grid.rr.row(i);
    // i + j even for colour 0, odd for colour 1.
    const std::size_t j0 = ((i + colour) % 2 == 0) ? 2 : 1;
    // Only interior points are touched. For example, at i = 1 with colour 0, j0 is 1, so j = 1, 3,
    // … and every i + j is even.
    for (std::size_t j = j0; j + 1 < nr; j += 2) {
      // The centred -(1/R) dpsi/dR term gives the left neighbour the weight c_r + t and the right
      // neighbour c_r - t, with t = 1/(2 R dr).
      const double t = 1.0 / (2.0 * rad[j] * dr);
      mid[j] = rb_point<RbForm::Smoother>(mid[j - 1], mid[j], mid[j + 1], up[j], down[j], src[j], c_r + t, c_r - t, k);
    }
  }
}

}  // namespace

void sor_sweep(Array2& psi, const Array2& rhs, const Grid& grid, double omega, const GsColumns* cols) {
  // The condition is negated so that a NaN omega also fails.
  if (!(std::isfinite(omega) && omega >= 1.0 && omega < 2.0)) {
    internal_failure("omega must be finite and satisfy 1.0 <= omega < 2.0");
  }
  check_fits(psi, rhs, grid);
  // Without at least one interior row and column there is nothing to update.
  if (grid.nz < 3 || grid.nr < 3) return;
  if (cols) {
    const double dr = grid.dr, dz = grid.dz;
    rb_sweep(psi, rhs, *cols, {1.0 / (dz * dz), 2.0 / (dr * dr) + 2.0 / (dz * dz), omega, 1.0 - omega},
             RbForm::Smoother);
  } else {
    sweep_colour(psi, rhs, grid, omega, 0);
    // Colour 1 runs after colour 0 and so reads the colour-0 values updated in this same sweep.
    sweep_colour(psi, rhs, grid, omega, 1);
  }
}

void sor_sweep(Array2& psi, const Array2& rhs, const Grid& grid, double omega) {
  // The column weights are built again on every call; this overload returns the result of the cols
  // overload.
  const std::optional<GsColumns> cols = gs_columns(grid, false);
  sor_sweep(psi, rhs, grid, omega, cols ? &*cols : nullptr);
}

double gs_residual(const Array2& psi, const Array2& rhs, const Grid& grid, const GsColumns* cols) {
  check_fits(psi, rhs, grid);
  double worst = 0.0;
  if (!cols) {
    for_each_interior(psi, grid, [&](std::size_t i, std::size_t j, double lap) {
      const double term = std::fabs(lap - rhs(i, j));
      // A NaN term must be caught here, because term > worst is false for NaN and the NaN would
      // otherwise be dropped; returning false stops the walk early.
      if (std::isnan(term)) {
        worst = term;
        return false;
      }
      if (term > worst) worst = term;
      return true;
    });
    return worst;
  }
  if (grid.nz < 3 || grid.nr < 3) return 0.0;
  return gs_max_residual(psi, rhs, *cols, grid.dz * grid.dz, 2.0 / (grid.dr * grid.dr) + 2.0 / (grid.dz * grid.dz));
}

double gs_residual(const Array2& psi, const Array2& rhs, const Grid& grid) {
  const std::optional<GsColumns> cols = gs_columns(grid, false);
  return gs_residual(psi, rhs, grid, cols ? &*cols : nullptr);
}

}  // namespace dd
