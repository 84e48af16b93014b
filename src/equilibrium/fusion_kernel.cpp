// Equilibrium kernel: construction, solver selection and the Picard solve.
#include "equilibrium/fusion_kernel.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "base/memory.hpp"
#include "base/numfmt.hpp"
#include "equilibrium/checks.hpp"
#include "equilibrium/gs_operator.hpp"
#include "equilibrium/profile_source.hpp"
#include "equilibrium/source_update.hpp"
#include "equilibrium/vacuum_flux.hpp"
#include "equilibrium/x_point.hpp"
#include "math/multigrid.hpp"
#include "math/sor.hpp"

namespace dd {

namespace {

// The axes plus four [nz, nr] fields (rr, zz, psi, j_phi), or bad_alloc when
// that cannot be counted or cannot fit in memory. Allocating first and failing
// later is not an option: the kernel zero-fills its fields, and an
// overcommitted allocation would be killed while it is touched.
void reserve_kernel_memory(std::uint64_t nr, std::uint64_t nz) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (nr != 0 && nz > max / nr) throw std::bad_alloc();
  const std::uint64_t points = nr * nz;
  if (points > (max - nr - nz) / 4) throw std::bad_alloc();
  require_fits_in_memory(4 * points + nr + nz, sizeof(double));
}

constexpr double kLargestFinite = 1.7976931348623157e308;

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// rhs = R (-mu0) j_phi
void fill_rhs(Array2& rhs, const Grid& grid, double mu0, const Array2& j_phi) {
  for (std::size_t k = 0; k < rhs.data.size(); ++k) rhs.data[k] = grid.rr.data[k] * (-mu0) * j_phi.data[k];
}

Status check_configuration(const FusionKernel& k) {
  const ReactorConfig& c = k.config;
  const Grid& g = k.grid;
  const double mu0 = c.physics.vacuum_permeability;
  if (!std::isfinite(mu0) || mu0 <= 0.0) {
    return FusionError::config("physics.vacuum_permeability must be finite and > 0");
  }
  if (!std::isfinite(c.physics.plasma_current_target)) {
    return FusionError::physics("physics.plasma_current_target must be finite");
  }
  if (c.solver.max_iterations < 1) return FusionError::config("solver.max_iterations must be >= 1");
  const double thr = c.solver.convergence_threshold;
  if (!std::isfinite(thr) || thr <= 0.0) {
    return FusionError::config("solver.convergence_threshold must be finite and > 0");
  }
  const double a = c.solver.relaxation_factor;
  if (!std::isfinite(a) || a <= 0.0 || a > 1.0) {
    return FusionError::config(fmt("solver.relaxation_factor must be finite and in (0,1], got {}", a));
  }
  const double omega = c.solver.sor_omega;
  if (!std::isfinite(omega) || omega < 1.0 || omega >= 2.0) {
    return FusionError::config(fmt("solver.sor_omega must be finite and in [1,2), got {}", omega));
  }
  if (g.nz < 2 || g.nr < 2) {
    return FusionError::config(fmt("grid dimensions must be >= 2 in both axes, got nz={}, nr={}", g.nz, g.nr));
  }
  if (g.r.size() != g.nr || g.z.size() != g.nz) {
    return FusionError::config(fmt("grid axis lengths must match metadata, got r_len={}, nr={}, z_len={}, nz={}",
                                   g.r.size(), g.nr, g.z.size(), g.nz));
  }
  if (!g.rr.has_shape(g.nz, g.nr) || !g.zz.has_shape(g.nz, g.nr)) {
    return FusionError::config(fmt("grid mesh shape mismatch: expected ({}, {}), rr={}, zz={}", g.nz, g.nr,
                                   fmt_shape(g.rr.rows, g.rr.cols), fmt_shape(g.zz.rows, g.zz.cols)));
  }
  if (any_non_finite_1d(g.r) || any_non_finite_1d(g.z)) {
    return FusionError::config("grid axes must contain only finite coordinates");
  }
  if (any_non_finite_2d(g.rr) || any_non_finite_2d(g.zz)) {
    return FusionError::config("grid mesh coordinates must be finite");
  }
  if (!std::isfinite(g.dr) || g.dr <= 0.0 || !std::isfinite(g.dz) || g.dz <= 0.0) {
    return FusionError::config(fmt("grid spacing must be finite and > 0, got dr={}, dz={}", g.dr, g.dz));
  }
  if (!k.j_phi.has_shape(g.nz, g.nr)) {
    return FusionError::config(fmt("state j_phi shape mismatch: j_phi={}, grid=({}, {})",
                                   fmt_shape(k.j_phi.rows, k.j_phi.cols), g.nz, g.nr));
  }
  if (k.external_profile_mode) {
    if (!k.params_p) return missing_params_p_error();
    if (!k.params_ff) return missing_params_ff_error();
    if (Status s = validate_pedestal_params(*k.params_p, "params_p"); !s) return s;
    if (Status s = validate_pedestal_params(*k.params_ff, "params_ff"); !s) return s;
  }
  return ok_status();
}

// Unit-width Gaussian centred at (Rc, 0), scaled to integrate to ip when its
// integral is positive.
void seed_current(Array2& j_phi, const Grid& g, const GridDimensions& dims, double ip) {
  const double rc = (dims.R_min + dims.R_max) * 0.5;
  double sum = 0.0;
  for (std::size_t k = 0; k < j_phi.data.size(); ++k) {
    const double z = g.zz.data[k];
    const double dr = g.rr.data[k] - rc;
    j_phi.data[k] = std::exp(-0.5 * (z * z + dr * dr));
    sum += j_phi.data[k];
  }
  const double total = sum * g.dr * g.dz;
  if (total > 0.0) {
    const double scale = ip / total;
    for (double& v : j_phi.data) v *= scale;
  }
}

}  // namespace

