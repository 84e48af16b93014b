// Red-black SOR sweep and residual of the toroidal Grad-Shafranov operator
//   D*psi = d2psi/dR2 - (1/R) dpsi/dR + d2psi/dZ2 = rhs
// on the five-point stencil. Arrays are [nz, nr]; boundary rows and columns of
// psi are Dirichlet values and are never changed.
#pragma once
#include "base/array2.hpp"
#include "base/grid.hpp"
#include "math/gs_stencil.hpp"

namespace dd {

// One red-black sweep in place (points with i + j even first). omega must be
// finite in [1, 2), else internal failure. R is not floored. Nothing happens
// when nz or nr is below 3. psi and rhs must have shape (nz, nr).
void sor_sweep(Array2& psi, const Array2& rhs, const Grid& grid, double omega);

// Max |D*psi - rhs| over the interior; 0.0 when nz or nr is below 3. A NaN
// anywhere in the interior gives NaN, so a poisoned field never looks converged.
double gs_residual(const Array2& psi, const Array2& rhs, const Grid& grid);

// The same two with the grid's column weights, gs_columns(grid, false), built
// once by a caller that sweeps the same grid many times; cols == nullptr
// (a grid whose rr rows differ) takes the point-by-point path.
void sor_sweep(Array2& psi, const Array2& rhs, const Grid& grid, double omega, const GsColumns* cols);
double gs_residual(const Array2& psi, const Array2& rhs, const Grid& grid, const GsColumns* cols);

}  // namespace dd
