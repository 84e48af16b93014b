// The five-point toroidal Grad-Shafranov operator shared by the residual and
// the multigrid transfer:
//   D*psi ~ (1/dR^2 + t) psi[i][j-1] + (1/dR^2 - t) psi[i][j+1]
//           + (psi[i-1][j] + psi[i+1][j]) / dZ^2 - (2/dR^2 + 2/dZ^2) psi[i][j],
// t = 1 / (2 R dR), R unfloored. One definition keeps the two bit-identical.
#pragma once
#include <cstddef>

#include "base/grid.hpp"

namespace dd {

struct GsStencil {
  double dr, c_r, dz2, diag;

  explicit GsStencil(const Grid& g)
      : dr(g.dr), c_r(1.0 / (g.dr * g.dr)), dz2(g.dz * g.dz), diag(2.0 / (g.dr * g.dr) + 2.0 / (g.dz * g.dz)) {}

  // D*psi at column j of row `mid`, between rows `up` and `down`, radius r.
  double apply(const double* up, const double* mid, const double* down, double r, std::size_t j) const {
    const double t = 1.0 / (2.0 * r * dr);
    return (c_r + t) * mid[j - 1] + (c_r - t) * mid[j + 1] + (up[j] + down[j]) / dz2 - diag * mid[j];
  }
};

// Calls f(i, j, D*psi at (i, j)) at the interior points of psi [nz, nr] in
// row-major order until f returns false; nothing when nz or nr is below 3.
template <class F>
void for_each_interior(const Array2& psi, const Grid& grid, F&& f) {
  const std::size_t nz = grid.nz, nr = grid.nr;
  if (nz < 3 || nr < 3) return;
  const GsStencil op(grid);
  for (std::size_t i = 1; i + 1 < nz; ++i) {
    const double* up = psi.row(i - 1);
    const double* mid = psi.row(i);
    const double* down = psi.row(i + 1);
    const double* rad = grid.rr.row(i);
    for (std::size_t j = 1; j + 1 < nr; ++j) {
      if (!f(i, j, op.apply(up, mid, down, rad[j], j))) return;
    }
  }
}

}  // namespace dd
