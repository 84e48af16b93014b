// Damped Gauss-Newton fit of the pedestal profile parameters.
#include "transport/inverse.hpp"

#include <cmath>

#include "base/numfmt.hpp"
#include "equilibrium/checks.hpp"
#include "math/pinv.hpp"

namespace dd {

namespace {
// Caps the outer loop: iterations counts model evaluations at the loop head, and the loop stops
// after the 40th accepted step.
constexpr std::size_t kMaxIterations = 40;
// Convergence threshold on the RMS of model minus measured.
constexpr double kTolerance = 1e-6;
// Damping strength; its square root fills the diagonal rows appended to the Jacobian.
constexpr double kLambda = 1e-4;
constexpr double kFdStep = 1e-6;
// At most 8 step-size trials per iteration; if all are rejected the fit stops unconverged.
constexpr int kTrials = 8;

// Output order is height, top, width, alpha, matching the order parse_profile_params expects.
std::vector<double> profile_list(const PedestalParams& p) {
  return {p.ped_height, p.ped_top, p.ped_width, p.core_alpha};
}

// Each component is clipped to [-0.5, 0.5]. For example, 1.3 becomes 0.5 and -0.2 is unchanged.
ParamVector clamp_update(const ParamVector& raw) {
  ParamVector out;
  for (std::size_t k = 0; k < 8; ++k) out[k] = std::fmin(std::fmax(raw[k], -0.5), 0.5);
  return out;
}
}  // namespace

// Matching is case-insensitive for ASCII letters only. "FD" gives FiniteDifference; "Analytic"
// gives nullopt.
std::optional<JacobianMode> parse_jacobian_mode(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "analytical") return JacobianMode::Analytical;
  if (lower == "fd" || lower == "finite_difference" || lower == "finite-difference") return JacobianMode::FiniteDifference;
  return std::nullopt;
}

std::string unknown_jacobian_mode_message(const std::string& text) {
  return "Unknown jacobian_mode '" + text + "'. Use 'analytical' or 'finite_difference'.";
}

// Absent input gives the fixed defaults. Any length other than 4 sets error and returns nullopt;
// the values themselves are not validated here.
std::optional<PedestalParams> parse_profile_params(const std::optional<std::vector<double>>& values,
                                                   std::string& error) {
  if (!values) return PedestalParams{.ped_top = 0.9, .ped_width = 0.08, .ped_height = 1.0, .core_alpha = 0.2};
  if (values->size() != 4) {
    error = fmt("Profile parameter vector must have 4 values [ped_height, ped_top, ped_width, core_alpha], got {}",
                values->size());
    return std::nullopt;
  }
  return profile_from_values(std::span<const double, 4>(values->data(), 4));
}

namespace {

// The sign is model minus measured; levenberg_marquardt_step negates its solution to match this.
std::vector<double> residual_vector(std::span<const double> model, std::span<const double> measured) {
  check(model.size() == measured.size(), "residual_vector: lengths differ");
  std::vector<double> r(model.size());
  for (std::size_t i = 0; i < model.size(); ++i) r[i] = model[i] - measured[i];
  return r;
}

// Returns sqrt(mean of squared differences): differences 3 and 4 give sqrt(25/2) ≈ 3.54. Finite
// inputs can still overflow the sum, for example differences near 1e200, which is why rms is
// checked again.
Result<double> residual_rms(std::span<const double> model, std::span<const double> measured, const char* label) {
  if (model.empty() || measured.empty()) return FusionError::config(fmt("{} vectors must be non-empty", label));
  if (model.size() != measured.size()) {
    return FusionError::config(
        fmt("{} length mismatch: prediction={}, measurements={}", label, model.size(), measured.size()));
  }
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (!std::isfinite(model[i]) || !std::isfinite(measured[i])) {
      return FusionError::config(fmt("{} inputs must be finite", label));
    }
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < model.size(); ++i) {
    const double d = model[i] - measured[i];
    sum += d * d;
  }
  const double rms = std::sqrt(sum / static_cast<double>(model.size()));
  if (!std::isfinite(rms)) return FusionError::linalg(fmt("{} rmse became non-finite", label));
  return rms;
}

