// X-point search: the point of the lower region (Z < z_min / 2) where |grad psi|
// is smallest, the first of equal minima in row-major order.
#pragma once
#include <cstddef>
#include <vector>

#include "base/array2.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"

namespace dd {

struct XPoint {
  double r = 0.0;
  double z = 0.0;
  double psi = 0.0;
};

// Config errors for bad inputs, an empty search region or non-finite output.
Result<XPoint> find_x_point(const Array2& psi, const Grid& grid, double z_min);

// The candidate points of a grid and z_min (zz[i][j] < z_min / 2) as runs of
// columns [j_begin, j_end) of one row, in row-major order. A solve builds it
// once: the mesh does not change between its iterations.
struct XPointRegion {
  struct Run {
    std::size_t i, j_begin, j_end;
  };
  std::vector<Run> runs;
};
XPointRegion x_point_region(const Grid& grid, double z_min);

// find_x_point with the region built once and psi's finiteness supplied by
// the caller (psi_finite), who knows it from the pass that wrote psi; every
// check runs in the same order with the same texts.
Result<XPoint> find_x_point(const Array2& psi, bool psi_finite, const Grid& grid, double z_min,
                            const XPointRegion& region);

}  // namespace dd
