// Classic RK4 step. Every stage distribution is formed from the input f; the
// weighted sum ((k1 + 2 k2) + 2 k3) + k4 is accumulated as the stages finish
// (the same left-to-right sum), which keeps four distribution-sized arrays alive.
#include <string>
#include <utility>

#include "base/error.hpp"
#include "physics/gk_solver.hpp"

namespace dd::gk {

GkState gk_rk4_step(const NonlinearGKSolver& s, const GkState& state, double dt) {
  const GkConfig& c = s.config;
  detail::check_state_extents(s, state);
  const CVec& f = state.f;
  const bool em = c.electromagnetic;

  // Each stage's derivative is folded into the weighted sum and the next stage
  // distribution as it is produced, so no derivative array is stored.
  using detail::StageMode;
  const std::size_t n = f.size();
  CVec acc(n), a(n), b(n), phi, a_par;
  detail::rhs_stage(s, f.data(), state.phi.data(), state.a_par ? state.a_par->data() : nullptr, StageMode::First,
                    f.data(), acc.data(), dt, a);  // k1 -> f2 in a
  const StageMode modes[3] = {StageMode::Half, StageMode::Full, StageMode::Last};
  const double h = dt / 6.0;
  for (int st = 0; st < 3; ++st) {
    CVec& cur = st % 2 == 0 ? a : b;
    CVec& next = st % 2 == 0 ? b : a;
    phi = detail::field_solve(s, cur.data());
    if (em) a_par = detail::ampere_solve(s, cur.data());
    detail::rhs_stage(s, cur.data(), phi.data(), em ? a_par.data() : nullptr, modes[st], f.data(), acc.data(),
                      st == 2 ? h : dt, next);
  }
  // k2 -> f3 in b, k3 -> f4 in a, k4 -> f_new in b.
  acc = CVec();
  a = CVec();
  CVec& f_new = b;
  GkState next;
  next.phi = detail::field_solve(s, f_new.data());
  if (em) next.a_par = detail::ampere_solve(s, f_new.data());
  next.f = std::move(f_new);
  next.time = state.time + dt;
  return next;
}

namespace {

std::string shape_text(const std::size_t* shape, std::size_t n) {
  std::string t = "(";
  for (std::size_t k = 0; k < n; ++k) t += (k ? ", " : "") + std::to_string(shape[k]);
  return t + ")";
}

// Every operation of the step reads the configured extents: a shorter axis is
// read out of bounds and any other difference cannot be broadcast onto them.
void require_extents(const char* what, const std::vector<std::size_t>& got, const std::size_t* want, std::size_t n) {
  check(got.size() == n, "array rank differs from the configured one");
  bool same = true;
  for (std::size_t d = 0; d < n; ++d) {
    if (got[d] < want[d])
      internal_failure(std::string("index out of bounds: the ") + what + " of shape " + shape_text(got.data(), n) +
                       " is shorter than the configured shape " + shape_text(want, n));
    same = same && got[d] == want[d];
  }
  if (!same)
    internal_failure(std::string("could not broadcast the ") + what + " of shape " + shape_text(got.data(), n) +
                     " onto the configured shape " + shape_text(want, n));
}

}  // namespace

GkStepResult gk_step(const NonlinearGKSolver& s, CVec f, const std::vector<std::size_t>& f_shape, CVec phi,
                     const std::vector<std::size_t>& phi_shape, double time, double dt) {
  const GkConfig& c = s.config;
  const std::size_t want_f[6] = {c.n_species, c.n_kx, c.n_ky, c.n_theta, c.n_vpar, c.n_mu};
  const std::size_t want_phi[3] = {c.n_kx, c.n_ky, c.n_theta};
  require_extents("distribution", f_shape, want_f, 6);
  require_extents("potential", phi_shape, want_phi, 3);
  GkState state;
  state.f = std::move(f);
  state.phi = std::move(phi);
  state.time = time;
  GkState next = gk_rk4_step(s, state, dt);
  return {std::move(next.f), std::move(next.phi)};
}

}  // namespace dd::gk
