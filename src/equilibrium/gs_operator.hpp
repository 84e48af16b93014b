// Picard-step operators of the equilibrium solve on [nz, nr] fields:
// Jacobi warm start, the kernel's red-black SOR sweep of D*psi = rhs, the
// two-sided gradient and the poloidal field B_R = -(1/R) dpsi/dZ, B_Z = (1/R) dpsi/dR.
#pragma once
#include <utility>

#include "base/array2.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"
#include "math/gs_stencil.hpp"

namespace dd {

// Copy of psi whose interior is the plain-Laplacian Jacobi update
// (N + S + W + E - h^2 rhs) / 4 from the old values; unchanged below 3 rows or
// columns. rhs must be at least as large as psi.
Array2 jacobi_sweep(const Array2& psi, const Array2& rhs, double h);

// The same written into out, which must have psi's shape (and is not psi).
void jacobi_sweep_into(Array2& out, const Array2& psi, const Array2& rhs, double h);

// Red-black SOR of D*psi = rhs in place, sized from psi, radius floored at
// 1e-10 (NaN radius counts as 1e-10). omega is not checked here. rhs and
// grid.rr must have psi's shape.
void kernel_sor_sweep(Array2& psi, const Array2& rhs, const Grid& grid, double omega);

// The same with the grid's floored column weights, gs_columns(grid, true),
// built once by a caller that sweeps many times; nullptr (a mesh whose rows
// differ) takes the point-by-point path.
void kernel_sor_sweep(Array2& psi, const Array2& rhs, const Grid& grid, double omega, const GsColumns* cols);

// (d/d row index with spacing h_row, d/d column index with spacing h_col):
// one-sided at the edges, centred inside. Both dimensions must be >= 2.
// gradient_2d(psi, dr, dz) gives (dpsi/dZ, dpsi/dR).
std::pair<Array2, Array2> gradient_2d(const Array2& field, double h_col, double h_row);

// (B_R, B_Z) after the solve; Config errors name the first failing point.
Result<std::pair<Array2, Array2>> compute_b_field(const Array2& psi, const Grid& grid);

}  // namespace dd
