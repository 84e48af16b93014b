// Synthetic magnetic probes: 20 positions on an ellipse sampling a flux map.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "base/array2.hpp"

namespace dd {

struct ProbePosition {
  double r, z;
};

// Probe i at theta = (i 2 pi)/19: R = 3.5 cos theta + 6, Z = 6.3 sin theta.
// Probes 0 and 19 coincide (to rounding).
std::array<ProbePosition, 20> magnetic_probe_positions();

// psi is [Z index][R index]; the grid (nr, nz, bounds) is taken as given.
// Bilinear inside the interior cells, the nearest node elsewhere. A node
// outside psi, or nr/nz = 0, is an internal failure.
std::vector<double> measure_magnetics(const View2& psi, std::uint64_t nr, std::uint64_t nz, double r_min,
                                      double r_max, double z_min, double z_max);

// Float to signed 64-bit, truncating, saturating, NaN -> 0.
std::int64_t saturating_i64(double v);

}  // namespace dd
