// R-Z computational grid: axes r (nr points) and z (nz points), meshes
// rr[i][j] = r[j] and zz[i][j] = z[i] of shape [nz, nr], spacings dr and dz.
#pragma once
#include <cstdint>
#include <new>
#include <vector>

#include "base/array2.hpp"
#include "base/error.hpp"

namespace dd {

struct Grid {
  std::vector<double> r;  // [m], length nr
  std::vector<double> z;  // [m], length nz
  Array2 rr;              // [nz, nr]
  Array2 zz;              // [nz, nr]
  std::uint64_t nr = 0;
  std::uint64_t nz = 0;
  double dr = 0.0;
  double dz = 0.0;
};

// n points from lo with step span/(n-1); `spacing` gets the first gap (the
// span itself for fewer than two points). Shared by every grid-shaped model.
inline std::vector<double> grid_axis(std::uint64_t n, double lo, double hi, double& spacing) {
  const double span = hi - lo;
  const double step = n >= 2 ? span / static_cast<double>(n - 1) : 0.0;
  std::vector<double> axis(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) axis[k] = static_cast<double>(k) * step + lo;
  spacing = n >= 2 ? axis[1] - axis[0] : span;
  return axis;
}

// Evenly spaced axes with step span/(n-1); no value is checked, so NaN extents,
// descending axes and counts of 0 or 1 all give a grid. A grid too large for
// memory throws std::bad_alloc. The numerics build their coarse grids with it.
inline Grid make_grid(std::uint64_t nr, std::uint64_t nz, double r_min, double r_max, double z_min,
                      double z_max) {
  // Size the whole request before allocating anything.
  constexpr std::uint64_t max_len = PTRDIFF_MAX / sizeof(double);
  if (nr > max_len || nz > max_len) throw std::bad_alloc();
  (void)checked_elements(static_cast<std::size_t>(nz), static_cast<std::size_t>(nr));
  Grid g;
  g.nr = nr;
  g.nz = nz;
  g.r = grid_axis(nr, r_min, r_max, g.dr);
  g.z = grid_axis(nz, z_min, z_max, g.dz);
  g.rr = Array2(nz, nr);
  g.zz = Array2(nz, nr);
  for (std::size_t i = 0; i < nz; ++i) {
    double* rr_row = g.rr.row(i);
    double* zz_row = g.zz.row(i);
    for (std::size_t j = 0; j < nr; ++j) {
      rr_row[j] = g.r[j];
      zz_row[j] = g.z[i];
    }
  }
  return g;
}


}  // namespace dd
