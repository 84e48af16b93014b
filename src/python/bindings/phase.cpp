// Phase-oscillator models: Kuramoto step and run, UPDE tick and run.
#include <cstdint>
#include <utility>
#include <vector>

#include "phase/kuramoto.hpp"
#include "phase/upde.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;

// Wraps one Kuramoto step and returns its results as a dict keyed theta1, dtheta, R, Psi_r and
// Psi.
const Function py_kuramoto_step{
    "py_kuramoto_step", "py_kuramoto_step(theta, omega, dt, k, alpha=0.0, zeta=0.0, psi=0.0, wrap=True)", "",
    {"theta", "omega", "dt", "k", {"alpha", 0.0}, {"zeta", 0.0}, {"psi", 0.0}, {"wrap", true}},
    [](const ArrayView1& theta, const ArrayView1& omega, double dt, double k, double alpha, double zeta, double psi,
       bool wrap) -> Fallible<Dict> {
      // theta and omega are read through as_slice, whereas the 2-D k and alpha in the UPDE
      // functions are copied with to_vector.
      const auto th = theta.as_slice();
      const auto om = omega.as_slice();
      auto r = dd::kuramoto_step(th, om, dt, k, alpha, zeta, psi, wrap);
      // Errors from the step are passed on and raised with the Exc::Value kind registered for this
      // function.
      if (!r) return std::move(r).error();
      auto& v = r.value();
      Dict d;
      // Psi echoes the psi argument back to the caller; Psi_r is the value the step computed.
      d.set("theta1", array1(std::move(v.theta1)))
          .set("dtheta", array1(std::move(v.dtheta)))
          .set("R", v.R)
          .set("Psi_r", v.Psi_r)
          .set("Psi", psi);
      return d;
    },
    Exc::Value};

// Same inputs as a single step plus n_steps. The output holds the final phases and histories
// instead of one step's values.
const Function py_kuramoto_run{
    "py_kuramoto_run", "py_kuramoto_run(theta, omega, n_steps, dt, k, alpha=0.0, zeta=0.0, psi=0.0, wrap=True)", "",
    {"theta", "omega", "n_steps", "dt", "k", {"alpha", 0.0}, {"zeta", 0.0}, {"psi", 0.0}, {"wrap", true}},
    [](const ArrayView1& theta, const ArrayView1& omega, std::uint64_t n_steps, double dt, double k, double alpha,
       double zeta, double psi, bool wrap) -> Fallible<Dict> {
      const auto th = theta.as_slice();
      const auto om = omega.as_slice();
      // n_steps is handed to kuramoto_run, which performs the loop.
      auto r = dd::kuramoto_run(th, om, n_steps, dt, k, alpha, zeta, psi, wrap);
      if (!r) return std::move(r).error();
      auto& v = r.value();
      Dict d;
      // R_hist and Psi_r_hist stay 1-D arrays, exactly as kuramoto_run produces them.
      d.set("theta_final", array1(std::move(v.theta_final)))
          .set("R_hist", array1(std::move(v.R_hist)))
          .set("Psi_r_hist", array1(std::move(v.Psi_r_hist)))
          .set("Psi", psi);
      return d;
    },
    Exc::Value};

// k and alpha are copied in logical (row, column) order whatever their layout,
// so a Fortran-ordered or transposed view is never read transposed.
const Function py_upde_tick{
    "py_upde_tick",
    "py_upde_tick(theta, omega, offsets, k, alpha, zeta, dt, psi_global, actuation_gain=1.0, pac_gamma=0.0, wrap=True)",
    "",
    {"theta", "omega", "offsets", "k", "alpha", "zeta", "dt", "psi_global", {"actuation_gain", 1.0},
     {"pac_gamma", 0.0}, {"wrap", true}},
    [](const ArrayView1& theta, const ArrayView1& omega, std::vector<std::uint64_t> offsets, const ArrayView2& k,
       const ArrayView2& alpha, const ArrayView1& zeta, double dt, double psi_global, double gain, double pac_gamma,
       bool wrap) -> Fallible<Dict> {
      const auto th = theta.as_slice();
      const auto om = omega.as_slice();
      // k is copied in logical row order into a flat vector, so its memory layout in NumPy does
      // not matter.
      const auto kv = k.to_vector();
      const auto av = alpha.to_vector();
      const auto ze = zeta.as_slice();
      // Argument order here differs from upde_run: the coupling matrices follow pac_gamma, and dt
      // comes before psi_global.
      auto r = dd::upde_tick(th, om, offsets, dt, psi_global, gain, pac_gamma, kv, av, ze, wrap);
      if (!r) return std::move(r).error();
      auto& v = r.value();
      Dict d;
      // The per-layer results are 1-D arrays, while the global R, Psi_r and V values are plain
      // scalars.
      d.set("theta1", array1(std::move(v.theta1)))
          .set("dtheta", array1(std::move(v.dtheta)))
          .set("R_layer", array1(std::move(v.R_layer)))
          .set("Psi_layer", array1(std::move(v.Psi_layer)))
          .set("R_global", v.R_global)
          .set("Psi_r_global", v.Psi_r_global)
          .set("V_layer", array1(std::move(v.V_layer)))
          .set("V_global", v.V_global);
      return d;
    },
    Exc::Value};

const Function py_upde_run{
    "py_upde_run",
    "py_upde_run(theta, omega, offsets, k, alpha, zeta, n_steps, dt, psi_global, actuation_gain=1.0, pac_gamma=0.0, "
    "wrap=True)",
    "",
    {"theta", "omega", "offsets", "k", "alpha", "zeta", "n_steps", "dt", "psi_global", {"actuation_gain", 1.0},
     {"pac_gamma", 0.0}, {"wrap", true}},
    [](const ArrayView1& theta, const ArrayView1& omega, std::vector<std::uint64_t> offsets, const ArrayView2& k,
       const ArrayView2& alpha, const ArrayView1& zeta, std::uint64_t n_steps, double dt, double psi_global,
       double gain, double pac_gamma, bool wrap) -> Fallible<Dict> {
      const auto th = theta.as_slice();
      const auto om = omega.as_slice();
      const auto kv = k.to_vector();
      const auto av = alpha.to_vector();
      const auto ze = zeta.as_slice();
      // Here kv, av and ze come right after offsets, and wrap comes before n_steps. Keep both call
      // orders in step with their declarations.
      auto r = dd::upde_run(th, om, offsets, kv, av, ze, dt, psi_global, gain, pac_gamma, wrap, n_steps);
      if (!r) return std::move(r).error();
      auto& v = r.value();
      // Three offsets give L = 2.
      const std::size_t L = offsets.size() - 1;  // validation guarantees at least two offsets
      Dict d;
      // The per-layer histories are flat row-major buffers reshaped to (n_steps, L): 100 steps
      // with L = 2 give 200 values as a (100, 2) array.
      d.set("theta_final", array1(std::move(v.theta_final)))
          .set("R_layer_hist", array2(std::move(v.R_layer_hist), static_cast<std::size_t>(n_steps), L))
          .set("R_global_hist", array1(std::move(v.R_global_hist)))
          .set("V_layer_hist", array2(std::move(v.V_layer_hist), static_cast<std::size_t>(n_steps), L))
          .set("V_global_hist", array1(std::move(v.V_global_hist)));
      return d;
    },
    Exc::Value};

}  // namespace
