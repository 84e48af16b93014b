// V-cycle with coarse grids and work arrays built once per solve.
#include "math/multigrid.hpp"

#include <algorithm>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.hpp"
#include "math/gs_rows.hpp"
#include "math/gs_stencil.hpp"
#include "math/sor.hpp"

namespace dd {

namespace {

// Work space of one level below a fine grid: the coarse grid, its column
// weights and the transfer arrays.
struct Level {
  Grid coarse;
  std::optional<GsColumns> cols;  // of the coarse grid
  Array2 residual;    // fine shape; boundary stays 0
  Array2 coarse_rhs;  // coarse shape
  Array2 correction;  // coarse shape
};

struct Hierarchy {
  std::vector<std::unique_ptr<Level>> levels;

  Level& at(std::size_t depth, const Grid& fine) {
    if (levels.size() <= depth) {
      const std::uint64_t nr_c = fine.nr - fine.nr / 2;
      const std::uint64_t nz_c = fine.nz - fine.nz / 2;
      auto level = std::make_unique<Level>();
      level->coarse = make_grid(nr_c, nz_c, fine.r[0], fine.r[fine.nr - 1], fine.z[0], fine.z[fine.nz - 1]);
      level->cols = gs_columns(level->coarse, false);
      level->residual = Array2(fine.nz, fine.nr);
      level->coarse_rhs = Array2(nz_c, nr_c);
      level->correction = Array2(nz_c, nr_c);
      levels.push_back(std::move(level));
    }
    return *levels[depth];
  }
};

// r = rhs - D*psi at interior points; the boundary of r is left as it is (zero).
void residual_field(const Array2& psi, const Array2& rhs, const Grid& grid, const GsColumns* cols, Array2& r) {
  if (!cols) {
    for_each_interior(psi, grid, [&](std::size_t i, std::size_t j, double lap) {
      r(i, j) = rhs(i, j) - lap;
      return true;
    });
    return;
  }
  if (grid.nz < 3 || grid.nr < 3) return;
  gs_residual_field(psi, rhs, *cols, grid.dz * grid.dz, 2.0 / (grid.dr * grid.dr) + 2.0 / (grid.dz * grid.dz), r);
}

// Full weighting at coarse point l of a row whose fine rows are u, c, d,
// fine column j = 2l.
inline double full_weight(const double* u, const double* c, const double* d, std::size_t j) {
  return (4.0 * c[j] + 2.0 * (u[j] + d[j] + c[j - 1] + c[j + 1]) + u[j - 1] + u[j + 1] + d[j - 1] + d[j + 1]) *
         0.0625;
}

// Injection on the coarse boundary, full weighting inside.
void restrict_full_weighting(const Array2& r, Array2& rc) {
  const std::size_t nz_c = rc.rows, nr_c = rc.cols;
  for (std::size_t k = 0; k < nz_c; ++k) {
    const double* c = r.row(2 * k);
    double* out = rc.row(k);
    if (k == 0 || k + 1 == nz_c || nr_c < 3) {
      for (std::size_t l = 0; l < nr_c; ++l) out[l] = c[2 * l];
      continue;
    }
    const double* u = r.row(2 * k - 1);
    const double* d = r.row(2 * k + 1);
    out[0] = c[0];
    std::size_t l = 1;
#if defined(__SSE2__)
    // Coarse points l and l + 1: fine columns j = 2l and j + 2 with their
    // neighbours as (even, odd) lane pairs; same sums in the same order.
    const __m128d four = _mm_set1_pd(4.0), two = _mm_set1_pd(2.0), sixteenth = _mm_set1_pd(0.0625);
    for (; l + 2 < nr_c; l += 2) {
      const std::size_t j = 2 * l;
      const auto split = [j](const double* row, __m128d& west, __m128d& mid, __m128d& east) {
        const __m128d p0 = _mm_loadu_pd(row + j - 1), p1 = _mm_loadu_pd(row + j + 1), p2 = _mm_loadu_pd(row + j + 3);
        west = _mm_unpacklo_pd(p0, p1);
        mid = _mm_unpackhi_pd(p0, p1);
        east = _mm_unpacklo_pd(p1, p2);
      };
      __m128d uw, um, ue, cw, cm, ce, dw, dm, de;
      split(u, uw, um, ue);
      split(c, cw, cm, ce);
      split(d, dw, dm, de);
      __m128d sum = _mm_add_pd(_mm_add_pd(_mm_add_pd(um, dm), cw), ce);
      sum = _mm_add_pd(_mm_mul_pd(four, cm), _mm_mul_pd(two, sum));
      sum = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(sum, uw), ue), dw), de);
      _mm_storeu_pd(out + l, _mm_mul_pd(sum, sixteenth));
    }
#endif
    for (; l + 1 < nr_c; ++l) out[l] = full_weight(u, c, d, 2 * l);
    out[nr_c - 1] = c[2 * (nr_c - 1)];
  }
}

