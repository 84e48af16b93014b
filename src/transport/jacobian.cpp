// Pedestal forward model, analytic and finite-difference Jacobians.
#include "transport/jacobian.hpp"

#include <cmath>

#include "equilibrium/checks.hpp"

namespace dd {

// Each probe must satisfy the negated test, so a NaN fails because every comparison with it is
// false, and -0.0 passes because -0.0 >= 0.0 holds. The first bad probe ends the scan. An empty
// span passes.
Status check_probe_psi(std::span<const double> probes) {
  for (double psi : probes) {
    if (!(std::isfinite(psi) && psi >= 0.0 && psi <= 1.0)) {
      return FusionError::config("probe_psi_norm values must be finite and within [0, 1]");
    }
  }
  return ok_status();
}

namespace {
// Probes finite and in [0, 1], both records valid ("params_p", "params_ff").
Status check_forward_inputs(std::span<const double> probes, const PedestalParams& p, const PedestalParams& ff) {
  // The probes are checked before either record, and p before ff, so the error returned names the
  // first check that fails.
  if (auto st = check_probe_psi(probes); !st) return st;
  if (auto st = validate_pedestal_params(p, "params_p"); !st) return st;
  return validate_pedestal_params(ff, "params_ff");
}
}  // namespace

Result<std::vector<double>> forward_model_response(std::span<const double> probes, const PedestalParams& p,
                                                   const PedestalParams& ff) {
  // Rejects invalid inputs before any profile is evaluated. Any non-finite sum then aborts the
  // call, so no partial vector is ever returned.
  if (auto st = check_forward_inputs(probes, p, ff); !st) return std::move(st).error();
  std::vector<double> out(probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    out[i] = pedestal_profile(probes[i], p) + pedestal_profile(probes[i], ff);
    if (!std::isfinite(out[i])) return FusionError::config("forward model response contains non-finite values");
  }
  return out;
}

namespace {
// d f / d (H, T, w, alpha) of one profile; false on a non-finite derivative.
bool profile_derivatives(double psi, const PedestalParams& p, double* out) {
  // These floors mirror the forward model's max(|T|, 1e-8) and max(|w|, 1e-8), so the derivatives
  // are taken of the same expressions that forward_model_response evaluates.
  const double t_f = std::fmax(std::fabs(p.ped_top), 1e-8);
  const double w_f = std::fmax(std::fabs(p.ped_width), 1e-8);
  const double u = (p.ped_top - psi) / w_f;
  const double t = std::tanh(u);
  const double s = 1.0 - t * t;
  // Derivative of the core term alpha(1 - psi^2/T^2) with respect to T. It is 2 psi^2 / T^3 inside
  // T > |psi|, and zero beyond it, where max(..., 0) is flat.
  const double c = t_f > std::fabs(psi) ? 2.0 * psi * psi / (t_f * t_f * t_f) : 0.0;
  const double x = psi / t_f;
  // Example: psi = 0.5, T = 0.9, w = 0.08 gives u = 5 and tanh(5) ≈ 0.99991, so dF/dH ≈ 0.99995.
  out[0] = 0.5 * (1.0 + t);
  out[1] = p.core_alpha * c + s * (0.5 * p.ped_height) / w_f;
  // d/dw of 0.5 H tanh((T - psi)/w) is -0.5 H (1 - tanh^2) u / w.
  out[2] = u * (s * (-0.5 * p.ped_height)) / w_f;
  out[3] = std::fmax(1.0 - x * x, 0.0);
  for (int k = 0; k < 4; ++k) {
    if (!std::isfinite(out[k])) return false;
  }
  return true;
}

bool rows_finite(const JacobianRows& rows) {
  for (const ParamVector& r : rows) {
    for (double v : r) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}
}  // namespace

Result<JacobianRows> analytical_jacobian(const PedestalParams& p, const PedestalParams& ff,
                                         std::span<const double> probes) {
  if (auto st = check_forward_inputs(probes, p, ff); !st) return std::move(st).error();
  // One row per probe. Columns 0-3 hold p's derivatives and 4-7 hold ff's, in theta order, because
  // the model is the sum of the two profiles.
  JacobianRows rows(probes.size(), ParamVector{});
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (!profile_derivatives(probes[i], p, rows[i].data()) || !profile_derivatives(probes[i], ff, rows[i].data() + 4)) {
      return FusionError::config("analytical jacobian derivative evaluation became non-finite");
    }
  }
  if (!rows_finite(rows)) return FusionError::config("analytical jacobian contains non-finite values");
  return rows;
}

ParamVector to_param_vector(const PedestalParams& p, const PedestalParams& ff) {
  return {p.ped_height, p.ped_top, p.ped_width, p.core_alpha, ff.ped_height, ff.ped_top, ff.ped_width, ff.core_alpha};
}

PedestalParams profile_from_values(std::span<const double, 4> v) {
  PedestalParams p;
  p.ped_height = v[0];
  p.ped_top = v[1];
  p.ped_width = v[2];
  p.core_alpha = v[3];
  return p;
}

void from_param_vector(const ParamVector& theta, PedestalParams& p, PedestalParams& ff) {
  p = profile_from_values(std::span<const double, 4>(theta.data(), 4));
  ff = profile_from_values(std::span<const double, 4>(theta.data() + 4, 4));
}

// Forward differences with the same absolute step for all eight parameters. This costs one base
// evaluation plus one per parameter, nine in all.
Result<JacobianRows> finite_difference_jacobian(const PedestalParams& p, const PedestalParams& ff,
                                                std::span<const double> probes, double step) {
  if (!(std::isfinite(step) && step > 0.0)) return FusionError::config("jacobian fd_step must be finite and > 0");
  if (auto st = check_forward_inputs(probes, p, ff); !st) return std::move(st).error();
  auto base = forward_model_response(probes, p, ff);
  if (!base) return std::move(base).error();
  JacobianRows rows(probes.size(), ParamVector{});
  const ParamVector theta = to_param_vector(p, ff);
  for (std::size_t k = 0; k < 8; ++k) {
    ParamVector shifted = theta;
    // Example: step 1e-6 moves p.ped_width from 0.08 to 0.080001. A shifted record still goes
    // through validate_pedestal_params inside forward_model_response, so a step that makes it
    // invalid fails the whole call.
    shifted[k] = step + theta[k];
    PedestalParams sp, sff;
    from_param_vector(shifted, sp, sff);
    auto model = forward_model_response(probes, sp, sff);
    if (!model) return std::move(model).error();
    for (std::size_t i = 0; i < probes.size(); ++i) rows[i][k] = (model.value()[i] - base.value()[i]) / step;
  }
  if (!rows_finite(rows)) return FusionError::config("finite-difference jacobian contains non-finite values");
  return rows;
}

}  // namespace dd
