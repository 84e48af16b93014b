// X-point as the minimum of the flux-gradient magnitude below mid-plane/2.
#include "equilibrium/x_point.hpp"

#include <cfloat>
#include <cmath>
#include <type_traits>

#include "base/finite.hpp"
#include "base/lanes.hpp"
#include "base/numfmt.hpp"

namespace dd {

namespace {

// Running minimum of |grad psi| = sqrt(s). sqrt is monotonic, so a point with
// s >= the best point's s can never be strictly smaller; sqrt is taken only
// for the others, and the comparison itself stays the one on the roots.
struct Best {
  double g = DBL_MAX;
  double s = INFINITY;
  std::size_t i = 0, j = 0;
  bool found = false;
};

// One candidate in scan order; false with the error when s is not finite.
inline Status consider(Best& best, double s, std::size_t i, std::size_t j) {
  if (!std::isfinite(s)) {
    return FusionError::config(fmt("x-point gradient magnitude became invalid at ({}, {})", i, j));
  }
  if (s < best.s) {
    const double g = std::sqrt(s);
    if (g < best.g) {
      best.g = g;
      best.s = s;
      best.i = i;
      best.j = j;
    }
  }
  return ok_status();
}

// |grad psi|^2 from differences of the values above and below (along Z,
// spacing h_z) and east and west (along R, spacing h_r).
template <class V>
DD_LANES_INLINE V gradient_sq(V above, V below, V h_z, V east, V west, V h_r) {
  const V g_z = (above - below) / h_z;
  const V g_r = (east - west) / h_r;
  return g_z * g_z + g_r * g_r;
}

// The derivatives of gradient_2d(psi, dr, dz) at one point, the same
// expressions: one-sided on the edges, centred inside.
struct Derivatives {
  const Array2& f;
  std::size_t nz, nr;
  double h_row, h_col, two_h_row, two_h_col;

  // The rows a value is taken from for row i (along Z) and their spacing.
  void z_rows(std::size_t i, const double*& above, const double*& below, double& h) const {
    if (i == 0) {
      above = f.row(1), below = f.row(0), h = h_row;
    } else if (i + 1 == nz) {
      above = f.row(i), below = f.row(i - 1), h = h_row;
    } else {
      above = f.row(i + 1), below = f.row(i - 1), h = two_h_row;
    }
  }

