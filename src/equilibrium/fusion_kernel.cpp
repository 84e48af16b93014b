// Equilibrium kernel: construction, solver selection and the Picard solve.
#include "equilibrium/fusion_kernel.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

#include "base/lanes.hpp"
#include "base/memory.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"
#include "equilibrium/checks.hpp"
#include "equilibrium/gs_operator.hpp"
#include "equilibrium/profile_source.hpp"
#include "equilibrium/source_update.hpp"
#include "equilibrium/vacuum_flux.hpp"
#include "equilibrium/x_point.hpp"
#include "math/gs_stencil.hpp"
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

// Axis and finiteness of a psi that no relaxation pass wrote.
PicardRelaxation scan_psi(const Array2& psi) {
  PicardRelaxation out;
  for (std::size_t i = 0; i < psi.rows; ++i) {
    const double* row = psi.row(i);
    for (std::size_t j = 0; j < psi.cols; ++j) {
      if (row[j] > out.maxval) {
        out.maxval = row[j];
        out.ai = i;
        out.aj = j;
      }
      out.psi_finite = out.psi_finite && std::isfinite(row[j]);
    }
  }
  return out;
}

// Columns j ... of one row, L at a time: the change summed in column order,
// the row's maximum (a NaN never replaces it) and the finiteness of the old
// and the new values.
template <class V>
DD_LANES_INLINE void relax_row(double* t, const double* old, std::size_t j, std::size_t nr, double a, double b,
                               double& change, double& row_max, bool& trial_finite, bool& psi_finite) {
  constexpr std::size_t L = lanes_of<V>;
  const V va = splat<V>(a), vb = splat<V>(b);
  V top = splat<V>(row_max);
  MaskOf<V> trial_ok = all_lanes<V>(), psi_ok = all_lanes<V>();
  double sum = change;
  for (; j + L <= nr; j += L) {
    const V v = load<V>(t + j), o = load<V>(old + j);
    sum = sum_in_order(sum, abs_of(v - o));
    const V next = va * v + vb * o;
    store(t + j, next);
    trial_ok = trial_ok & is_finite(v);
    psi_ok = psi_ok & is_finite(next);
    top = max_keep(next, top);
  }
  change = sum;
  row_max = max_lane(row_max, top);
  trial_finite = trial_finite && all(trial_ok);
  psi_finite = psi_finite && all(psi_ok);
  if constexpr (!std::is_same_v<V, double>) {
    relax_row<Narrower<V>>(t, old, j, nr, a, b, change, row_max, trial_finite, psi_finite);
  }
}

template <class V>
DD_LANES_INLINE PicardRelaxation relax_rows(Array2& trial, const Array2& psi, double a) {
  PicardRelaxation out;
  const double b = 1.0 - a;
  for (std::size_t i = 0; i < trial.rows; ++i) {
    double* t = trial.row(i);
    double row_max = -INFINITY;
    relax_row<V>(t, psi.row(i), 0, trial.cols, a, b, out.change, row_max, out.trial_finite, out.psi_finite);
    if (row_max > out.maxval) {
      // The first column holding the row's maximum: a strictly-greater scan
      // keeps the first of equal values (0.0 and -0.0 included).
      std::size_t c = 0;
      while (!(t[c] == row_max)) ++c;
      out.maxval = t[c];
      out.ai = i;
      out.aj = c;
    }
  }
  return out;
}

// Stops at avx2: the change is summed in order, a chain of dependent adds,
// and scalar adds take longer while 512-bit instructions are in flight.
struct Relax {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static PicardRelaxation run(Array2& trial, const Array2& psi, double a) {
    return relax_rows<V>(trial, psi, a);
  }
};

}  // namespace

