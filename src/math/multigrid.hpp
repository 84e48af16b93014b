// Geometric multigrid V-cycle for D*psi = rhs (see sor.hpp), red-black SOR
// smoothing, full-weighting restriction and bilinear prolongation.
#pragma once
#include <cstdint>
#include <vector>

#include "base/array2.hpp"
#include "base/grid.hpp"

namespace dd {

struct MultigridParams {
  unsigned pre_sweeps = 3;
  unsigned post_sweeps = 3;
  double omega = 1.0;
  unsigned coarse_sweeps = 50;
  unsigned min_size = 5;  // recurse while rows and cols both exceed this
};

struct MultigridResult {
  std::vector<double> residual_history;  // before the first cycle, then after each
  std::uint64_t cycles = 0;
  double residual = 0.0;
  bool converged = false;
};

// V-cycles in place until gs_residual < tol (at least one cycle when
// max_cycles >= 1); a NaN or negative tol never converges. Coarse counts are
// n - n/2 on the same extents; coarse index k pairs with fine index 2k, also
// for even counts. psi and rhs must have shape (nz, nr).
MultigridResult multigrid_solve(Array2& psi, const Array2& rhs, const Grid& grid, const MultigridParams& params,
                                std::uint64_t max_cycles, double tol);

// The V-cycle's transfers between a fine field and its coarse shape (n - n/2
// in each axis; coarse index k pairs with fine index 2k).
// rc := r injected on rc's boundary and fully weighted inside.
void restrict_full_weighting(const Array2& r, Array2& rc);
// psi's interior += the bilinear interpolation of ec.
void prolong_and_correct(const Array2& ec, Array2& psi);

}  // namespace dd
