// Classic RK4 step. Every stage distribution is formed from the input f; the
// weighted sum ((k1 + 2 k2) + 2 k3) + k4 is accumulated as the stages finish
// (the same left-to-right sum), and each stage's field-solve moments are summed
// as its distribution is written. The first stage writes the result's storage,
// the later ones update it in place, so besides the input and the result a step
// holds only the sum of the evolved species.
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
  BulkArray<Complex> acc(checked_mul(evolved_count(c), sz));
  std::vector<double> n_i(checked_mul(2, gk_field_size(c))), n_e(c.kinetic_electrons ? n_i.size() : 0);

  StageArrays st{std::vector<const Complex*>(ns), std::vector<const Complex*>(ns), std::vector<Complex*>(ns),
                 std::vector<Complex*>(ns)};
  for (std::size_t sp = 0; sp < ns; ++sp)
    if (evolved(c, sp)) {
      st.f[sp] = f + sp * sz;
      st.f0[sp] = f + sp * sz;
      st.acc[sp] = acc.data() + evolved_slot(c, sp) * sz;
      st.out[sp] = f_out + sp * sz;
    }
  const StageMode modes[4] = {StageMode::First, StageMode::Half, StageMode::Full, StageMode::Last};
  const double factors[4] = {dt, dt, dt, dt / 6.0};
  CVec phi_k;
  CVec a_k;
  for (int stage = 0; stage < 4; ++stage) {
    rhs_stage(s, st, stage == 0 ? phi : phi_k.data(), stage == 0 ? a_par : (em ? a_k.data() : nullptr),
              modes[stage], factors[stage], n_i.data(), n_e.data());
    if (stage == 0) {
      for (std::size_t sp = 0; sp < ns; ++sp) {
        if (evolved(c, sp))
          st.f[sp] = f_out + sp * sz;  // the later stages read and update the result's storage
        else
          passive_rk4(s, f + sp * sz, f_out + sp * sz, dt);
      }
    }
    // k1 -> f2, k2 -> f3, k3 -> f4, k4 -> f_new, each with its potentials.
    phi_k = field_from_density(s, n_i.data(), n_e.data());
    if (em) a_k = ampere_solve(s, f_out);
  }
  StepFields next{std::move(phi_k), std::nullopt};
  if (em) next.a_par = std::move(a_k);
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
