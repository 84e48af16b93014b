/*
 * Plans coil commands for a plant that moves as x(t+1) = x(t) + B u(t). make_mpc_controller checks
 * and stores B and the target. mpc_plan then runs a fixed number of projected-gradient passes over
 * a horizon of commands that starts at zero on every call. Each pass rolls the plant forward from
 * the measured state, takes a gradient for each step's command, then steps and clamps all
 * commands; only the first command is returned.
 */
#include "control/mpc.hpp"

#include "base/conversions.hpp"
#include "base/finite.hpp"
#include "base/numfmt.hpp"

namespace dd {

namespace {

constexpr int kIterations = 20;
constexpr double kRegularisation = 0.1;
constexpr double kStepLength = 0.5;
constexpr double kCommandLimit = 2.0;

// Every finiteness failure in this file is a configuration error that names the array at fault.
FusionError non_finite(const char* what) { return FusionError::config(fmt("mpc {} must contain only finite values", what)); }

}  // namespace

Status check_mpc_shapes(std::size_t n_state, std::size_t n_coils, std::size_t n_target) {
  if (n_state == 0 || n_coils == 0) {
    return FusionError::config("mpc b_matrix must have non-zero state and coil dimensions");
  }
  if (n_target != n_state) {
    return FusionError::config(fmt("mpc target length mismatch: expected {}, got {}", n_state, n_target));
  }
  return ok_status();
}

Result<MpcController> make_mpc_controller(std::vector<double> b_matrix, std::size_t n_state, std::size_t n_coils,
                                          std::vector<double> target) {
  if (auto shapes = check_mpc_shapes(n_state, n_coils, target.size()); !shapes) return std::move(shapes).error();
  if (any_non_finite_1d(b_matrix)) return non_finite("b_matrix");
  if (any_non_finite_1d(target)) return non_finite("target");
  MpcController c;
  c.b_matrix = std::move(b_matrix);
  c.n_state = n_state;
  c.n_coils = n_coils;
  c.target = std::move(target);
  return c;
}

Result<std::vector<double>> mpc_plan(const MpcController& c, const std::vector<double>& state) {
  if (any_non_finite_1d(state)) return non_finite("current_state");
  const std::size_t ns = c.n_state, nc = c.n_coils;
  const std::size_t horizon = static_cast<std::size_t>(c.horizon);
  const std::vector<double>& b = c.b_matrix;

  std::vector<std::vector<double>> u(horizon, std::vector<double>(nc, 0.0));
  std::vector<std::vector<double>> g(horizon, std::vector<double>(nc, 0.0));
  std::vector<double> x1(ns), e(ns);
  for (int iter = 0; iter < kIterations; ++iter) {
    // Each pass restarts the rollout from the measured state, so the commands of the previous pass
    // are always replayed from the same starting point.
    std::vector<double> x = state;
    for (std::size_t t = 0; t < horizon; ++t) {
      if (x.size() != ns) return FusionError::config(fmt("mpc state length mismatch: expected {}, got {}", ns, x.size()));
      if (u[t].size() != nc) {
        return FusionError::config(fmt("mpc action length mismatch: expected {}, got {}", nc, u[t].size()));
      }
      if (any_non_finite_1d(x)) return non_finite("state");
      if (any_non_finite_1d(u[t])) return non_finite("action");
      for (std::size_t i = 0; i < ns; ++i) {
        double bu = 0.0;
        for (std::size_t j = 0; j < nc; ++j) bu += b[i * nc + j] * u[t][j];
        x1[i] = x[i] + bu;
        e[i] = x1[i] - c.target[i];
      }
      for (std::size_t j = 0; j < nc; ++j) {
        double bte = 0.0;
        for (std::size_t i = 0; i < ns; ++i) bte += b[i * nc + j] * e[i];
        // A command's gradient is B^T times the error of the state it produces, plus the
        // regularisation pull toward zero; errors of later states do not enter it. With B = 1,
        // target 1 and state 0, pass one gives g = -1 and u = 0.5 at every step. Pass two at t = 0
        // then has e = -0.5, g = -0.45 and u = 0.725.
        g[t][j] = bte + kRegularisation * u[t][j];
      }
      // The next state becomes current; the old buffer is overwritten in full at the next step.
      x.swap(x1);
    }
    // Projected step; NaN passes the clip unchanged.
    for (std::size_t t = 0; t < horizon; ++t) {
      for (std::size_t j = 0; j < nc; ++j) {
        u[t][j] = clamp_pass_nan(u[t][j] - kStepLength * g[t][j], -kCommandLimit, kCommandLimit);
      }
    }
  }
  return u[0];
}

}  // namespace dd
