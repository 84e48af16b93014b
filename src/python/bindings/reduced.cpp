// Reduced plasma models: Hall-MHD and drift-wave turbulence, the sawtooth
// model, the runaway-electron Fokker-Planck solver and tearing modes.
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/numfmt.hpp"
#include "physics/fokker_planck.hpp"
#include "physics/sawtooth.hpp"
#include "physics/tearing.hpp"
#include "physics/turbulence.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::DriftWaveModel;
using dd::FokkerPlanckSolver;
using dd::HallMhdModel;
using dd::ReducedMhdModel;

// Room for `n` results of type T, or an internal failure when it cannot be sized.
template <class T>
std::vector<T> reserved(std::uint64_t n) {
  // With 16-byte elements and a 64-bit ptrdiff_t the limit is (2^63 - 1) / 16 = 2^59 - 1, so any
  // larger n is reported before reserve is reached.
  if (n > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(T)) {
    dd::internal_failure("result buffer for n_steps exceeds the address range");
  }
  std::vector<T> out;
  // Only capacity is reserved. Callers push_back one entry per step, so the length equals the
  // number of steps actually taken.
  out.reserve(static_cast<std::size_t>(n));
  return out;
}

// A step reads one value of f per grid point; set_f may have left fewer.
Raise f_too_short(const FokkerPlanckSolver& s) {
  // Example message: expected at least 200, got 150, after set_f was given 150 values on a
  // 200-point grid.
  return value_error(dd::fmt("fokker-planck f length mismatch: expected at least {}, got {}", s.p.size(), s.f.size()));
}

// steps, the optional seed and the two drive parameters go straight to simulate_tearing_mode.
const Function tearing_mode{
    "simulate_tearing_mode", "simulate_tearing_mode(steps, seed=None, beta_p=..., w_crit=...)",
    "Simulate a tearing mode plasma shot (full Modified Rutherford physics).\n\n"
    "`seed` makes the trajectory reproducible; `beta_p`/`w_crit` parametrise the\n"
    "bootstrap drive. Returns `(signal, label, time_to_disruption)`. The\n"
    "deterministic per-step physics is bit-exact with the NumPy tier\n"
    "(`davure_dizize.control.disruption_risk_runtime.simulate_tearing_mode`); the\n"
    "stochastic trajectory is statistically equivalent (independent RNG streams).",
    {"steps", {"seed", none}, {"beta_p", 0.8}, {"w_crit", 0.05}},
    [](std::uint64_t steps, std::optional<std::uint64_t> seed, double beta_p, double w_crit) {
      // A seed of None arrives as an empty optional and is passed on that way.
      dd::TearingShot shot = dd::simulate_tearing_mode(steps, seed, beta_p, w_crit);
      // The signal is moved into the returned tuple; label and time_to_disruption are copied.
      return std::make_tuple(std::move(shot.signal), shot.label, shot.time_to_disruption);
    }};

const Function rutherford{
    "rutherford_island_growth", "rutherford_island_growth(w, delta_prime, beta_p, w_crit, dt)",
    "Deterministic Modified Rutherford island-width increment for one step.\n\n"
    "`dw = (delta_prime + beta_p\u00b7w/(w\u00b2 + w_crit\u00b2))\u00b7(1 - w/w_sat)\u00b7dt`. Bit-exact\n"
    "with the NumPy tier's `rutherford_island_growth`.",
    {"w", "delta_prime", "beta_p", "w_crit", "dt"},
    [](double w, double delta_prime, double beta_p, double w_crit, double dt) {
      // One step of the increment, with no state kept between calls.
      return dd::rutherford_island_growth(w, delta_prime, beta_p, w_crit, dt);
    }};

const Class<HallMhdModel> hall_mhd{
    "PyHallMHD", "",
    ctor("PyHallMHD(n=64, eta=None, nu=None, seed=None, background_amplitude=0.0)",
         {{"n", 64}, {"eta", none}, {"nu", none}, {"seed", none}, {"background_amplitude", 0.0}},
         [](std::uint64_t n, std::optional<double> eta, std::optional<double> nu, std::optional<std::uint64_t> seed,
            double background_amplitude) {
           // eta and nu default to 0.0001 when None is given; seed stays optional.
           return dd::hall_mhd_new(n, eta.value_or(0.0001), nu.value_or(0.0001), seed, background_amplitude);
         }),
    method("step", "step($self)", "", exclusive, {}, [](HallMhdModel& m) { return dd::hall_mhd_step(m); }),
    method("run", "run($self, n_steps)", "", exclusive, {"n_steps"},
           [](HallMhdModel& m, std::uint64_t n_steps) {
             // One (pair) entry per step. The model advances n_steps times, the same as calling
             // step that many times.
             auto out = reserved<std::pair<double, double>>(n_steps);
             for (std::uint64_t k = 0; k < n_steps; ++k) out.push_back(dd::hall_mhd_step(m));
             return out;
           }),
    attribute("energy_history", [](const HallMhdModel& m) { return array1(m.energy_history); }),
    attribute("zonal_history", [](const HallMhdModel& m) { return array1(m.zonal_history); }),
    attribute("grid_size", [](const HallMhdModel& m) { return m.grid.n; }),
    attribute("eta", [](const HallMhdModel& m) { return m.eta; }),
    attribute("nu", [](const HallMhdModel& m) { return m.nu; }),
};

