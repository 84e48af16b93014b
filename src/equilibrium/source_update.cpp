// Linear-in-flux current source with renormalisation to the target current.
#include "equilibrium/source_update.hpp"

#include <cfloat>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/finite.hpp"
#include "base/numfmt.hpp"
#include "math/simd.hpp"

namespace dd {

namespace {

Status check_source_inputs(const Array2& psi, bool inputs_finite, const Grid& grid, double psi_axis,
                           double psi_boundary, double mu0, double i_target) {
  const std::uint64_t nz = grid.nz, nr = grid.nr;
  if (nz == 0 || nr == 0) return FusionError::config("source update grid requires nz,nr >= 1");
  if (!std::isfinite(grid.dr) || !std::isfinite(grid.dz) || std::fabs(grid.dr) <= DBL_EPSILON ||
      std::fabs(grid.dz) <= DBL_EPSILON) {
    return FusionError::config(
        fmt("source update requires finite non-zero grid spacing, got dr={} dz={}", grid.dr, grid.dz));
  }
  if (!psi.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("source update psi shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, psi.rows, psi.cols));
  }
  if (!grid.rr.has_shape(nz, nr)) {
    return FusionError::config(fmt("source update grid.rr shape mismatch: expected ({}, {}), got ({}, {})", nz, nr,
                                   grid.rr.rows, grid.rr.cols));
  }
  if (!inputs_finite) return FusionError::config("source update inputs must be finite");
  if (!std::isfinite(psi_axis) || !std::isfinite(psi_boundary)) {
    return FusionError::config("source update psi_axis/psi_boundary must be finite");
  }
  if (!std::isfinite(mu0) || mu0 <= 0.0) {
    return FusionError::config(fmt("source update requires finite mu0 > 0, got {}", mu0));
  }
  if (!std::isfinite(i_target)) return FusionError::config("source update target current must be finite");
  const double d = psi_boundary - psi_axis;
  if (!std::isfinite(d) || std::fabs(d) < 1e-9) {
    return FusionError::config(
        fmt("source update flux denominator must satisfy |psi_boundary-psi_axis| >= {}, got {}", 1e-9, d));
  }
  return ok_status();
}

// One point of the unscaled source, in the order of its checks.
inline Status source_point(double psi, double r, double psi_axis, double denom, double mu0, std::size_t i,
                           std::size_t j, double& out) {
  const double psi_n = (psi - psi_axis) / denom;
  if (!std::isfinite(psi_n)) {
    return FusionError::config(fmt("source update produced non-finite psi_norm at ({}, {})", i, j));
  }
  out = 0.0;
  if (!(psi_n >= 0.0 && psi_n < 1.0)) return ok_status();
  if (r <= 0.0) {
    return FusionError::config(fmt("source update requires R > 0 inside plasma at ({}, {}), got {}", i, j, r));
  }
  const double p = (1.0 - psi_n) * r;
  const double f = (1.0 - psi_n) / (r * mu0);
  if (!std::isfinite(p) || !std::isfinite(f)) {
    return FusionError::config(fmt("source update produced non-finite current components at ({}, {})", i, j));
  }
  out = 0.5 * p + 0.5 * f;
  return ok_status();
}

#if defined(__x86_64__)
// Four points at a time from column j while no point fails a check; j is
// left at the first point not done. The sum takes the lanes in column order.
__attribute__((target("avx2"))) void source_row_avx2(const double* psi, const double* rr, double* out,
                                                     std::size_t nr, double psi_axis, double denom, double mu0,
                                                     double& sum, std::size_t& col) {
  std::size_t j = col;
  double acc = sum;
  const __m256d axis = _mm256_set1_pd(psi_axis), vden = _mm256_set1_pd(denom), vmu0 = _mm256_set1_pd(mu0);
  const __m256d one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd();
  const __m256d vmax = _mm256_set1_pd(DBL_MAX), sign = _mm256_set1_pd(-0.0);
  for (; j + 4 <= nr; j += 4) {
    const __m256d psi_n = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(psi + j), axis), vden);
    const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(psi_n, zero, _CMP_GE_OQ), _mm256_cmp_pd(psi_n, one, _CMP_LT_OQ));
    __m256d bad = _mm256_cmp_pd(_mm256_andnot_pd(sign, psi_n), vmax, _CMP_NLE_UQ);  // NaN or inf
    __m256d v = zero;
    if (_mm256_movemask_pd(inside) != 0) {
      const __m256d r = _mm256_loadu_pd(rr + j);
      const __m256d rest = _mm256_sub_pd(one, psi_n);
      const __m256d p = _mm256_mul_pd(rest, r);
      const __m256d f = _mm256_div_pd(rest, _mm256_mul_pd(r, vmu0));
      const __m256d odd = _mm256_or_pd(_mm256_cmp_pd(r, zero, _CMP_LE_OQ),
                                       _mm256_or_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, p), vmax, _CMP_NLE_UQ),
                                                    _mm256_cmp_pd(_mm256_andnot_pd(sign, f), vmax, _CMP_NLE_UQ)));
      bad = _mm256_or_pd(bad, _mm256_and_pd(inside, odd));
      v = _mm256_and_pd(inside, _mm256_add_pd(_mm256_mul_pd(half, p), _mm256_mul_pd(half, f)));
    }
    if (_mm256_movemask_pd(bad) != 0) break;
    _mm256_storeu_pd(out + j, v);
    const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
    acc += _mm_cvtsd_f64(lo);
    acc += _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
    acc += _mm_cvtsd_f64(hi);
    acc += _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
  }
  sum = acc;
  col = j;
}
#endif

