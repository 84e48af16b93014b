// The five-point toroidal Grad-Shafranov operator shared by the residual and
// the multigrid transfer:
//   D*psi ~ (1/dR^2 + t) psi[i][j-1] + (1/dR^2 - t) psi[i][j+1]
//           + (psi[i-1][j] + psi[i+1][j]) / dZ^2 - (2/dR^2 + 2/dZ^2) psi[i][j],
// t = 1 / (2 R dR), R unfloored. One definition keeps the two bit-identical.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "base/grid.hpp"
#include "base/lanes.hpp"

namespace dd {

// The operator from the five values and the west and east weights, for one
// point (V = double) or several side by side.
template <class V>
DD_LANES_INLINE V gs_point(V W, V C, V E, V N, V S, V w, V e, V dz2, V diag) {
  return w * W + e * E + (N + S) / dz2 - diag * C;
}

struct GsStencil {
  double dr, c_r, dz2, diag;

  explicit GsStencil(const Grid& g)
      : dr(g.dr), c_r(1.0 / (g.dr * g.dr)), dz2(g.dz * g.dz), diag(2.0 / (g.dr * g.dr) + 2.0 / (g.dz * g.dz)) {}

  // D*psi at column j of row `mid`, between rows `up` and `down`, radius r.
  double apply(const double* up, const double* mid, const double* down, double r, std::size_t j) const {
    const double t = 1.0 / (2.0 * r * dr);
    return gs_point(mid[j - 1], mid[j], mid[j + 1], up[j], down[j], c_r + t, c_r - t, dz2, diag);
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

// The west and east weights c_r + t and c_r - t of every column. A point
// computes t from rr[i][j]; when all rows of rr hold the same bits (every
// grid make_grid builds) that is the number computed once from the first
// row, so the sweeps take it from here and never divide for it.
struct GsColumns {
  std::vector<double> west, east;        // by column j
  std::vector<double> west_rb, east_rb;  // even columns, then odd: [j / 2] and [half + j / 2]
  std::size_t half = 0;                  // number of even columns
  std::vector<double> west_x[2], east_x[2];  // from j0 = 2 (even) and 1 (odd), blocks of four as 0, 2, 1, 3

  // Weights of the points j0, j0 + 2, ... as consecutive entries.
  const double* west_from(std::size_t j0) const { return west_rb.data() + (j0 % 2) * half + j0 / 2; }
  const double* east_from(std::size_t j0) const { return east_rb.data() + (j0 % 2) * half + j0 / 2; }

  // The same in the lane order of the sweep's blocks of `lanes` points (see
  // gs_rows.cpp): column order up to two lanes, 0, 2, 1, 3 in blocks of
  // four; in column order for eight, which the sweep permutes itself.
  const double* west_lanes(std::size_t j0, std::size_t lanes) const {
    return lanes == 4 ? west_x[j0 % 2].data() : west_from(j0);
  }
  const double* east_lanes(std::size_t j0, std::size_t lanes) const {
    return lanes == 4 ? east_x[j0 % 2].data() : east_from(j0);
  }
};

// True when rr is [nz, nr] and every row repeats the first bit for bit.
inline bool rows_repeat(const Array2& rr, std::size_t nz, std::size_t nr) {
  if (!rr.has_shape(nz, nr)) return false;
  for (std::size_t i = 1; i < nz; ++i) {
    if (std::memcmp(rr.row(i), rr.row(0), nr * sizeof(double)) != 0) return false;
  }
  return true;
}

// Column weights for a grid with repeating rows, else none. floor_radius
// uses max(R, 1e-10) (a NaN radius counts as 1e-10), as the kernel's sweep does.
inline std::optional<GsColumns> gs_columns(const Grid& g, bool floor_radius) {
  const std::size_t nz = g.nz, nr = g.nr;
  if (nz == 0 || nr == 0 || !rows_repeat(g.rr, nz, nr)) return std::nullopt;
  GsColumns c;
  const double c_r = 1.0 / (g.dr * g.dr);
  c.west.resize(nr);
  c.east.resize(nr);
  c.half = (nr + 1) / 2;
  c.west_rb.resize(nr);
  c.east_rb.resize(nr);
  const double* rad = g.rr.row(0);
  for (std::size_t j = 0; j < nr; ++j) {
    const double r = floor_radius ? std::fmax(rad[j], 1e-10) : rad[j];
    const double t = 1.0 / (2.0 * r * g.dr);
    c.west[j] = c_r + t;
    c.east[j] = c_r - t;
    const std::size_t k = (j % 2) * c.half + j / 2;
    c.west_rb[k] = c.west[j];
    c.east_rb[k] = c.east[j];
  }
  for (std::size_t p = 0; p < 2; ++p) {
    const std::size_t j0 = p == 0 ? 2 : 1;
    const double* w = c.west_from(j0);
    const double* e = c.east_from(j0);
    const std::size_t count = j0 < nr ? (nr - j0 + 1) / 2 : 0;
    c.west_x[p].assign(count + 4, 0.0);
    c.east_x[p].assign(count + 4, 0.0);
    for (std::size_t m = 0; m + 4 <= count; m += 4) {
      static constexpr std::size_t order[4] = {0, 2, 1, 3};
      for (std::size_t q = 0; q < 4; ++q) {
        c.west_x[p][m + q] = w[m + order[q]];
        c.east_x[p][m + q] = e[m + order[q]];
      }
    }
  }
  return c;
}

}  // namespace dd
