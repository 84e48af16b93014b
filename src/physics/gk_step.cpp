// Classic RK4 step. Every stage distribution is formed from the input f; the
// weighted sum k1 + 2 k2 + 2 k3 + k4 is accumulated as the stages finish, which
// is the same left-to-right sum and keeps four distribution-sized arrays alive.
#include "core/error.hpp"
#include "physics/gk_solver.hpp"

namespace dd::gk {

namespace {

// stage = f + ((k * 0.5) * dt), or f + (k * dt) for the last stage; with
// `accumulate`, acc = acc + (k + k) in the same pass.
void form_stage(const CVec& f, const CVec& k, bool halved, double dt, bool accumulate, CVec& acc, CVec& stage) {
  stage.resize(f.size());
  const double* pf = reinterpret_cast<const double*>(f.data());
  const double* pk = reinterpret_cast<const double*>(k.data());
  double* pa = reinterpret_cast<double*>(acc.data());
  double* ps = reinterpret_cast<double*>(stage.data());
  const std::size_t n = 2 * f.size();
  if (accumulate)
    for (std::size_t x = 0; x < n; ++x) pa[x] = pa[x] + (pk[x] + pk[x]);
  if (halved) {
    for (std::size_t x = 0; x < n; ++x) ps[x] = pf[x] + ((pk[x] * 0.5) * dt);
  } else {
    for (std::size_t x = 0; x < n; ++x) ps[x] = pf[x] + (pk[x] * dt);
  }
}

}  // namespace

GkState gk_rk4_step(const NonlinearGKSolver& s, const GkState& state, double dt) {
  const GkConfig& c = s.config;
  check(state.f.size() == gk_distribution_size(c), "could not broadcast the distribution onto the configured shape");
  check(state.phi.size() == gk_field_size(c), "could not broadcast the potential onto the configured shape");
  if (state.a_par)
    check(state.a_par->size() == gk_field_size(c), "could not broadcast the vector potential onto the configured shape");
  const CVec& f = state.f;
  const bool em = c.electromagnetic;

  CVec acc;
  detail::rhs_into(s, f.data(), state.phi.data(), state.a_par ? state.a_par->data() : nullptr, acc);  // k1
  CVec stage, k, phi, a_par;
  const double t = state.time;

  // Stage 2 and 3 use half steps, stage 4 the full step.
  form_stage(f, acc, true, dt, false, acc, stage);
  for (int st = 2; st <= 4; ++st) {
    phi = detail::field_solve(s, stage.data());
    if (em) a_par = detail::ampere_solve(s, stage.data());
    detail::rhs_into(s, stage.data(), phi.data(), em ? a_par.data() : nullptr, k);
    if (st < 4) form_stage(f, k, st == 2, dt, true, acc, stage);
  }
  stage = CVec();

  // f_new = f + (((acc + k4)) * h), written over the accumulator.
  const double h = dt / 6.0;
  {
    double* pa = reinterpret_cast<double*>(acc.data());
    const double* pk = reinterpret_cast<const double*>(k.data());
    const double* pf = reinterpret_cast<const double*>(f.data());
    for (std::size_t x = 0; x < 2 * acc.size(); ++x) pa[x] = pf[x] + ((pa[x] + pk[x]) * h);
  }
  k = CVec();
  GkState next;
  next.phi = detail::field_solve(s, acc.data());
  if (em) next.a_par = detail::ampere_solve(s, acc.data());
  next.f = std::move(acc);
  next.time = t + dt;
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