// Unscaled source of row i into out, and its values added to sum in column
// order (points outside the plasma add +0.0, which changes no sum of
// non-negative terms).
Status source_row(const double* psi, const double* rr, double* out, std::size_t i, std::size_t nr, double psi_axis,
                  double denom, double mu0, double& sum) {
  std::size_t j = 0;
#if defined(__x86_64__)
  if (simd_tier() >= SimdTier::Avx2) source_row_avx2(psi, rr, out, nr, psi_axis, denom, mu0, sum, j);
#endif
  double acc = sum;
  for (; j < nr; ++j) {
    if (Status st = source_point(psi[j], rr[j], psi_axis, denom, mu0, i, j, out[j]); !st) return st;
    acc += out[j];
  }
  sum = acc;
  return ok_status();
}

// out := out * scale (or 0.0 when not scaled) and, when rhs is given,
// rhs := rr * neg_mu0 * out; false when some scaled value is not finite.
bool scale_source(Array2& out, Array2* rhs, const Array2& rr, bool scaled, double scale, double neg_mu0) {
  double* o = out.data.data();
  double* f = rhs ? rhs->data.data() : nullptr;
  const double* r = rr.data.data();
  const std::size_t n = out.data.size();
  std::size_t k = 0;
  bool finite = true;
#if defined(__SSE2__)
  const __m128d vs = _mm_set1_pd(scale), vmu = _mm_set1_pd(neg_mu0), vmax = _mm_set1_pd(DBL_MAX);
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d bad = _mm_setzero_pd();
  for (; k + 2 <= n; k += 2) {
    const __m128d v = scaled ? _mm_mul_pd(_mm_loadu_pd(o + k), vs) : _mm_setzero_pd();
    _mm_storeu_pd(o + k, v);
    bad = _mm_or_pd(bad, _mm_cmpnle_pd(_mm_andnot_pd(sign, v), vmax));
    if (f) _mm_storeu_pd(f + k, _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(r + k), vmu), v));
  }
  finite = _mm_movemask_pd(bad) == 0;
#endif
  for (; k < n; ++k) {
    const double v = scaled ? o[k] * scale : 0.0;
    o[k] = v;
    finite = finite && std::isfinite(v);
    if (f) f[k] = r[k] * neg_mu0 * v;
  }
  return finite;
}

}  // namespace

Status validate_source_inputs(const Array2& psi, const Grid& grid, double psi_axis, double psi_boundary,
                              double mu0, double i_target) {
  const bool shaped = psi.has_shape(grid.nz, grid.nr) && grid.rr.has_shape(grid.nz, grid.nr);
  return check_source_inputs(psi, shaped && !any_non_finite_2d(psi) && !any_non_finite_2d(grid.rr), grid,
                             psi_axis, psi_boundary, mu0, i_target);
}

Status update_source_into(Array2& out, Array2* rhs, const Array2& psi, bool inputs_finite, const Grid& grid,
                          double psi_axis, double psi_boundary, double mu0, double i_target) {
  if (Status st = check_source_inputs(psi, inputs_finite, grid, psi_axis, psi_boundary, mu0, i_target); !st) {
    return st;
  }
  const std::size_t nz = grid.nz, nr = grid.nr;
  if (!out.has_shape(nz, nr)) out = Array2(nz, nr);
  const double denom = psi_boundary - psi_axis;
  double sum = 0.0;
  for (std::size_t i = 0; i < nz; ++i) {
    if (Status st = source_row(psi.row(i), grid.rr.row(i), out.row(i), i, nr, psi_axis, denom, mu0, sum); !st) {
      return st;
    }
  }

  const double current = sum * grid.dr * grid.dz;
  if (!std::isfinite(current)) return FusionError::config("source update current integral became non-finite");
  const bool scaled = std::fabs(current) > 1e-9;
  const double scale = scaled ? i_target / current : 0.0;
  if (scaled && !std::isfinite(scale)) {
    return FusionError::config("source update renormalization scale became non-finite");
  }
  // Scale (or zero) in place, watch for overflow and fill the right-hand side in the same pass.
  if (!scale_source(out, rhs, grid.rr, scaled, scale, -mu0)) {
    return FusionError::config("source update output contains non-finite values");
  }
  return ok_status();
}

Result<Array2> update_source(const Array2& psi, const Grid& grid, double psi_axis, double psi_boundary, double mu0,
                             double i_target) {
  Array2 out;
  const bool shaped = psi.has_shape(grid.nz, grid.nr) && grid.rr.has_shape(grid.nz, grid.nr);
  if (Status st = update_source_into(out, nullptr, psi, shaped && !any_non_finite_2d(psi) && !any_non_finite_2d(grid.rr),
                                     grid, psi_axis, psi_boundary, mu0, i_target);
      !st) {
    return std::move(st).error();
  }
  return out;
}

}  // namespace dd