// Copies the rows into an n-by-8 array and rejects any non-finite entry; only the first 8 entries
// of each row are read.
Result<Array2> check_jacobian_shape(const JacobianRows& rows) {
  const char* label = "inverse jacobian";
  if (rows.empty()) return FusionError::config(fmt("{} must contain at least one row", label));
  Array2 j(rows.size(), 8);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t k = 0; k < 8; ++k) {
      if (!std::isfinite(rows[i][k])) return FusionError::config(fmt("{} contains non-finite values", label));
      j(i, k) = rows[i][k];
    }
  }
  return j;
}

// Stacks [J; sqrt(lambda)·I] over [r; 0] and solves with the pseudo-inverse. This minimises |J·d +
// r|² + lambda·|d|², and the result is then negated and clipped.
Result<ParamVector> levenberg_marquardt_step(const Array2& jac, std::span<const double> r, double lambda) {
  const char* label = "inverse.delta";
  const std::size_t n = jac.rows;
  if (n == 0 || jac.cols != 8) {
    return FusionError::linalg(
        fmt("{} jacobian shape mismatch: got ({}, {}), expected (_, {})", label, jac.rows, jac.cols, 8));
  }
  if (r.size() != n) {
    return FusionError::linalg(fmt("{} residual length mismatch: residual={}, jacobian_rows={}", label, r.size(), n));
  }
  if (!(std::isfinite(lambda) && lambda > 0.0)) {
    return FusionError::linalg(fmt("{} lambda must be finite and > 0, got {}", label, lambda));
  }
  if (any_non_finite_2d(jac) || any_non_finite_1d(r)) {
    return FusionError::linalg(fmt("{} jacobian/residual inputs must be finite", label));
  }
  const double damping = std::sqrt(lambda);
  Array2 a(n + 8, 8, 0.0);
  std::vector<double> b(n + 8, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 8; ++k) a(i, k) = jac(i, k);
    b[i] = r[i];
  }
  // The 8 damping rows have zero right-hand sides, which pulls the update toward zero.
  for (std::size_t k = 0; k < 8; ++k) a(n + k, k) = damping;
  if (any_non_finite_2d(a)) return FusionError::linalg(fmt("{} augmented jacobian contains non-finite values", label));
  if (any_non_finite_1d(b)) return FusionError::linalg(fmt("{} augmented residual contains non-finite values", label));
  const Array2 p = pseudo_inverse(a);
  if (any_non_finite_2d(p)) return FusionError::linalg(fmt("{} pseudo-inverse contains non-finite values", label));
  ParamVector raw;
  for (std::size_t k = 0; k < 8; ++k) {
    double acc = 0.0;
    for (std::size_t i = 0; i < n + 8; ++i) acc += p(k, i) * b[i];
    raw[k] = -acc;
  }
  if (any_non_finite_1d(raw)) return FusionError::linalg(fmt("{} raw update vector contains non-finite values", label));
  // Finite values clamped to [-0.5, 0.5]: the update needs no further check.
  return clamp_update(raw);
}

}  // namespace

