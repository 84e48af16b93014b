// Magnetic probe sampling of a flux map.
#include "diagnostics/sensors.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/error.hpp"
#include "base/numfmt.hpp"

namespace dd {

// NaN is tested first because it would pass both range tests below. The bounds are ±2^63, which
// are exactly representable in a double. Values strictly between them truncate toward zero, so
// -2.7 gives -2 and 2.7 gives 2.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::array<ProbePosition, 20> magnetic_probe_positions() {
  std::array<ProbePosition, 20> out;
  for (std::size_t i = 0; i < 20; ++i) {
    // The step is 2π/19 for 20 probes, so the angle runs from 0 to exactly 2π.
    const double theta = static_cast<double>(i) * (2.0 * std::numbers::pi) / 19.0;
    out[i] = {3.5 * std::cos(theta) + 6.0, 6.3 * std::sin(theta)};
  }
  return out;
}

namespace {
// Largest node index along an axis of n nodes, as a signed value (-1 for none).
std::int64_t last_index(std::uint64_t n) {
  // An empty axis gives -1, which makes the later clamp_index(…, 0, -1) fail. This turns nr or nz
  // = 0 into an internal failure.
  if (n == 0) return -1;
  const std::uint64_t m = n - 1;
  return m > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(m);
}

std::int64_t clamp_index(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  // lo exceeds hi only when last_index returned -1 for an empty axis.
  if (lo > hi) internal_failure(fmt("min > max. min = {}, max = {}", lo, hi));
  return v < lo ? lo : (v > hi ? hi : v);
}

double node(const View2& psi, std::int64_t row, std::int64_t col) {
  // The indices are cast to size_t before checking, so a negative index wraps to a huge value and
  // fails check_index.
  check_index(static_cast<std::size_t>(row), psi.rows);
  check_index(static_cast<std::size_t>(col), psi.cols);
  return psi(static_cast<std::size_t>(row), static_cast<std::size_t>(col));
}
}  // namespace

std::vector<double> measure_magnetics(const View2& psi, std::uint64_t nr, std::uint64_t nz, double r_min,
                                      double r_max, double z_min, double z_max) {
  // The node count minus one, then converted (a zero count never gets past
  // the clamp below, whatever its spacing).
  const double dr = (r_max - r_min) / static_cast<double>(nr - 1);
  const double dz = (z_max - z_min) / static_cast<double>(nz - 1);
  const std::int64_t last_r = last_index(nr), last_z = last_index(nz);
  std::vector<double> out(20);
  const auto probes = magnetic_probe_positions();
  for (std::size_t i = 0; i < 20; ++i) {
    const double r = probes[i].r, z = probes[i].z;
    // The cell index is found by truncation. For example, with r_min = 4, dr = 0.5 and r = 5.3,
    // the quotient is 2.6, so a = 2, and below tr = (5.3 - 5.0) / 0.5 = 0.6.
    const std::int64_t a = saturating_i64((r - r_min) / dr);
    const std::int64_t b = saturating_i64((z - z_min) / dz);
    // A strict upper bound of last_r or last_z keeps a + 1 and b + 1 on real nodes.
    if (a >= 0 && a < last_r && b >= 0 && b < last_z) {
      const double tr = (r - (static_cast<double>(a) * dr + r_min)) / dr;
      const double tz = (z - (static_cast<double>(b) * dz + z_min)) / dz;
      // psi is indexed as (row = Z index b, column = R index a).
      const double v00 = node(psi, b, a);
      const double v01 = node(psi, b, a + 1);
      const double v10 = node(psi, b + 1, a);
      const double v11 = node(psi, b + 1, a + 1);
      // The four weights sum to 1, so a uniform psi is returned unchanged.
      out[i] = (1.0 - tr) * (1.0 - tz) * v00 + tr * (1.0 - tz) * v01 + (1.0 - tr) * tz * v10 + tr * tz * v11;
    } else {
      // A probe outside the interior cells reads the nearest clamped node. With nr = 1, last_r is
      // 0, the bilinear branch is never taken, and column 0 is used.
      const std::int64_t col = clamp_index(a, 0, last_r);
      const std::int64_t row = clamp_index(b, 0, last_z);
      out[i] = node(psi, row, col);
    }
  }
  return out;
}

}  // namespace dd