// Bilinear interpolation of ec added to the interior of psi, whose coarse
// counts are n - n/2, so every interior fine point gets exactly one
// contribution v. In a zero-filled prolongation array it would hold 0.0 + v,
// and that is what psi adds.
void prolong_and_correct(const Array2& ec, Array2& psi) {
  const std::size_t nz = psi.rows, nr = psi.cols;
  check(ec.has_shape(nz - nz / 2, nr - nr / 2), "prolongation needs the coarse shape of psi");
  for (std::size_t i = 1; i + 1 < nz; ++i) {
    const double* a = ec.row(i / 2);
    const double* b = (i % 2 != 0) ? ec.row(i / 2 + 1) : nullptr;
    double* p = psi.row(i);
    std::size_t j = 1;
    // Column 1 first, then from an even column j four at a time (coarse columns j/2 and j/2 + 1).
    const auto odd_value = [&](std::size_t l) {
      return b ? 0.25 * (a[l] + a[l + 1] + b[l] + b[l + 1]) : 0.5 * (a[l] + a[l + 1]);
    };
    const auto even_value = [&](std::size_t l) { return b ? 0.5 * (a[l] + b[l]) : a[l]; };
    p[j] += 0.0 + odd_value(0);
    ++j;
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd(), half = _mm_set1_pd(0.5), quarter = _mm_set1_pd(0.25);
    for (; j + 4 < nr; j += 4) {
      const std::size_t l = j / 2;
      const __m128d al = _mm_loadu_pd(a + l), ar = _mm_loadu_pd(a + l + 1);  // (a[l], a[l+1]), (a[l+1], a[l+2])
      __m128d even, odd;  // lane 0 for coarse column l, lane 1 for l + 1
      if (b) {
        const __m128d bl = _mm_loadu_pd(b + l), br = _mm_loadu_pd(b + l + 1);
        even = _mm_mul_pd(half, _mm_add_pd(al, bl));
        odd = _mm_mul_pd(quarter, _mm_add_pd(_mm_add_pd(_mm_add_pd(al, ar), bl), br));
      } else {
        even = al;
        odd = _mm_mul_pd(half, _mm_add_pd(al, ar));
      }
      // Fine columns (j, j + 1) take lane 0 of (even, odd), (j + 2, j + 3) lane 1.
      _mm_storeu_pd(p + j, _mm_add_pd(_mm_loadu_pd(p + j), _mm_add_pd(zero, _mm_unpacklo_pd(even, odd))));
      _mm_storeu_pd(p + j + 2, _mm_add_pd(_mm_loadu_pd(p + j + 2), _mm_add_pd(zero, _mm_unpackhi_pd(even, odd))));
    }
#endif
    for (; j + 1 < nr; ++j) p[j] += 0.0 + ((j % 2 == 0) ? even_value(j / 2) : odd_value(j / 2));
  }
}

void vcycle_level(Array2& psi, const Array2& rhs, const Grid& grid, const GsColumns* cols,
                  const MultigridParams& params, Hierarchy& hierarchy, std::size_t depth) {
  check(psi.has_shape(grid.nz, grid.nr) && rhs.has_shape(grid.nz, grid.nr),
        "multigrid arrays must have the grid's shape (nz, nr)");
  if (!(psi.rows > params.min_size && psi.cols > params.min_size)) {
    for (unsigned s = 0; s < params.coarse_sweeps; ++s) sor_sweep(psi, rhs, grid, params.omega, cols);
    return;
  }
  for (unsigned s = 0; s < params.pre_sweeps; ++s) sor_sweep(psi, rhs, grid, params.omega, cols);

  Level& level = hierarchy.at(depth, grid);
  residual_field(psi, rhs, grid, cols, level.residual);
  restrict_full_weighting(level.residual, level.coarse_rhs);
  std::fill(level.correction.data.begin(), level.correction.data.end(), 0.0);
  vcycle_level(level.correction, level.coarse_rhs, level.coarse, level.cols ? &*level.cols : nullptr, params,
               hierarchy, depth + 1);
  prolong_and_correct(level.correction, psi);

  for (unsigned s = 0; s < params.post_sweeps; ++s) sor_sweep(psi, rhs, grid, params.omega, cols);
}

}  // namespace

MultigridResult multigrid_solve(Array2& psi, const Array2& rhs, const Grid& grid, const MultigridParams& params,
                                std::uint64_t max_cycles, double tol) {
  MultigridResult result;
  const std::optional<GsColumns> cols = gs_columns(grid, false);
  const GsColumns* c = cols ? &*cols : nullptr;
  double r = gs_residual(psi, rhs, grid, c);
  result.residual_history.push_back(r);
  Hierarchy hierarchy;
  for (std::uint64_t cycle = 1; cycle <= max_cycles; ++cycle) {
    vcycle_level(psi, rhs, grid, c, params, hierarchy, 0);
    r = gs_residual(psi, rhs, grid, c);
    result.residual_history.push_back(r);
    if (r < tol) {
      result.cycles = cycle;
      result.residual = r;
      result.converged = true;
      return result;
    }
  }
  result.cycles = max_cycles;
  result.residual = r;
  result.converged = r < tol;
  return result;
}

}  // namespace dd