Result<InverseResult> reconstruct_pedestal(std::span<const double> probes, std::span<const double> measurements,
                                           JacobianMode mode, const PedestalParams& initial_p,
                                           const PedestalParams& initial_ff) {
  if (probes.empty() || measurements.empty()) {
    return FusionError::config("Probe and measurement vectors must be non-empty");
  }
  if (probes.size() != measurements.size()) {
    return FusionError::config(fmt("Length mismatch: probes={}, measurements={}", probes.size(), measurements.size()));
  }
  // Probe positions are checked before any model evaluation.
  if (auto st = check_probe_psi(probes); !st) return std::move(st).error();
  for (double m : measurements) {
    if (!std::isfinite(m)) return FusionError::config("measurements must be finite");
  }
  if (auto st = validate_pedestal_params(initial_p, "initial_params_p"); !st) return std::move(st).error();
  if (auto st = validate_pedestal_params(initial_ff, "initial_params_ff"); !st) return std::move(st).error();

  // step scales the update vector; 0.6 is its starting value before any growth or halving.
  PedestalParams p = initial_p, ff = initial_ff;
  double step = 0.6;
  std::uint64_t iterations = 0;
  bool converged = false;
  while (true) {
    auto model = forward_model_response(probes, p, ff);
    if (!model) return std::move(model).error();
    const std::vector<double> r = residual_vector(model.value(), measurements);
    auto rms = residual_rms(model.value(), measurements, "inverse residual");
    if (!rms) return std::move(rms).error();
    // Counts every residual evaluation, including the converging one. Initial parameters that
    // already fit give converged true with iterations 1.
    ++iterations;
    if (rms.value() < kTolerance) {
      converged = true;
      break;
    }
    auto rows = mode == JacobianMode::Analytical ? analytical_jacobian(p, ff, probes)
                                                 : finite_difference_jacobian(p, ff, probes, kFdStep);
    if (!rows) return std::move(rows).error();
    auto jac = check_jacobian_shape(rows.value());
    if (!jac) return std::move(jac).error();
    auto delta = levenberg_marquardt_step(jac.value(), r, kLambda);
    if (!delta) return std::move(delta).error();

    // Candidates are theta + step·delta in the layout used by to_param_vector and
    // from_param_vector.
    const ParamVector theta = to_param_vector(p, ff);
    bool accepted = false;
    for (int trial = 0; trial < kTrials; ++trial) {
      ParamVector cand;
      for (std::size_t k = 0; k < 8; ++k) cand[k] = delta.value()[k] * step + theta[k];
      PedestalParams tp, tff;
      from_param_vector(cand, tp, tff);
      // An invalid candidate halves the step without a model evaluation and still uses up one of
      // the trials.
      if (!validate_pedestal_params(tp, "params_p") || !validate_pedestal_params(tff, "params_ff")) {
        step *= 0.5;
        continue;
      }
      auto trial_model = forward_model_response(probes, tp, tff);
      if (!trial_model) return std::move(trial_model).error();
      auto trial_rms = residual_rms(trial_model.value(), measurements, "inverse trial residual");
      if (!trial_rms) return std::move(trial_rms).error();
      // An equal RMS is accepted. Each acceptance grows the step by 1.2, capped at 1.0: 0.6, 0.72,
      // 0.864, then 1.0.
      if (trial_rms.value() <= rms.value()) {
        p = tp;
        ff = tff;
        step = std::fmin(1.2 * step, 1.0);
        accepted = true;
        break;
      }
      // Halvings persist into the next iteration. Eight straight rejections from 0.6 leave
      // 0.6/256, about 0.0023.
      step *= 0.5;
    }
    if (!accepted) break;
    if (iterations == kMaxIterations) break;
  }

  // The accepted parameters are checked again, and the final residual is recomputed from them
  // instead of reusing the loop's value.
  if (auto st = validate_pedestal_params(p, "params_p"); !st) return std::move(st).error();
  if (auto st = validate_pedestal_params(ff, "params_ff"); !st) return std::move(st).error();
  auto model = forward_model_response(probes, p, ff);
  if (!model) return std::move(model).error();
  auto residual = residual_rms(model.value(), measurements, "inverse final residual");
  if (!residual) return std::move(residual).error();
  InverseResult out;
  out.params_p = profile_list(p);
  out.params_ff = profile_list(ff);
  out.converged = converged;
  out.iterations = iterations;
  out.residual = residual.value();
  return out;
}

}  // namespace dd
