// Linear-in-flux current source with renormalisation to the target current.
#include "equilibrium/source_update.hpp"

#include <cfloat>
#include <cmath>
#include <type_traits>

#include "base/finite.hpp"
#include "base/lanes.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"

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

// The unscaled source at L points: psi_n, the value (+0.0 outside the
// plasma) and the lanes that pass every check.
template <class V>
struct SourceLanes {
  V psi_n, value;
  MaskOf<V> ok;
};

template <class V>
DD_LANES_INLINE SourceLanes<V> source_lanes(V psi, V r, V psi_axis, V denom, V mu0) {
  SourceLanes<V> out{(psi - psi_axis) / denom, splat<V>(0.0), {}};
  out.ok = is_finite(out.psi_n);
  const MaskOf<V> inside = (out.psi_n >= splat<V>(0.0)) & (out.psi_n < splat<V>(1.0));
  if (any(inside)) {
    const V rest = splat<V>(1.0) - out.psi_n;
    const V p = rest * r;
    const V f = rest / (r * mu0);
    const MaskOf<V> fine = (r > splat<V>(0.0)) & is_finite(p) & is_finite(f);
    out.ok = out.ok & (fine | !inside);
    out.value = select<V>(inside, splat<V>(0.5) * p + splat<V>(0.5) * f, out.value);
  }
  return out;
}

struct SourceArgs {
  double psi_axis, denom, mu0;
};

// The error of the first point of a row that fails a check, in the order of
// the checks.
Status row_failure(const double* psi, const double* rr, std::size_t i, std::size_t nr, const SourceArgs& k) {
  for (std::size_t j = 0; j < nr; ++j) {
    const SourceLanes<double> v = source_lanes(psi[j], rr[j], k.psi_axis, k.denom, k.mu0);
    if (v.ok) continue;
    if (!std::isfinite(v.psi_n)) {
      return FusionError::config(fmt("source update produced non-finite psi_norm at ({}, {})", i, j));
    }
    if (rr[j] <= 0.0) {
      return FusionError::config(
          fmt("source update requires R > 0 inside plasma at ({}, {}), got {}", i, j, rr[j]));
    }
    return FusionError::config(fmt("source update produced non-finite current components at ({}, {})", i, j));
  }
  return ok_status();
}

// Columns j ... of a row into out, L at a time, the values added to sum in
// column order (points outside the plasma add +0.0, which changes no sum of
// non-negative terms); false when some point fails a check, and then out
// and sum hold nothing useful.
template <class V>
DD_LANES_INLINE bool source_row(const double* psi, const double* rr, double* out, std::size_t j, std::size_t nr,
                                const SourceArgs& k, double& sum) {
  constexpr std::size_t L = lanes_of<V>;
  const V axis = splat<V>(k.psi_axis), denom = splat<V>(k.denom), mu0 = splat<V>(k.mu0);
  MaskOf<V> ok = all_lanes<V>();
  double acc = sum;
  for (; j + L <= nr; j += L) {
    const SourceLanes<V> v = source_lanes(load<V>(psi + j), load<V>(rr + j), axis, denom, mu0);
    ok = ok & v.ok;
    store(out + j, v.value);
    acc = sum_in_order(acc, v.value);
  }
  sum = acc;
  if constexpr (std::is_same_v<V, double>) {
    return ok;
  } else {
    return source_row<Narrower<V>>(psi, rr, out, j, nr, k, sum) && all(ok);
  }
}

template <class V>
DD_LANES_INLINE Status source_rows(Array2& out, const Array2& psi, const Array2& rr, const SourceArgs& k,
                                   double& sum) {
  for (std::size_t i = 0; i < out.rows; ++i) {
    if (!source_row<V>(psi.row(i), rr.row(i), out.row(i), 0, out.cols, k, sum)) {
      return row_failure(psi.row(i), rr.row(i), i, out.cols, k);
    }
  }
  return ok_status();
}

// out := out * scale (or 0.0 when not scaled) and, when rhs is given,
// rhs := rr * neg_mu0 * out; false when some scaled value is not finite.
template <class V>
DD_LANES_INLINE bool scale_values(double* o, double* f, const double* r, std::size_t k, std::size_t n, bool scaled,
                                  double scale, double neg_mu0) {
  constexpr std::size_t L = lanes_of<V>;
  const V vs = splat<V>(scale), vmu = splat<V>(neg_mu0);
  MaskOf<V> ok = all_lanes<V>();
  for (; k + L <= n; k += L) {
    const V v = scaled ? load<V>(o + k) * vs : splat<V>(0.0);
    store(o + k, v);
    ok = ok & is_finite(v);
    if (f) store(f + k, load<V>(r + k) * vmu * v);
  }
  if constexpr (std::is_same_v<V, double>) {
    return ok;
  } else {
    return scale_values<Narrower<V>>(o, f, r, k, n, scaled, scale, neg_mu0) && all(ok);
  }
}

template <class V>
DD_LANES_INLINE bool scale_source(Array2& out, Array2* rhs, const Array2& rr, bool scaled, double scale,
                                  double neg_mu0) {
  return scale_values<V>(out.data.data(), rhs ? rhs->data.data() : nullptr, rr.data.data(), 0, out.data.size(),
                         scaled, scale, neg_mu0);
}

// Both stop at avx2. The rows divide twice a point (eight lanes divide no
// faster per point than four) and sum in order, a chain of dependent adds
// that runs slower beside 512-bit instructions; the scaling pass measured
// slower at width 8.
struct SourceRows {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static Status run(Array2& out, const Array2& psi, const Array2& rr, const SourceArgs& k,
                                    double& sum) {
    return source_rows<V>(out, psi, rr, k, sum);
  }
};

struct ScaleSource {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static bool run(Array2& out, Array2* rhs, const Array2& rr, bool scaled, double scale,
                                  double neg_mu0) {
    return scale_source<V>(out, rhs, rr, scaled, scale, neg_mu0);
  }
};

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
  const SourceArgs args{psi_axis, psi_boundary - psi_axis, mu0};
  double sum = 0.0;
  Status st = run_tiered<SourceRows>(out, psi, grid.rr, args, sum);
  if (!st) return st;

  const double current = sum * grid.dr * grid.dz;
  if (!std::isfinite(current)) return FusionError::config("source update current integral became non-finite");
  const bool scaled = std::fabs(current) > 1e-9;
  const double scale = scaled ? i_target / current : 0.0;
  if (scaled && !std::isfinite(scale)) {
    return FusionError::config("source update renormalization scale became non-finite");
  }
  // Scale (or zero) in place, watch for overflow and fill the right-hand side in the same pass.
  const bool finite = run_tiered<ScaleSource>(out, rhs, grid.rr, scaled, scale, -mu0);
  if (!finite) {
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
