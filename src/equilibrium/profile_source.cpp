// External-profile current source and particle-current blend.
#include "equilibrium/profile_source.hpp"

#include <cmath>

#include "base/numfmt.hpp"
#include "equilibrium/checks.hpp"
#include "equilibrium/source_update.hpp"

namespace dd {

namespace {

// Plain sum over every cell times dr dz, with no 2 pi R factor, so it totals the current crossing
// the R-Z plane; cells outside the plasma count too.
double integral(const Array2& a, const Grid& grid) {
  double sum = 0.0;
  for (double v : a.data) sum += v;
  return sum * grid.dr * grid.dz;
}

}  // namespace

Result<Array2> update_source_profiles(const Array2& psi, const Grid& grid, double psi_axis, double psi_boundary,
                                      double mu0, double i_target, const PedestalParams& params_p,
                                      const PedestalParams& params_ff) {
  // All inputs are checked before any output is built, so a failure returns no partial map.
  if (Status s = validate_source_inputs(psi, grid, psi_axis, psi_boundary, mu0, i_target); !s) return s.error();
  if (Status s = validate_pedestal_params(params_p, "params_p"); !s) return s.error();
  if (Status s = validate_pedestal_params(params_ff, "params_ff"); !s) return s.error();

  const std::size_t nz = grid.nz, nr = grid.nr;
  Array2 out(nz, nr);
  for (std::size_t i = 0; i < nz; ++i) {
    for (std::size_t j = 0; j < nr; ++j) {
      // Computed and checked at every point, inside the plasma or not, so one non-finite flux
      // anywhere stops the update.
      const double psi_n = (psi.at(i, j) - psi_axis) / (psi_boundary - psi_axis);
      if (!std::isfinite(psi_n)) {
        return FusionError::config(fmt("profile source update produced non-finite psi_norm at ({}, {})", i, j));
      }
      // Points outside 0 <= psi_n < 1, NaN included, are skipped and not written; R is checked
      // only for the points kept.
      if (!(psi_n >= 0.0 && psi_n < 1.0)) continue;
      const double r = grid.rr.at(i, j);
      if (r <= 0.0) {
        return FusionError::config(
            fmt("profile source update requires R > 0 inside plasma at ({}, {}), got {}", i, j, r));
      }
      const double dp = pedestal_profile(psi_n, params_p);
      const double dff = pedestal_profile(psi_n, params_ff);
      if (!std::isfinite(dp) || !std::isfinite(dff)) {
        return FusionError::config(fmt("profile source update produced non-finite profile values at ({}, {})", i, j));
      }
      // c1 = R p' and c2 = FF'/(mu0 R) come from the two pedestal shapes; the equal 0.5 weights
      // cancel in the renormalisation below whenever it runs. Example with mu0 = 1, R = 2 and both
      // shapes 1: 0.5 * 0.25 + 0.5 * 2 = 1.125.
      const double c1 = r * dp;
      const double c2 = (1.0 / (mu0 * r)) * dff;
      if (!std::isfinite(c1) || !std::isfinite(c2)) {
        return FusionError::config(
            fmt("profile source update produced non-finite current components at ({}, {})", i, j));
      }
      out(i, j) = 0.5 * c2 + 0.5 * c1;
    }
  }

  const double total = integral(out, grid);
  if (!std::isfinite(total)) return FusionError::config("profile source update current integral became non-finite");
  // Scales so the integral equals i_target, e.g. total 2e6 and i_target 1e7 give scale 5; a total
  // within 1e-9 of zero yields an all-zero map, not an error.
  if (std::fabs(total) > 1e-9) {
    const double scale = i_target / total;
    if (!std::isfinite(scale)) {
      return FusionError::config("profile source update renormalization scale became non-finite");
    }
    for (double& v : out.data) v *= scale;
  } else {
    for (double& v : out.data) v = 0.0;
  }
  if (any_non_finite_2d(out)) return FusionError::config("profile source update output contains non-finite values");
  return out;
}

Result<Array2> blend_particle_current(const Array2& fluid_j_phi, const Array2& particle_j_phi, const Grid& grid,
                                      double i_target, double coupling) {
  if (Status s = validate_grid(grid, "particle current blend"); !s) return s.error();
  const std::size_t nz = grid.nz, nr = grid.nr;
  if (!fluid_j_phi.has_shape(nz, nr) || !particle_j_phi.has_shape(nz, nr)) {
    return FusionError::physics(fmt("Particle-current blend shape mismatch: expected {}, fluid {}, particle {}",
                                    fmt_shape(nz, nr), fmt_shape(fluid_j_phi.rows, fluid_j_phi.cols),
                                    fmt_shape(particle_j_phi.rows, particle_j_phi.cols)));
  }
  // Coupling 1 keeps only the particle current, 0 only the fluid current.
  if (!std::isfinite(coupling) || coupling < 0.0 || coupling > 1.0) {
    return FusionError::physics("particle_coupling must be finite and in [0, 1]");
  }
  if (!std::isfinite(i_target)) return FusionError::physics("i_target must be finite");
  if (any_non_finite_2d(fluid_j_phi) || any_non_finite_2d(particle_j_phi)) {
    return FusionError::physics("fluid_j_phi and particle_j_phi must be finite");
  }

  Array2 out(nz, nr);
  for (std::size_t k = 0; k < out.data.size(); ++k) {
    // The shapes matched above, so both maps share one flat layout; e.g. coupling 0.25, particle 4
    // and fluid 8 give 1 + 6 = 7 before scaling.
    out.data[k] = particle_j_phi.data[k] * coupling + fluid_j_phi.data[k] * (1.0 - coupling);
  }
  const double total = integral(out, grid);
  if (!std::isfinite(total)) return FusionError::physics("blended current integral became non-finite");
  if (std::fabs(total) > 1e-9) {
    const double scale = i_target / total;
    if (!std::isfinite(scale)) return FusionError::physics("blended current scale became non-finite");
    for (double& v : out.data) v *= scale;
  } else if (std::fabs(i_target) > 1e-9) {
    return FusionError::physics(
        fmt("cannot renormalize blended current: |i_current| <= {} while |i_target| > {}", 1e-9, 1e-9));
  } else {
    for (double& v : out.data) v = 0.0;
  }
  if (any_non_finite_2d(out)) return FusionError::physics("blended current map contains non-finite values");
  return out;
}

}  // namespace dd