// Each step returns the drift-wave state as a new 1-D array.
const Class<DriftWaveModel> drift_wave{
    "PyDriftWave", "",
    ctor("PyDriftWave(n=64, seed=None)", {{"n", 64}, {"seed", none}},
         [](std::uint64_t n, std::optional<std::uint64_t> seed) { return dd::drift_wave_new(n, seed); }),
    method("step", "step($self)", "", exclusive, {},
           [](DriftWaveModel& m) { return array1(dd::drift_wave_step(m)); }),
};

const Class<ReducedMhdModel> reduced_mhd{
    "PyReducedMHD", "",
    ctor("PyReducedMHD()", {}, [] { return dd::reduced_mhd_new(); }),
    method("step", "step($self, dt)", "", exclusive, {"dt"},
           [](ReducedMhdModel& m, double dt) {
             // sawtooth_step returns (crashed, amplitude). The binding swaps the order, so Python
             // receives (amplitude, crashed).
             const auto [crashed, amplitude] = dd::sawtooth_step(m, dt);
             return std::make_tuple(amplitude, crashed);
           }),
    method("run", "run($self, n_steps)", "", exclusive, {"n_steps"},
           [](ReducedMhdModel& m, std::uint64_t n_steps) {
             auto out = reserved<std::tuple<double, bool>>(n_steps);
             for (std::uint64_t k = 0; k < n_steps; ++k) {
               // run always uses dt = 0.01, unlike step, which takes dt from the caller.
               const auto [crashed, amplitude] = dd::sawtooth_step(m, 0.01);
               out.emplace_back(amplitude, crashed);
             }
             return out;
           }),
    method("amplitude_history", "amplitude_history($self)", "", shared, {},
           [](const ReducedMhdModel& m) { return array1(m.amplitude_history); }),
    attribute("crash_count", [](const ReducedMhdModel& m) { return m.crash_count; }),
};

// set_f replaces f with a vector of any length. step and run check the length before stepping, so
// a too-short f is reported at that point, not when it is set.
const Class<FokkerPlanckSolver> fokker_planck{
    "PyFokkerPlanckSolver", "",
    ctor("PyFokkerPlanckSolver(np_grid=200, p_max=100.0)", {{"np_grid", 200}, {"p_max", 100.0}},
         [](std::uint64_t np_grid, double p_max) { return dd::fokker_planck_new(np_grid, p_max); }),
    method("step", "step($self, dt, e_field, n_e, t_e_ev, z_eff)", "", exclusive,
           {"dt", "e_field", "n_e", "t_e_ev", "z_eff"},
           [](FokkerPlanckSolver& s, double dt, double e_field, double n_e, double t_e_ev,
              double z_eff) -> Fallible<std::tuple<double, double>> {
             // The check runs before fokker_planck_step, so a too-short f is refused before this
             // step can change the solver.
             if (dd::fokker_planck_f_too_short(s)) return f_too_short(s);
             const auto r = dd::fokker_planck_step(s, dt, e_field, n_e, t_e_ev, z_eff);
             return std::make_tuple(r.runaway_density, r.runaway_current);
           }),
    method("run", "run($self, n_steps, dt, e_field, n_e, t_e_ev, z_eff)", "", exclusive,
           {"n_steps", "dt", "e_field", "n_e", "t_e_ev", "z_eff"},
           [](FokkerPlanckSolver& s, std::uint64_t n_steps, double dt, double e_field, double n_e, double t_e_ev,
              double z_eff) -> Fallible<std::vector<std::tuple<double, double>>> {
             // With n_steps = 0 the check is skipped, so run(0, ...) returns an empty list even
             // when f is too short.
             if (n_steps != 0 && dd::fokker_planck_f_too_short(s)) return f_too_short(s);
             auto out = reserved<std::tuple<double, double>>(n_steps);
             for (std::uint64_t k = 0; k < n_steps; ++k) {
               const auto r = dd::fokker_planck_step(s, dt, e_field, n_e, t_e_ev, z_eff);
               // Each step's runaway density and current are appended in step order.
               out.emplace_back(r.runaway_density, r.runaway_current);
             }
             return out;
           }),
    method("get_f", "get_f($self)", "", shared, {}, [](const FokkerPlanckSolver& s) { return array1(s.f); }),
    method("set_f", "set_f($self, values)", "", exclusive, {"values"},
           [](FokkerPlanckSolver& s, std::vector<double> values) { s.f = std::move(values); }),
    method("get_p", "get_p($self)", "", shared, {}, [](const FokkerPlanckSolver& s) { return array1(s.p); }),
    method("get_dp", "get_dp($self)", "", shared, {}, [](const FokkerPlanckSolver& s) { return array1(s.dp); }),
    attribute("time", [](const FokkerPlanckSolver& s) { return s.time; }),
};

}  // namespace
