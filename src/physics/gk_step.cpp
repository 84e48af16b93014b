// Classic RK4 step. Every stage distribution is formed from the input f; the
// weighted sum ((k1 + 2 k2) + 2 k3) + k4 is accumulated as the stages finish
// (the same left-to-right sum), and each stage's field-solve moments are summed
// as its distribution is written. Besides the input and the result, a step
// holds two working arrays of the evolved species: the sum and one stage
// distribution (the result's storage holds the other).
#include <string>
#include <utility>

#include "base/error.hpp"
#include "physics/gk_solver.hpp"

namespace dd::gk {

namespace detail {

StepFields rk4_into(const NonlinearGKSolver& s, const Complex* f, const Complex* phi, const Complex* a_par, double dt,
                    Complex* f_out) {
  const GkConfig& c = s.config;
  const bool em = c.electromagnetic;
  check_electron_species(c);
  const std::size_t sz = gk_species_size(c), ns = c.n_species;
  const std::size_t work = checked_mul(evolved_count(c), sz);
  BulkArray<Complex> acc(work), mid(work);
  std::vector<double> n_i(checked_mul(2, gk_field_size(c))), n_e(c.kinetic_electrons ? n_i.size() : 0);

  StageArrays st{std::vector<const Complex*>(ns), std::vector<const Complex*>(ns), std::vector<Complex*>(ns),
                 std::vector<Complex*>(ns)};
  for (std::size_t sp = 0; sp < ns; ++sp)
    if (evolved(c, sp)) {
      st.f0[sp] = f + sp * sz;
      st.acc[sp] = acc.data() + evolved_slot(c, sp) * sz;
    }
  // Stage distributions alternate between the working array and the result.
  auto stage = [&](const Complex* from_full, const Complex* from_work, bool to_work) {
    for (std::size_t sp = 0; sp < ns; ++sp) {
      if (!evolved(c, sp)) continue;
      st.f[sp] = from_full != nullptr ? from_full + sp * sz : from_work + evolved_slot(c, sp) * sz;
      st.out[sp] = to_work ? mid.data() + evolved_slot(c, sp) * sz : f_out + sp * sz;
    }
  };
  // The working array read as a distribution: the species the moments read sit
  // where they would in a whole one (species 0, and 1 when it is evolved).
  const Complex* mid_view = mid.data();

  stage(f, nullptr, true);  // k1 -> f2 in mid
  rhs_stage(s, st, phi, a_par, StageMode::First, dt, n_i.data(), n_e.data());
  for (std::size_t sp = 0; sp < ns; ++sp)
    if (!evolved(c, sp)) passive_rk4(s, f + sp * sz, f_out + sp * sz, dt);
  CVec phi_k = field_from_density(s, n_i.data(), n_e.data());
  CVec a_k;
  if (em) a_k = ampere_solve(s, mid_view);

  stage(nullptr, mid_view, false);  // k2 -> f3 in f_out
  rhs_stage(s, st, phi_k.data(), em ? a_k.data() : nullptr, StageMode::Half, dt, n_i.data(), n_e.data());
  phi_k = field_from_density(s, n_i.data(), n_e.data());
  if (em) a_k = ampere_solve(s, f_out);

  stage(f_out, nullptr, true);  // k3 -> f4 in mid
  rhs_stage(s, st, phi_k.data(), em ? a_k.data() : nullptr, StageMode::Full, dt, n_i.data(), n_e.data());
  phi_k = field_from_density(s, n_i.data(), n_e.data());
  if (em) a_k = ampere_solve(s, mid_view);

  stage(nullptr, mid_view, false);  // k4 -> f_new in f_out
  rhs_stage(s, st, phi_k.data(), em ? a_k.data() : nullptr, StageMode::Last, dt / 6.0, n_i.data(), n_e.data());
  StepFields next{field_from_density(s, n_i.data(), n_e.data()), std::nullopt};
  if (em) next.a_par = ampere_solve(s, f_out);
  return next;
}

}  // namespace detail

GkState gk_rk4_step(const NonlinearGKSolver& s, const GkState& state, double dt) {
  detail::check_state_extents(s, state);
  CVec f_new(state.f.size());
  detail::StepFields fields = detail::rk4_into(s, state.f.data(), state.phi.data(),
                                               state.a_par ? state.a_par->data() : nullptr, dt, f_new.data());
  GkState next;
  next.f = std::move(f_new);
  next.phi = std::move(fields.phi);
  next.a_par = std::move(fields.a_par);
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

GkStepOutput gk_step(const NonlinearGKSolver& s, const Complex* f, const std::vector<std::size_t>& f_shape, CVec phi,
                     const std::vector<std::size_t>& phi_shape, double time, double dt) {
  const GkConfig& c = s.config;
  const std::size_t want_f[6] = {c.n_species, c.n_kx, c.n_ky, c.n_theta, c.n_vpar, c.n_mu};
  const std::size_t want_phi[3] = {c.n_kx, c.n_ky, c.n_theta};
  require_extents("distribution", f_shape, want_f, 6);
  require_extents("potential", phi_shape, want_phi, 3);
  (void)time;  // the step does not depend on it
  GkStepOutput out{BulkArray<Complex>(gk_distribution_size(c)), {}};
  out.phi = detail::rk4_into(s, f, phi.data(), nullptr, dt, out.f.data()).phi;
  return out;
}

GkStepResult gk_step(const NonlinearGKSolver& s, CVec f, const std::vector<std::size_t>& f_shape, CVec phi,
                     const std::vector<std::size_t>& phi_shape, double time, double dt) {
  GkStepOutput r = gk_step(s, f.data(), f_shape, std::move(phi), phi_shape, time, dt);
  return {CVec(r.f.data(), r.f.data() + r.f.size()), std::move(r.phi)};
}

}  // namespace dd::gk
