// V-cycle with coarse grids and work arrays built once per solve.
#include "math/multigrid.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "base/error.hpp"
#include "base/lanes.hpp"
#include "base/tiers.hpp"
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

// Full weighting from the west, middle and east values of the rows above
// (u), at (c) and below (d) the coarse point.
template <class V>
DD_LANES_INLINE V full_weight(V uw, V um, V ue, V cw, V cm, V ce, V dw, V dm, V de) {
  return (splat<V>(4.0) * cm + splat<V>(2.0) * (um + dm + cw + ce) + uw + ue + dw + de) * splat<V>(0.0625);
}

// The interior coarse points of a row from l on, fine column j = 2l.
template <class V>
DD_LANES_INLINE void restrict_row(const double* u, const double* c, const double* d, double* out, std::size_t l,
                                  std::size_t nr_c) {
  if constexpr (std::is_same_v<V, double>) {
    for (; l + 1 < nr_c; ++l) {
      const std::size_t j = 2 * l;
      out[l] = full_weight(u[j - 1], u[j], u[j + 1], c[j - 1], c[j], c[j + 1], d[j - 1], d[j], d[j + 1]);
    }
  } else {
    constexpr std::size_t L = lanes_of<V>;
    for (; l + L < nr_c; l += L) {
      const Neighbours<V> nu = neighbours<V>(u, 2 * l), nc = neighbours<V>(c, 2 * l), nd = neighbours<V>(d, 2 * l);
      store(out + l, evens_then_odds(full_weight(nu.w, nu.m, nu.e, nc.w, nc.m, nc.e, nd.w, nd.m, nd.e)));
    }
    restrict_row<Narrower<V>>(u, c, d, out, l, nr_c);
  }
}

// Injection on the coarse boundary, full weighting inside.
template <class V>
void restrict_rows(const Array2& r, Array2& rc) {
  const std::size_t nz_c = rc.rows, nr_c = rc.cols;
  for (std::size_t k = 0; k < nz_c; ++k) {
    const double* c = r.row(2 * k);
    double* out = rc.row(k);
    if (k == 0 || k + 1 == nz_c || nr_c < 3) {
      for (std::size_t l = 0; l < nr_c; ++l) out[l] = c[2 * l];
      continue;
    }
    out[0] = c[0];
    restrict_row<V>(r.row(2 * k - 1), c, r.row(2 * k + 1), out, 1, nr_c);
    out[nr_c - 1] = c[2 * (nr_c - 1)];
  }
}

// The bilinear values at the fine columns 2l (even) and 2l + 1 (odd) of a
// fine row between the coarse rows a and b, or on the coarse row a (b null).
template <class V>
DD_LANES_INLINE V even_value(const double* a, const double* b, std::size_t l) {
  return b ? splat<V>(0.5) * (load<V>(a + l) + load<V>(b + l)) : load<V>(a + l);
}

template <class V>
DD_LANES_INLINE V odd_value(const double* a, const double* b, std::size_t l) {
  const V al = load<V>(a + l), ar = load<V>(a + l + 1);
  return b ? splat<V>(0.25) * (al + ar + load<V>(b + l) + load<V>(b + l + 1)) : splat<V>(0.5) * (al + ar);
}

// Fine columns from an even j on, 2L at a time: the values of the coarse
// columns j/2 ... j/2 + L - 1, interleaved even, odd, even, ...
template <class V>
DD_LANES_INLINE void prolong_row(const double* a, const double* b, double* p, std::size_t j, std::size_t nr) {
  if constexpr (std::is_same_v<V, double>) {
    for (; j + 1 < nr; ++j) {
      p[j] += 0.0 + ((j % 2 == 0) ? even_value<double>(a, b, j / 2) : odd_value<double>(a, b, j / 2));
    }
  } else {
    constexpr std::size_t L = lanes_of<V>;
    const V zero = splat<V>(0.0);
    for (; j + 2 * L < nr; j += 2 * L) {
      const V even = interleave_halves(even_value<V>(a, b, j / 2)), odd = interleave_halves(odd_value<V>(a, b, j / 2));
      store(p + j, load<V>(p + j) + (zero + unpack_lo(even, odd)));
      store(p + j + L, load<V>(p + j + L) + (zero + unpack_hi(even, odd)));
    }
    prolong_row<Narrower<V>>(a, b, p, j, nr);
  }
}

// Bilinear interpolation of ec added to the interior of psi, whose coarse
// counts are n - n/2, so every interior fine point gets exactly one
// contribution v. In a zero-filled prolongation array it would hold 0.0 + v,
// and that is what psi adds.
template <class V>
DD_LANES_INLINE void prolong_rows(const Array2& ec, Array2& psi) {
  const std::size_t nz = psi.rows, nr = psi.cols;
  for (std::size_t i = 1; i + 1 < nz; ++i) {
    const double* a = ec.row(i / 2);
    const double* b = (i % 2 != 0) ? ec.row(i / 2 + 1) : nullptr;
    double* p = psi.row(i);
    p[1] += 0.0 + odd_value<double>(a, b, 0);
    prolong_row<V>(a, b, p, 2, nr);
  }
}

// Stops at avx2: eight lanes measured faster on the pass alone but not on
// whole V-cycles.
struct Prolong {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const Array2& ec, Array2& psi) {
    prolong_rows<V>(ec, psi);
  }
};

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

void restrict_full_weighting(const Array2& r, Array2& rc) {
  check(rc.has_shape(r.rows - r.rows / 2, r.cols - r.cols / 2), "restriction needs the coarse shape of the residual");
  // Two coarse points at a time at every tier: four-wide blocks measured no faster.
  restrict_rows<D2>(r, rc);
}

void prolong_and_correct(const Array2& ec, Array2& psi) {
  const std::size_t nz = psi.rows, nr = psi.cols;
  check(ec.has_shape(nz - nz / 2, nr - nr / 2), "prolongation needs the coarse shape of psi");
  if (nz < 3 || nr < 3) return;
  run_tiered<Prolong>(ec, psi);
}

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
