// Standalone multigrid solve of the toroidal Grad-Shafranov operator.
#include <cstdint>
#include <tuple>

#include "base/grid.hpp"
#include "base/numfmt.hpp"
#include "math/multigrid.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;

// The solver indexes both arrays by the grid's counts: anything but (nz, nr)
// would read only part of a larger array or run off a smaller one.
std::optional<Raise> check_grid_shape(const char* name, const ArrayView2& a, std::uint64_t nr, std::uint64_t nz) {
  // Example: with nr = 65 and nz = 129, only an array of 129 rows by 65 columns passes; a (65,
  // 129) array is refused.
  if (a.rows() == nz && a.cols() == nr) return std::nullopt;
  // The message names the offending argument, so a caller can tell whether source or psi_bc has
  // the wrong shape.
  return value_error(dd::fmt("multigrid_vcycle: {} must have shape (nz, nr) = ({}, {}), got ({}, {})", name, nz, nr,
                             a.rows(), a.cols()));
}

const Function multigrid_vcycle{
    "multigrid_vcycle",
    "multigrid_vcycle(source, psi_bc, r_min, r_max, z_min, z_max, nr, nz, tol=1e-6, max_cycles=500)",
    "Standalone geometric multigrid solve of the Grad-Shafranov GS* operator.\n"
    "\n"
    "Relaxes `L*[psi] = source` on an `nr x nz` R-Z grid starting from the\n"
    "boundary-valued `psi_bc`, returning `(psi, residual, n_cycles, converged)`.\n"
    "`residual` is the final L-infinity residual. Algorithm-parity with the NumPy\n"
    "tier (`davure_dizize.core.multigrid_solve.multigrid_solve`): both relax the\n"
    "identical toroidal GS* operator to the same fixed point within tolerance.",
    {"source", "psi_bc", "r_min", "r_max", "z_min", "z_max", "nr", "nz", {"tol", 1e-6}, {"max_cycles", 500}},
    [](const ArrayView2& source, const ArrayView2& psi_bc, double r_min, double r_max, double z_min, double z_max,
       std::uint64_t nr, std::uint64_t nz, double tol,
       std::uint64_t max_cycles) -> Fallible<std::tuple<NdArray, double, std::uint64_t, bool>> {
      // Both shapes are checked before the nr, nz > 0 test, so a (nz, 0) array passes here and is
      // then refused by dd::check instead.
      if (auto bad = check_grid_shape("source", source, nr, nz)) return *bad;
      if (auto bad = check_grid_shape("psi_bc", psi_bc, nr, nz)) return *bad;
      dd::check(nr > 0 && nz > 0, "multigrid_vcycle needs nr > 0 and nz > 0");

      // The grid spacing comes from the counts and the R and Z bounds.
      const dd::Grid grid = dd::make_grid(nr, nz, r_min, r_max, z_min, z_max);
      dd::Array2 psi(nz, nr), rhs(nz, nr);
      // psi starts as a copy of psi_bc and the solver updates it in place, so the caller's psi_bc
      // array is never written.
      psi.data = psi_bc.to_vector();
      rhs.data = source.to_vector();
      // Default MultigridParams are used; only max_cycles and tol come from the caller. The
      // returned result carries the final residual, the cycle count and the convergence flag.
      const dd::MultigridResult result = dd::multigrid_solve(psi, rhs, grid, dd::MultigridParams{}, max_cycles, tol);
      // The relaxed psi is moved into an (nz, nr) array, the same layout as the inputs.
      return std::tuple{array2(std::move(psi.data), nz, nr), result.residual, result.cycles, result.converged};
    },
    Exc::Value};

}  // namespace
