// Classic RK4 step. Every stage distribution is formed from the input f; the
// weighted sum ((k1 + 2 k2) + 2 k3) + k4 is accumulated as the stages finish
// (the same left-to-right sum), which keeps four distribution-sized arrays alive.
#include "core/error.hpp"
#include "physics/gk_solver.hpp"

namespace dd::gk {

GkState gk_rk4_step(const NonlinearGKSolver& s, const GkState& state, double dt) {
  const GkConfig& c = s.config;
  check(state.f.size() == gk_distribution_size(c), "could not broadcast the distribution onto the configured shape");
  check(state.phi.size() == gk_field_size(c), "could not broadcast the potential onto the configured shape");
  if (state.a_par)
    check(state.a_par->size() == gk_field_size(c), "could not broadcast the vector potential onto the configured shape");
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

GkStepResult gk_step(const NonlinearGKSolver& s, CVec f, const std::vector<std::size_t>& f_shape, const CVec& phi,
                     const std::vector<std::size_t>& phi_shape, double time, double dt) {
  const GkConfig& c = s.config;
  const std::size_t want_f[6] = {c.n_species, c.n_kx, c.n_ky, c.n_theta, c.n_vpar, c.n_mu};
  const std::size_t want_phi[3] = {c.n_kx, c.n_ky, c.n_theta};
  check(f_shape.size() == 6 && phi_shape.size() == 3, "array rank differs from the configured one");
  for (std::size_t d = 0; d < 6; ++d)
    if (f_shape[d] != want_f[d])
      internal_failure("could not broadcast the distribution of shape (" + [&] {
        std::string t;
        for (std::size_t k = 0; k < 6; ++k) t += (k ? ", " : "") + std::to_string(f_shape[k]);
        return t;
      }() + ") onto the configured shape");
  for (std::size_t d = 0; d < 3; ++d)
    if (phi_shape[d] < want_phi[d]) internal_failure("index out of bounds: potential smaller than the configured extents");
  GkState state;
  state.f = std::move(f);
  state.time = time;
  // Only the leading configured block of a larger potential is ever read.
  if (phi_shape[0] == want_phi[0] && phi_shape[1] == want_phi[1] && phi_shape[2] == want_phi[2]) {
    state.phi = phi;
  } else {
    state.phi.resize(gk_field_size(c));
    for (std::size_t i = 0; i < want_phi[0]; ++i)
      for (std::size_t j = 0; j < want_phi[1]; ++j)
        for (std::size_t t = 0; t < want_phi[2]; ++t)
          state.phi[(i * want_phi[1] + j) * want_phi[2] + t] = phi[(i * phi_shape[1] + j) * phi_shape[2] + t];
  }
  GkState next = gk_rk4_step(s, state, dt);
  return {std::move(next.f), std::move(next.phi)};
}

}  // namespace dd::gk
