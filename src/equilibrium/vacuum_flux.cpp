// Coil vacuum flux by the filament-loop Green's function.
#include "equilibrium/vacuum_flux.hpp"

#include <cmath>

#include "base/finite.hpp"
#include "base/numfmt.hpp"

namespace dd {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Complete elliptic integrals of the first and second kind in terms of the
// complementary parameter m1 = 1 - m (Abramowitz & Stegun 17.3.34, 17.3.36).
double elliptic_k(double m1, double log_m1) {
  // K is a polynomial in m1 minus another times log(m1). As m1 goes to 0 the log term grows
  // without bound, which is why the caller keeps m1 above zero.
  double a = (((0.01451196212 * m1 + 0.03742563713) * m1 + 0.03590092383) * m1 + 0.09666344259) * m1 + 1.38629436112;
  double b = (((0.00441787012 * m1 + 0.03328355346) * m1 + 0.06880248576) * m1 + 0.12498593597) * m1 + 0.5;
  return a - b * log_m1;
}

// Both a and b carry a factor m1, and m1 log m1 tends to 0, so E approaches 1 as m1 goes to 0.
double elliptic_e(double m1, double log_m1) {
  double a = (((0.01736506451 * m1 + 0.04757383546) * m1 + 0.0626060122) * m1 + 0.44325141463) * m1;
  double b = (((0.00526449639 * m1 + 0.04069697526) * m1 + 0.09200180037) * m1 + 0.2499836831) * m1;
  return 1.0 + a - b * log_m1;
}

}  // namespace

Result<double> coil_green_function(double rc, double zc, double r, double z, double mu0) {
  const double dr = r - rc;
  const double dz = z - zc;
  // Points closer than 1e-12 m to the filament (squared distance below 1e-24) return 0 in place of
  // the logarithmic singularity.
  if (dr * dr + dz * dz < 1e-24) return 0.0;

  const double sum_r = rc + r;
  // den is a sum of squares, so it can only be zero when rc + r and dz are both zero. It can only
  // be infinite through overflow.
  const double den = sum_r * sum_r + dz * dz;
  if (std::isnan(den) || den == INFINITY || den == 0.0) {
    return FusionError::config("vacuum field denominator became non-finite or non-positive");
  }
  // For r, rc > 0, 4 r rc <= (r + rc)^2 keeps m within [0, 1]. Equality needs r = rc and dz = 0,
  // which the filament test has already excluded.
  double m = 4.0 * r * rc / den;
  if (!std::isfinite(m)) return FusionError::config("vacuum field k^2 became non-finite");
  // The clamps keep sqrt(m) from dividing by zero and keep log(m1) finite. For example, a point on
  // the axis (r = 0) gives m = 0, raised to 1e-12.
  m = std::fmax(m, 1e-12);
  m = std::fmin(m, 0.999999999999);

  const double m1 = 1.0 - m;
  const double log_m1 = std::log(m1);
  const double k = elliptic_k(m1, log_m1);
  const double e = elliptic_e(m1, log_m1);
  if (!std::isfinite(k) || !std::isfinite(e)) {
    return FusionError::config("vacuum field elliptic integrals became non-finite");
  }
  const double g = ((2.0 - m) * k - 2.0 * e) / std::sqrt(m) * std::sqrt(rc * r) * (mu0 / kTwoPi);
  // A negative r or rc makes sqrt(rc * r) NaN, and that is reported here.
  if (!std::isfinite(g)) return FusionError::config("vacuum field coil flux contribution became non-finite");
  return g;
}

Result<Array2> compute_vacuum_flux(const Grid& grid, std::span<const CoilConfig> coils, double mu0) {
  // Permeability and grid are checked before any coil is looked at.
  if (!std::isfinite(mu0) || mu0 <= 0.0) {
    return FusionError::config(fmt("vacuum permeability mu0 must be finite and > 0, got {}", mu0));
  }
  const std::uint64_t nz = grid.nz, nr = grid.nr;
  if (nz == 0 || nr == 0) return FusionError::config("vacuum field grid must have nz,nr >= 1");
  if (!grid.rr.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("grid.rr shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, grid.rr.rows, grid.rr.cols));
  }
  if (!grid.zz.has_shape(nz, nr)) {
    return FusionError::config(
        fmt("grid.zz shape mismatch: expected ({}, {}), got ({}, {})", nz, nr, grid.zz.rows, grid.zz.cols));
  }
  if (any_non_finite_2d(grid.rr) || any_non_finite_2d(grid.zz)) {
    return FusionError::config("vacuum field grid coordinates must be finite");
  }

  Array2 psi(nz, nr);
  for (const CoilConfig& coil : coils) {
    // Coils are validated one at a time inside the loop. A bad coil fails the call even after
    // earlier coils were summed, and the partial map is discarded.
    if (!std::isfinite(coil.r) || coil.r <= 0.0) {
      return FusionError::config(fmt("coil radius must be finite and > 0, got {}", coil.r));
    }
    if (!std::isfinite(coil.z) || !std::isfinite(coil.current)) {
      return FusionError::config("coil z/current must be finite");
    }
    // This catches an overflow of current times mu0 before the grid loop. The loop itself
    // multiplies g by the current directly.
    if (!std::isfinite(coil.current * mu0 / kTwoPi)) return FusionError::config("coil prefactor became non-finite");
    for (std::size_t i = 0; i < nz; ++i) {
      const double* rr = grid.rr.row(i);
      const double* zz = grid.zz.row(i);
      double* out = psi.row(i);
      for (std::size_t j = 0; j < nr; ++j) {
        Result<double> g = coil_green_function(coil.r, coil.z, rr[j], zz[j], mu0);
        if (!g) return std::move(g).error();
        // Contributions add point by point, so the map is the superposition of all coils. With an
        // empty list, psi is returned as constructed.
        out[j] += g.value() * coil.current;
      }
    }
  }
  // Each term is finite, but the sum over many coils can still overflow, so the whole map is
  // checked once at the end.
  if (any_non_finite_2d(psi)) return FusionError::config("vacuum field result contains non-finite values");
  return psi;
}

}  // namespace dd
