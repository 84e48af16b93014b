// X-point search: the point of the lower region (Z < z_min / 2) where |grad psi|
// is smallest, the first of equal minima in row-major order.
#pragma once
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

}  // namespace dd
