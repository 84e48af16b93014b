// The five-point toroidal Grad-Shafranov operator shared by the residual and
// the multigrid transfer:
//   D*psi ~ (1/dR^2 + t) psi[i][j-1] + (1/dR^2 - t) psi[i][j+1]
//           + (psi[i-1][j] + psi[i+1][j]) / dZ^2 - (2/dR^2 + 2/dZ^2) psi[i][j],
// t = 1 / (2 R dR), R unfloored. One definition keeps the two bit-identical.
#pragma once
#include <cstddef>

#include "core/grid.hpp"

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

}  // namespace dd