  double s(std::size_t i, std::size_t j) const {
    const double* above;
    const double* below;
    double h_z;
    z_rows(i, above, below, h_z);
    const double* row = f.row(i);
    if (j == 0) return gradient_sq(above[0], below[0], h_z, row[1], row[0], h_col);
    if (j + 1 == nr) return gradient_sq(above[j], below[j], h_z, row[j], row[j - 1], h_col);
    return gradient_sq(above[j], below[j], h_z, row[j + 1], row[j - 1], two_h_col);
  }
};

// The points j, j + 1, ... of row i with the values s[0 .. count - 1], in
// scan order; off the hot loop, which only finds the blocks worth a look.
[[gnu::noinline]] Status consider_block(Best& best, const double* s, std::size_t count, std::size_t i,
                                        std::size_t j) {
  for (std::size_t q = 0; q < count; ++q) {
    if (Status st = consider(best, s[q], i, j + q); !st) return st;
  }
  return ok_status();
}

// Interior columns j ... < end of row i, L at a time; blocks whose s are all
// finite and not below the best s so far are skipped without a root (s is
// never negative, so s <= DBL_MAX is finiteness).
template <class V>
DD_LANES_INLINE Status scan_columns(const Derivatives& d, std::size_t i, std::size_t& j, std::size_t end, Best& best) {
  constexpr std::size_t L = lanes_of<V>;
  const double* above;
  const double* below;
  double h_z;
  d.z_rows(i, above, below, h_z);
  const double* row = d.f.row(i);
  const V vh_z = splat<V>(h_z), vh_r = splat<V>(d.two_h_col), largest = splat<V>(DBL_MAX);
  V limit = splat<V>(best.s);
  for (; j + L <= end; j += L) {
    const V s = gradient_sq(load<V>(above + j), load<V>(below + j), vh_z, load<V>(row + j + 1), load<V>(row + j - 1),
                            vh_r);
    const MaskOf<V> look = (s < limit) | !(s <= largest);
    if (!any(look)) continue;
    double lanes[L];
    store(lanes, s);
    if (Status st = consider_block(best, lanes, L, i, j); !st) return st;
    limit = splat<V>(best.s);
  }
  if constexpr (std::is_same_v<V, double>) {
    return ok_status();
  } else {
    return scan_columns<Narrower<V>>(d, i, j, end, best);
  }
}

template <class V>
Status search_runs(const Derivatives& d, const XPointRegion& region, Best& best) {
  for (const XPointRegion::Run& run : region.runs) {
    best.found = true;
    const std::size_t i = run.i;
    std::size_t j = run.j_begin;
    if (j == 0 && j < run.j_end) {
      if (Status st = consider(best, d.s(i, 0), i, 0); !st) return st;
      ++j;
    }
    // Centred in R below nr - 1; the last column, if in the run, is one-sided.
    const std::size_t inner_end = run.j_end < d.nr - 1 ? run.j_end : d.nr - 1;
    if (Status st = scan_columns<V>(d, i, j, inner_end, best); !st) return st;
    for (; j < run.j_end; ++j) {
      if (Status st = consider(best, d.s(i, j), i, j); !st) return st;
    }
  }
  return ok_status();
}

}  // namespace

XPointRegion x_point_region(const Grid& grid, double z_min) {
  XPointRegion region;
  const double z_cut = 0.5 * z_min;
  for (std::size_t i = 0; i < grid.zz.rows; ++i) {
    const double* zr = grid.zz.row(i);
    std::size_t j = 0;
    while (j < grid.zz.cols) {
      if (!(zr[j] < z_cut)) {
        ++j;
        continue;
      }
      const std::size_t begin = j;
      while (j < grid.zz.cols && zr[j] < z_cut) ++j;
      region.runs.push_back({i, begin, j});
    }
  }
  return region;
}

Result<XPoint> find_x_point(const Array2& psi, bool psi_finite, const Grid& grid, double z_min,
                            const XPointRegion& region) {
  if (!std::isfinite(z_min)) return FusionError::config(fmt("x-point z_min must be finite, got {}", z_min));
  const std::uint64_t nz = grid.nz, nr = grid.nr;
  if (nz < 2 || nr < 2) {
    return FusionError::config(fmt("x-point grid requires nz,nr >= 2, got nz={} nr={}", nz, nr));
  }
  if (!psi.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("x-point psi shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, psi.rows, psi.cols));
  }
  if (!psi_finite) return FusionError::config("x-point psi contains non-finite values");
  check(grid.z.size() == nz && grid.r.size() == nr && grid.zz.has_shape(nz, nr),
        "x-point grid axes and meshes must match nz, nr");
  if (any_non_finite_1d(grid.z) || any_non_finite_1d(grid.r)) {
    return FusionError::config("x-point grid axes must be finite");
  }

  const Derivatives d{psi, nz, nr, grid.dz, grid.dr, 2.0 * grid.dz, 2.0 * grid.dr};
  Best best;
  // Two columns at a time at every tier: four-wide blocks measured slower.
  if (Status st = search_runs<D2>(d, region, best); !st) return std::move(st).error();
  if (!best.found) return FusionError::config("x-point search region is empty for provided z_min threshold");
  const XPoint x{grid.r[best.j], grid.z[best.i], psi(best.i, best.j)};
  if (!std::isfinite(x.r) || !std::isfinite(x.z) || !std::isfinite(x.psi)) {
    return FusionError::config("x-point output contains non-finite values");
  }
  return x;
}

Result<XPoint> find_x_point(const Array2& psi, const Grid& grid, double z_min) {
  const bool shaped = psi.has_shape(grid.nz, grid.nr) && grid.zz.has_shape(grid.nz, grid.nr);
  return find_x_point(psi, !any_non_finite_2d(psi), grid, z_min,
                      shaped ? x_point_region(grid, z_min) : XPointRegion{});
}

}  // namespace dd
