// Picard-step stencils: Jacobi warm start, kernel SOR, gradient, poloidal field.
#include "equilibrium/gs_operator.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>

#include "base/finite.hpp"
#include "base/lanes.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"
#include "math/gs_rows.hpp"

namespace dd {

namespace {

// The plain-Laplacian Jacobi update from the four neighbours and the source.
template <class V>
DD_LANES_INLINE V jacobi_point(V N, V S, V W, V E, V f, V h2) {
  // N and S are the rows above and below, W and E the neighbouring columns; no 1/R term enters,
  // unlike the kernel operator. Example: neighbours all 1, h2 = 0.01 and f = 4 give (4 - 0.04) *
  // 0.25 = 0.99.
  return (N + S + W + E - h2 * f) * splat<V>(0.25);
}

// Interior columns j ... nr - 2 of one row, L at a time.
template <class V>
DD_LANES_INLINE void jacobi_row(const double* up, const double* mid, const double* down, const double* src, double* o,
                                std::size_t j, std::size_t nr, double h2) {
  constexpr std::size_t L = lanes_of<V>;
  const V vh2 = splat<V>(h2);
  // A full vector runs only while j + L < nr, so its last column j + L - 1 is at most nr - 2 and
  // the boundary column is never written; with nr = 10 and L = 4 it covers columns 1 to 4, then 5
  // to 8, and stops at j = 9.
  for (; j + L < nr; j += L) {
    store(o + j, jacobi_point(load<V>(up + j), load<V>(down + j), load<V>(mid + j - 1), load<V>(mid + j + 1),
                              load<V>(src + j), vh2));
  }
  // Leftover columns go to the narrower lane type, starting from the current j; the scalar double
  // instance ends the chain.
  if constexpr (!std::is_same_v<V, double>) jacobi_row<Narrower<V>>(up, mid, down, src, o, j, nr, h2);
}

template <class V>
DD_LANES_INLINE void jacobi_rows(Array2& out, const Array2& psi, const Array2& rhs, double h2) {
  const std::size_t nz = psi.rows, nr = psi.cols;
  // Interior rows only: rows 0 and nz - 1 are copied by jacobi_sweep_into and the two edge columns
  // are copied here, so every boundary value passes through unchanged.
  for (std::size_t i = 1; i + 1 < nz; ++i) {
    const double* mid = psi.row(i);
    double* o = out.row(i);
    o[0] = mid[0];
    jacobi_row<V>(psi.row(i - 1), mid, psi.row(i + 1), rhs.row(i), o, 1, nr, h2);
    o[nr - 1] = mid[nr - 1];
  }
}

// Adapter for run_tiered: top names avx512 as the highest tier, and run forwards to jacobi_rows
// with lane type V, ignoring the tier argument.
struct Jacobi {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(Array2& out, const Array2& psi, const Array2& rhs, double h2) {
    jacobi_rows<V>(out, psi, rhs, h2);
  }
};

}  // namespace

void jacobi_sweep_into(Array2& out, const Array2& psi, const Array2& rhs, double h) {
  // Jacobi reads only old values, so writing into psi itself would feed new values into neighbours
  // still to be computed.
  check(out.same_shape(psi) && &out != &psi, "jacobi output must be a separate array of psi's shape");
  const std::size_t nz = psi.rows, nr = psi.cols;
  if (nz < 3 || nr < 3) {
    out.data = psi.data;
    return;
  }
  // Checked only after the small-grid return, so grids under 3 by 3 accept any rhs.
  check(rhs.rows >= nz && rhs.cols >= nr, "jacobi rhs must be at least as large as psi");
  const double h2 = h * h;
  std::copy(psi.row(0), psi.row(0) + nr, out.row(0));
  std::copy(psi.row(nz - 1), psi.row(nz - 1) + nr, out.row(nz - 1));
  run_tiered<Jacobi>(out, psi, rhs, h2);
}

Array2 jacobi_sweep(const Array2& psi, const Array2& rhs, double h) {
  Array2 out(psi.rows, psi.cols);
  jacobi_sweep_into(out, psi, rhs, h);
  return out;
}

void kernel_sor_sweep(Array2& psi, const Array2& rhs, const Grid& grid, double omega, const GsColumns* cols) {
  const std::size_t nz = psi.rows, nr = psi.cols;
  if (nz < 3 || nr < 3) return;
  check(rhs.same_shape(psi), "kernel SOR rhs must have psi's shape");
  check(grid.rr.same_shape(psi), "kernel SOR grid.rr must have psi's shape");
  const double dr = grid.dr, dz = grid.dz;
  const double c_z = 1.0 / (dz * dz);
  const double c_r = 1.0 / (dr * dr);
  const RbWeights k{c_z, 2.0 / (dz * dz) + 2.0 / (dr * dr), omega, 1.0 - omega};
  // The column-weight path runs only when cols exist and match this width; a null or mismatched
  // cols falls back to the point loop below.
  if (cols && cols->west.size() == nr) {
    rb_sweep(psi, rhs, *cols, k, RbForm::Kernel);
    return;
  }
  const RbLanes<double> kd(k);
  // Colour 0 updates points with i + j even and colour 1 the odd ones; each point's four
  // neighbours have the other colour, so colour 1 already reads colour 0's new values.
  for (std::size_t colour = 0; colour < 2; ++colour) {
    for (std::size_t i = 1; i + 1 < nz; ++i) {
      const double* up = psi.row(i - 1);
      double* mid = psi.row(i);
      const double* down = psi.row(i + 1);
      const double* src = rhs.row(i);
      const double* rad = grid.rr.row(i);
      const std::size_t j0 = ((i + colour) % 2 == 0) ? 2 : 1;
      for (std::size_t j = j0; j + 1 < nr; j += 2) {
        // t = 1/(2 R dr) gives the radial weights 1/dr^2 ± 1/(2 R dr) of d2/dR2 - (1/R) d/dR; with
        // dr = 0.01 and R = 2, c_r = 10000 and t = 25, so the weights are 10025 and 9975.
        const double t = 1.0 / (2.0 * std::fmax(rad[j], 1e-10) * dr);
        mid[j] = rb_point<RbForm::Kernel>(mid[j - 1], mid[j], mid[j + 1], up[j], down[j], src[j], c_r + t, c_r - t, kd);
      }
    }
  }
}

void kernel_sor_sweep(Array2& psi, const Array2& rhs, const Grid& grid, double omega) {
  const std::optional<GsColumns> cols = gs_columns(grid, true);
  kernel_sor_sweep(psi, rhs, grid, omega, cols ? &*cols : nullptr);
}

std::pair<Array2, Array2> gradient_2d(const Array2& field, double h_col, double h_row) {
  const std::size_t n = field.rows, m = field.cols;
  // n >= 2 and m >= 2 keep the one-sided edge differences in range. Example with spacing 1 and
  // values 0, 1, 4 along a row: derivatives 1, 2, 3.
  check(n >= 2 && m >= 2, "gradient_2d needs at least 2 rows and 2 columns");
  Array2 d_row(n, m), d_col(n, m);
  const double two_h_row = 2.0 * h_row;
  const double two_h_col = 2.0 * h_col;
  for (std::size_t i = 0; i < n; ++i) {
    const double* f = field.row(i);
    double* g = d_row.row(i);
    if (i == 0) {
      const double* next = field.row(1);
      for (std::size_t j = 0; j < m; ++j) g[j] = (next[j] - f[j]) / h_row;
    } else if (i + 1 == n) {
      const double* prev = field.row(i - 1);
      for (std::size_t j = 0; j < m; ++j) g[j] = (f[j] - prev[j]) / h_row;
    } else {
      const double* prev = field.row(i - 1);
      const double* next = field.row(i + 1);
      for (std::size_t j = 0; j < m; ++j) g[j] = (next[j] - prev[j]) / two_h_row;
    }
    double* c = d_col.row(i);
    c[0] = (f[1] - f[0]) / h_col;
    for (std::size_t j = 1; j + 1 < m; ++j) c[j] = (f[j + 1] - f[j - 1]) / two_h_col;
    c[m - 1] = (f[m - 1] - f[m - 2]) / h_col;
  }
  return {std::move(d_row), std::move(d_col)};
}

Result<std::pair<Array2, Array2>> compute_b_field(const Array2& psi, const Grid& grid) {
  const std::uint64_t nz = grid.nz, nr = grid.nr;
  // Sizes come from the grid; psi, rr and zz are checked against them before any indexing.
  if (nz < 2 || nr < 2) {
    return FusionError::config(fmt("b-field grid requires nz,nr >= 2, got nz={} nr={}", nz, nr));
  }
  if (!std::isfinite(grid.dr) || !std::isfinite(grid.dz) || std::fabs(grid.dr) <= DBL_EPSILON ||
      std::fabs(grid.dz) <= DBL_EPSILON) {
    return FusionError::config(
        fmt("b-field grid spacing must be finite and non-zero, got dr={} dz={}", grid.dr, grid.dz));
  }
  if (!psi.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("b-field psi shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, psi.rows, psi.cols));
  }
  if (!grid.rr.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("b-field grid.rr shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, grid.rr.rows, grid.rr.cols));
  }
  if (!grid.zz.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("b-field grid.zz shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, grid.zz.rows, grid.zz.cols));
  }
  if (any_non_finite_2d(psi)) return FusionError::config("b-field psi contains non-finite values");

  // Rows run along Z and columns along R, so passing (dr, dz) as (h_col, h_row) yields g_z =
  // dpsi/dZ and g_r = dpsi/dR.
  auto [g_z, g_r] = gradient_2d(psi, grid.dr, grid.dz);
  Array2 b_r(nz, nr), b_z(nz, nr);
  for (std::size_t i = 0; i < nz; ++i) {
    for (std::size_t j = 0; j < nr; ++j) {
      const double r = grid.rr(i, j);
      // The first bad radius in row-major order ends the call; since r > 0 here, the 1e-6 floor
      // only lifts radii below 1e-6. Example: r = 2 and dpsi/dZ = 0.4 give B_R = -0.2.
      if (!std::isfinite(r) || r <= 0.0) {
        return FusionError::config(fmt("b-field radius must be finite and > 0 at ({}, {}), got {}", i, j, r));
      }
      const double q = 1.0 / std::fmax(r, 1e-6);
      const double br = -q * g_z(i, j);
      const double bz = q * g_r(i, j);
      if (!std::isfinite(br) || !std::isfinite(bz)) {
        return FusionError::config(fmt("b-field output became non-finite at ({}, {})", i, j));
      }
      b_r(i, j) = br;
      b_z(i, j) = bz;
    }
  }
  return std::pair<Array2, Array2>{std::move(b_r), std::move(b_z)};
}

}  // namespace dd
