// X-point as the minimum of the flux-gradient magnitude below mid-plane/2.
#include "equilibrium/x_point.hpp"

#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/finite.hpp"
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

// The derivatives of gradient_2d(psi, dr, dz) at one point, the same
// expressions: one-sided on the edges, centred inside.
struct Derivatives {
  const Array2& f;
  std::size_t nz, nr;
  double h_row, h_col, two_h_row, two_h_col;

  double s(std::size_t i, std::size_t j) const {
    double g_z, g_r;
    if (i == 0) {
      g_z = (f(1, j) - f(0, j)) / h_row;
    } else if (i + 1 == nz) {
      g_z = (f(i, j) - f(i - 1, j)) / h_row;
    } else {
      g_z = (f(i + 1, j) - f(i - 1, j)) / two_h_row;
    }
    if (j == 0) {
      g_r = (f(i, 1) - f(i, 0)) / h_col;
    } else if (j + 1 == nr) {
      g_r = (f(i, j) - f(i, j - 1)) / h_col;
    } else {
      g_r = (f(i, j + 1) - f(i, j - 1)) / two_h_col;
    }
    return g_z * g_z + g_r * g_r;
  }
};

Status search_run(const Derivatives& d, const XPointRegion::Run& run, Best& best) {
  const std::size_t i = run.i;
  std::size_t j = run.j_begin;
  if (j == 0 && j < run.j_end) {
    if (Status st = consider(best, d.s(i, 0), i, 0); !st) return st;
    ++j;
  }
#if defined(__SSE2__)
  // Two interior columns at a time; pairs whose s is finite and not below the
  // best s so far are skipped without a root.
  const std::size_t inner_end = run.j_end < d.nr - 1 ? run.j_end : d.nr - 1;  // centred in R below it
  const double* row = d.f.row(i);
  const double* a;  // row above or this row (one-sided)
  const double* b;
  double h;
  if (i == 0) {
    a = d.f.row(1), b = row, h = d.h_row;
  } else if (i + 1 == d.nz) {
    a = row, b = d.f.row(i - 1), h = d.h_row;
  } else {
    a = d.f.row(i + 1), b = d.f.row(i - 1), h = d.two_h_row;
  }
  const __m128d vh = _mm_set1_pd(h), vh_col = _mm_set1_pd(d.two_h_col), vmax = _mm_set1_pd(DBL_MAX);
  for (; j + 2 <= inner_end; j += 2) {
    const __m128d g_z = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(a + j), _mm_loadu_pd(b + j)), vh);
    const __m128d g_r = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(row + j + 1), _mm_loadu_pd(row + j - 1)), vh_col);
    const __m128d s = _mm_add_pd(_mm_mul_pd(g_z, g_z), _mm_mul_pd(g_r, g_r));
    const __m128d look = _mm_or_pd(_mm_cmplt_pd(s, _mm_set1_pd(best.s)), _mm_cmpnle_pd(s, vmax));
    if (_mm_movemask_pd(look) == 0) continue;
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, s);
    for (std::size_t q = 0; q < 2; ++q) {
      if (Status st = consider(best, lanes[q], i, j + q); !st) return st;
    }
  }
#endif
  for (; j < run.j_end; ++j) {
    if (Status st = consider(best, d.s(i, j), i, j); !st) return st;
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
  for (const XPointRegion::Run& run : region.runs) {
    best.found = true;
    if (Status st = search_run(d, run, best); !st) return std::move(st).error();
  }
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
