// V-cycle with coarse grids and work arrays built once per solve.
#include "math/multigrid.hpp"

#include <algorithm>
#include <memory>

#include "base/error.hpp"
#include "math/gs_stencil.hpp"
#include "math/sor.hpp"

namespace dd {

namespace {

// Work space of one level below a fine grid: the coarse grid and the transfer arrays.
struct Level {
  Grid coarse;
  Array2 residual;    // fine shape; boundary stays 0
  Array2 coarse_rhs;  // coarse shape
  Array2 correction;  // coarse shape
  Array2 prolonged;   // fine shape
};

struct Hierarchy {
  std::vector<std::unique_ptr<Level>> levels;

  Level& at(std::size_t depth, const Grid& fine) {
    if (levels.size() <= depth) {
      const std::uint64_t nr_c = fine.nr - fine.nr / 2;
      const std::uint64_t nz_c = fine.nz - fine.nz / 2;
      auto level = std::make_unique<Level>();
      level->coarse = make_grid(nr_c, nz_c, fine.r[0], fine.r[fine.nr - 1], fine.z[0], fine.z[fine.nz - 1]);
      level->residual = Array2(fine.nz, fine.nr);
      level->coarse_rhs = Array2(nz_c, nr_c);
      level->correction = Array2(nz_c, nr_c);
      level->prolonged = Array2(fine.nz, fine.nr);
      levels.push_back(std::move(level));
    }
    return *levels[depth];
  }
};

// r = rhs - D*psi at interior points; the boundary of r is left as it is (zero).
void residual_field(const Array2& psi, const Array2& rhs, const Grid& grid, Array2& r) {
  for_each_interior(psi, grid, [&](std::size_t i, std::size_t j, double lap) {
    r(i, j) = rhs(i, j) - lap;
    return true;
  });
}

// Injection on the coarse boundary, full weighting inside.
void restrict_full_weighting(const Array2& r, Array2& rc) {
  const std::size_t nz_c = rc.rows, nr_c = rc.cols;
  for (std::size_t k = 0; k < nz_c; ++k) {
    const bool edge_row = (k == 0 || k + 1 == nz_c);
    for (std::size_t l = 0; l < nr_c; ++l) {
      if (edge_row || l == 0 || l + 1 == nr_c) {
        rc(k, l) = r(2 * k, 2 * l);
        continue;
      }
      const std::size_t i = 2 * k, j = 2 * l;
      rc(k, l) = (4.0 * r(i, j) + 2.0 * (r(i - 1, j) + r(i + 1, j) + r(i, j - 1) + r(i, j + 1)) + r(i - 1, j - 1) +
                  r(i - 1, j + 1) + r(i + 1, j - 1) + r(i + 1, j + 1)) *
                 0.0625;
    }
  }
}

// Bilinear interpolation of ec onto e (e zero on entry), in the order
// even-even, even-odd, odd-even, odd-odd.
void prolong_bilinear(const Array2& ec, Array2& e) {
  const std::size_t nz_c = ec.rows, nr_c = ec.cols;
  for (std::size_t k = 0; k < nz_c; ++k)
    for (std::size_t l = 0; l < nr_c; ++l) e(2 * k, 2 * l) += ec(k, l);
  for (std::size_t k = 0; k < nz_c; ++k)
    for (std::size_t l = 0; l + 1 < nr_c; ++l) e(2 * k, 2 * l + 1) += 0.5 * (ec(k, l) + ec(k, l + 1));
  for (std::size_t k = 0; k + 1 < nz_c; ++k)
    for (std::size_t l = 0; l < nr_c; ++l) e(2 * k + 1, 2 * l) += 0.5 * (ec(k, l) + ec(k + 1, l));
  for (std::size_t k = 0; k + 1 < nz_c; ++k)
    for (std::size_t l = 0; l + 1 < nr_c; ++l)
      e(2 * k + 1, 2 * l + 1) += 0.25 * (ec(k, l) + ec(k, l + 1) + ec(k + 1, l) + ec(k + 1, l + 1));
}

void vcycle_level(Array2& psi, const Array2& rhs, const Grid& grid, const MultigridParams& params,
                  Hierarchy& hierarchy, std::size_t depth) {
  check(psi.has_shape(grid.nz, grid.nr) && rhs.has_shape(grid.nz, grid.nr),
        "multigrid arrays must have the grid's shape (nz, nr)");
  if (!(psi.rows > params.min_size && psi.cols > params.min_size)) {
    for (unsigned s = 0; s < params.coarse_sweeps; ++s) sor_sweep(psi, rhs, grid, params.omega);
    return;
  }
  for (unsigned s = 0; s < params.pre_sweeps; ++s) sor_sweep(psi, rhs, grid, params.omega);

  Level& level = hierarchy.at(depth, grid);
  residual_field(psi, rhs, grid, level.residual);
  restrict_full_weighting(level.residual, level.coarse_rhs);
  std::fill(level.correction.data.begin(), level.correction.data.end(), 0.0);
  vcycle_level(level.correction, level.coarse_rhs, level.coarse, params, hierarchy, depth + 1);
  std::fill(level.prolonged.data.begin(), level.prolonged.data.end(), 0.0);
  prolong_bilinear(level.correction, level.prolonged);
  for (std::size_t i = 1; i + 1 < psi.rows; ++i) {
    double* p = psi.row(i);
    const double* e = level.prolonged.row(i);
    for (std::size_t j = 1; j + 1 < psi.cols; ++j) p[j] += e[j];
  }

  for (unsigned s = 0; s < params.post_sweeps; ++s) sor_sweep(psi, rhs, grid, params.omega);
}

}  // namespace

MultigridResult multigrid_solve(Array2& psi, const Array2& rhs, const Grid& grid, const MultigridParams& params,
                                std::uint64_t max_cycles, double tol) {
  MultigridResult result;
  double r = gs_residual(psi, rhs, grid);
  result.residual_history.push_back(r);
  Hierarchy hierarchy;
  for (std::uint64_t cycle = 1; cycle <= max_cycles; ++cycle) {
    vcycle_level(psi, rhs, grid, params, hierarchy, 0);
    r = gs_residual(psi, rhs, grid);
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