PicardRelaxation relax_picard(Array2& trial, const Array2& psi, double a) {
  check(trial.same_shape(psi), "relaxation needs two fields of one shape");
  return run_tiered<Relax>(trial, psi, a);
}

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

  // Work arrays of the whole call: `spare` takes each trial, `best` the best
  // state when it is not the current psi, `source` each new current.
  Array2 spare(k.psi.rows, k.psi.cols);
  for (int sweep = 0; sweep < 50; ++sweep) {
    if (profiles) {
      sor_sweep(k.psi, rhs, g, 1.8);
    } else {
      jacobi_sweep_into(spare, k.psi, rhs, g.dr);
      std::swap(k.psi, spare);
    }
  }

  // The mesh never changes during the call: column weights, the X-point
  // search region and the finiteness of rr are found once.
  const std::optional<GsColumns> kernel_cols = gs_columns(g, true);
  const XPointRegion region = x_point_region(g, cfg.dimensions.Z_min);
  const bool rr_finite = !any_non_finite_2d(g.rr);

  // The best state is psi itself until psi moves past it; then the arrays
  // trade places, so no state is ever copied.
  Array2 best(k.psi.rows, k.psi.cols);
  bool best_is_current = true;
  double best_residual = kLargestFinite;
  Array2 source;
  const std::size_t nz = g.nz, nr = g.nr;
  const double points = static_cast<double>(nz * nr);

  PicardRelaxation state = scan_psi(k.psi);
  std::uint64_t iteration = 0;
  bool converged = false;
  double residual = 0.0;
  double axis_r = 0.0, axis_z = 0.0, psi_axis = 0.0, psi_boundary = 0.0;
  XPoint xp;
  while (true) {
    const std::uint64_t idx = iteration;
    ++iteration;

    // Magnetic axis: the first maximum in row-major order, found by the pass
    // that wrote psi.
    axis_r = g.r[state.aj];
    axis_z = g.z[state.ai];
    const double maxval = state.maxval;

    Result<XPoint> x = find_x_point(k.psi, state.psi_finite, g, cfg.dimensions.Z_min, region);
    if (!x) return std::move(x).error();
    xp = x.value();

    psi_axis = std::fabs(maxval) < 1e-6 ? 1e-6 : maxval;
    psi_boundary = std::fabs(psi_axis - xp.psi) < 0.1 ? 0.1 * psi_axis : xp.psi;

    const bool blend = k.particle_j_phi.has_value();
    if (profiles) {
      Result<Array2> fresh =
          update_source_profiles(k.psi, g, psi_axis, psi_boundary, mu0, ip, *k.params_p, *k.params_ff);
      if (!fresh) return std::move(fresh).error();
      source = std::move(fresh).value();
    } else if (Status st = update_source_into(source, blend ? nullptr : &rhs, k.psi, state.psi_finite && rr_finite,
                                              g, psi_axis, psi_boundary, mu0, ip);
               !st) {
      return std::move(st).error();
    }
    std::swap(k.j_phi, source);
    if (blend) {
      // A failed blend leaves the unblended source in the kernel.
      Result<Array2> blended = blend_particle_current(k.j_phi, *k.particle_j_phi, g, ip, k.particle_coupling);
      if (!blended) return std::move(blended).error();
      k.j_phi = std::move(blended).value();
    }
    if (profiles || blend) fill_rhs(rhs, g, mu0, k.j_phi);

    Array2& trial = spare;
    trial.data = k.psi.data;
    if (!k.use_multigrid) {
      if (profiles) {
        for (int s = 0; s < 50; ++s) sor_sweep(trial, rhs, g, 1.8);
      } else {
        kernel_sor_sweep(trial, rhs, g, cfg.solver.sor_omega, kernel_cols ? &*kernel_cols : nullptr);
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

    // Under-relaxation into the trial's own array, which becomes psi.
    state = relax_picard(trial, k.psi, relax);
    if (!state.trial_finite) {
      if (!best_is_current) std::swap(k.psi, best);
      return FusionError::solver_diverged(idx, "NaN or Inf detected in solution");
    }
    residual = state.change / points;

    const bool improved = best_residual > residual;
    if (improved) best_residual = residual;
    if (best_is_current && !improved) {
      std::swap(best, k.psi);  // the old psi stays behind as the best state
      best_is_current = false;
    } else if (improved) {
      best_is_current = true;
    }
    std::swap(k.psi, spare);  // psi is the relaxed trial; spare the free array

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