FusionKernel make_fusion_kernel(ReactorConfig config) {
  const std::uint64_t nr = config.grid_resolution[0];
  const std::uint64_t nz = config.grid_resolution[1];
  reserve_kernel_memory(nr, nz);
  FusionKernel k;
  const GridDimensions& d = config.dimensions;
  k.grid = make_grid(nr, nz, d.R_min, d.R_max, d.Z_min, d.Z_max);
  k.psi = Array2(static_cast<std::size_t>(nz), static_cast<std::size_t>(nr));
  k.j_phi = Array2(static_cast<std::size_t>(nz), static_cast<std::size_t>(nr));
  k.config = std::move(config);
  return k;
}

Result<FusionKernel> load_fusion_kernel(std::string_view config_path) {
  Result<ReactorConfig> config = load_reactor_config(config_path);
  if (!config) return std::move(config).error();
  return make_fusion_kernel(std::move(config).value());
}

Result<EquilibriumResult> solve_equilibrium(FusionKernel& k) {
  const auto start = std::chrono::steady_clock::now();
  if (Status s = check_configuration(k); !s) return std::move(s).error();

  const ReactorConfig& cfg = k.config;
  const Grid& g = k.grid;
  const double mu0 = cfg.physics.vacuum_permeability;
  const double ip = cfg.physics.plasma_current_target;
  const double relax = cfg.solver.relaxation_factor;
  const bool profiles = k.external_profile_mode;

  Result<Array2> vac = compute_vacuum_flux(g, cfg.coils, mu0);
  if (!vac) return std::move(vac).error();
  const Array2& vacuum = vac.value();
  k.psi = vacuum;

  seed_current(k.j_phi, g, cfg.dimensions, ip);
  Array2 rhs(k.psi.rows, k.psi.cols);
  fill_rhs(rhs, g, mu0, k.j_phi);

  for (int sweep = 0; sweep < 50; ++sweep) {
    if (profiles) {
      sor_sweep(k.psi, rhs, g, 1.8);
    } else {
      k.psi = jacobi_sweep(k.psi, rhs, g.dr);
    }
  }

  Array2 best = k.psi;
  double best_residual = kLargestFinite;
  Array2 trial;
  const std::size_t nz = g.nz, nr = g.nr;
  const double points = static_cast<double>(nz * nr);

  std::uint64_t iteration = 0;
  bool converged = false;
  double residual = 0.0;
  double axis_r = 0.0, axis_z = 0.0, psi_axis = 0.0, psi_boundary = 0.0;
  XPoint xp;
  while (true) {
    const std::uint64_t idx = iteration;
    ++iteration;

    // Magnetic axis: the first maximum in row-major order.
    double maxval = -INFINITY;
    std::size_t ai = 0, aj = 0;
    for (std::size_t i = 0; i < nz; ++i) {
      const double* row = k.psi.row(i);
      for (std::size_t j = 0; j < nr; ++j) {
        if (row[j] > maxval) {
          maxval = row[j];
          ai = i;
          aj = j;
        }
      }
    }
    axis_r = g.r[aj];
    axis_z = g.z[ai];

    Result<XPoint> x = find_x_point(k.psi, g, cfg.dimensions.Z_min);
    if (!x) return std::move(x).error();
    xp = x.value();

    psi_axis = std::fabs(maxval) < 1e-6 ? 1e-6 : maxval;
    psi_boundary = std::fabs(psi_axis - xp.psi) < 0.1 ? 0.1 * psi_axis : xp.psi;

    Result<Array2> source = profiles ? update_source_profiles(k.psi, g, psi_axis, psi_boundary, mu0, ip,
                                                               *k.params_p, *k.params_ff)
                                     : update_source(k.psi, g, psi_axis, psi_boundary, mu0, ip);
    if (!source) return std::move(source).error();
    k.j_phi = std::move(source).value();
    if (k.particle_j_phi) {
      Result<Array2> blended = blend_particle_current(k.j_phi, *k.particle_j_phi, g, ip, k.particle_coupling);
      if (!blended) return std::move(blended).error();
      k.j_phi = std::move(blended).value();
    }
    fill_rhs(rhs, g, mu0, k.j_phi);

    trial = k.psi;
    if (!k.use_multigrid) {
      if (profiles) {
        for (int s = 0; s < 50; ++s) sor_sweep(trial, rhs, g, 1.8);
      } else {
        kernel_sor_sweep(trial, rhs, g, cfg.solver.sor_omega);
      }
    } else if (!profiles) {
      (void)multigrid_solve(trial, rhs, g, MultigridParams{}, 1, 0.0);
    } else if (!multigrid_solve(trial, rhs, g, MultigridParams{}, 50, 1e-8).converged) {
      for (int s = 0; s < 50; ++s) sor_sweep(trial, rhs, g, 1.8);
    }

    // The coils' vacuum flux holds the edges.
    for (std::size_t j = 0; j < nr; ++j) {
      trial(0, j) = vacuum(0, j);
      trial(nz - 1, j) = vacuum(nz - 1, j);
    }
    for (std::size_t i = 0; i < nz; ++i) {
      trial(i, 0) = vacuum(i, 0);
      trial(i, nr - 1) = vacuum(i, nr - 1);
    }

    if (any_non_finite_2d(trial)) {
      k.psi = std::move(best);
      return FusionError::solver_diverged(idx, "NaN or Inf detected in solution");
    }

    double change = 0.0;
    for (std::size_t p = 0; p < trial.data.size(); ++p) {
      const double old = k.psi.data[p];
      change += std::fabs(trial.data[p] - old);
      k.psi.data[p] = relax * trial.data[p] + (1.0 - relax) * old;
    }
    residual = change / points;

    if (best_residual > residual) {
      best = k.psi;
      best_residual = residual;
    }
    if (residual < cfg.solver.convergence_threshold) {
      converged = true;
      break;
    }
    if (iteration == cfg.solver.max_iterations) break;
  }

  Result<std::pair<Array2, Array2>> field = compute_b_field(k.psi, g);
  if (!field) return std::move(field).error();
  k.b_r = std::move(field.value().first);
  k.b_z = std::move(field.value().second);
  k.magnetic_axis = std::make_pair(axis_r, axis_z);
  k.x_point = std::make_pair(xp.r, xp.z);
  k.psi_axis = psi_axis;
  k.psi_boundary = psi_boundary;

  EquilibriumResult out;
  out.converged = converged;
  out.iterations = iteration;
  out.residual = residual;
  out.axis_r = axis_r;
  out.axis_z = axis_z;
  out.x_point_r = xp.r;
  out.x_point_z = xp.z;
  out.psi_axis = psi_axis;
  out.psi_boundary = psi_boundary;
  out.solve_time_ms = elapsed_ms(start);
  return out;
}

Result<ThermodynamicsResult> calculate_thermodynamics(const FusionKernel& k, double p_aux_mw) {
  return compute_power_balance(k.psi, k.grid, k.psi_axis, k.psi_boundary, p_aux_mw);
}

std::optional<bool> parse_solver_method(std::string_view method) {
  std::string folded(method);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded == "sor" || folded == "picard_sor") return false;
  if (folded == "mg" || folded == "multigrid" || folded == "picard_multigrid") return true;
  return std::nullopt;
}

std::string unknown_solver_method_message(std::string_view method) {
  return "Unknown solver method '" + std::string(method) + "'. Use 'sor' or 'multigrid'.";
}

}  // namespace dd
