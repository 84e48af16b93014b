// Shot flight simulator and its result classes.
#include "control/flight_sim.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::FlightSimulator;
using dd::FlightState;
using dd::SimulationReport;
using dd::StepMetrics;

// Read-only attributes; each read calls its getter, so values reflect the FlightState object at
// the time of access.
const Class<FlightState> flight_state{
    "PyFlightState", "",
    attribute("r", [](const FlightState& s) { return s.r; }),
    attribute("z", [](const FlightState& s) { return s.z; }),
    attribute("ip_ma", [](const FlightState& s) { return s.ip_ma; }),
    attribute("beta", [](const FlightState& s) { return s.beta; }),
    attribute("heating_mw", [](const FlightState& s) { return s.heating_mw; }),
};

// Read-only per-step metrics, one attribute per field, with no setters.
const Class<StepMetrics> step_metrics{
    "PyStepMetrics", "",
    attribute("r_error", [](const StepMetrics& m) { return m.r_error; }),
    attribute("z_error", [](const StepMetrics& m) { return m.z_error; }),
    attribute("disrupted", [](const StepMetrics& m) { return m.disrupted; }),
    attribute("step_time_us", [](const StepMetrics& m) { return m.step_time_us; }),
    attribute("beta", [](const StepMetrics& m) { return m.beta; }),
    attribute("heating_mw", [](const StepMetrics& m) { return m.heating_mw; }),
    attribute("vessel_contact", [](const StepMetrics& m) { return m.vessel_contact; }),
    attribute("pf_constraint_active", [](const StepMetrics& m) { return m.pf_constraint_active; }),
    attribute("heating_constraint_active", [](const StepMetrics& m) { return m.heating_constraint_active; }),
};

// Each getter returns its field by value, so every read of a history attribute copies the whole
// stored vector.
const Class<SimulationReport> simulation_report{
    "PySimulationReport", "",
    attribute("steps", [](const SimulationReport& r) { return r.steps; }),
    attribute("duration_s", [](const SimulationReport& r) { return r.duration_s; }),
    attribute("wall_time_ms", [](const SimulationReport& r) { return r.wall_time_ms; }),
    attribute("max_step_time_us", [](const SimulationReport& r) { return r.max_step_time_us; }),
    attribute("mean_abs_r_error", [](const SimulationReport& r) { return r.mean_abs_r_error; }),
    attribute("mean_abs_z_error", [](const SimulationReport& r) { return r.mean_abs_z_error; }),
    attribute("final_beta", [](const SimulationReport& r) { return r.final_beta; }),
    attribute("final_heating_mw", [](const SimulationReport& r) { return r.final_heating_mw; }),
    attribute("max_beta", [](const SimulationReport& r) { return r.max_beta; }),
    attribute("max_heating_mw", [](const SimulationReport& r) { return r.max_heating_mw; }),
    attribute("vessel_contact_events", [](const SimulationReport& r) { return r.vessel_contact_events; }),
    attribute("pf_constraint_events", [](const SimulationReport& r) { return r.pf_constraint_events; }),
    attribute("heating_constraint_events", [](const SimulationReport& r) { return r.heating_constraint_events; }),
    attribute("retained_steps", [](const SimulationReport& r) { return r.retained_steps; }),
    attribute("history_truncated", [](const SimulationReport& r) { return r.history_truncated; }),
    attribute("disrupted", [](const SimulationReport& r) { return r.disrupted; }),
    attribute("r_history", [](const SimulationReport& r) { return r.r_history; }),
    attribute("z_history", [](const SimulationReport& r) { return r.z_history; }),
    attribute("ip_history", [](const SimulationReport& r) { return r.ip_history; }),
};

// Methods marked exclusive take the simulator by non-const reference and may change it; those
// marked shared take it by const reference and only read it.
const Class<FlightSimulator> native_flight_sim{
    "PyNativeFlightSim", "",
    ctor("PyNativeFlightSim(target_r=6.2, target_z=0.0, control_hz=10000.0)",
         {{"target_r", 6.2}, {"target_z", 0.0}, {"control_hz", 10000.0}},
         [](double target_r, double target_z, double control_hz) {
           // Defaults from the signature apply when arguments are omitted (6.2, 0.0, 10000.0);
           // factory errors are reported with the Exc::Runtime kind.
           return dd::make_flight_simulator(target_r, target_z, control_hz);
         },
         Exc::Runtime),
    method("run_shot", "run_shot($self, shot_duration_s, deterministic=False)", "", exclusive,
           {"shot_duration_s", {"deterministic", false}},
           [](FlightSimulator& s, double shot_duration_s, bool deterministic) {
             // Runs a whole shot in one call; deterministic defaults to False.
             return dd::run_shot(s, shot_duration_s, deterministic);
           },
           Exc::Runtime),
    method("prepare_shot", "prepare_shot($self, shot_duration_s)", "", exclusive, {"shot_duration_s"},
           [](FlightSimulator& s, double shot_duration_s) { return dd::prepare_flight_shot(s, shot_duration_s); },
           Exc::Runtime),
    method("reset_for_shot", "reset_for_shot($self)", "", exclusive, {},
           [](FlightSimulator& s) { dd::reset_for_shot(s); }),
    method("reset_plasma_state", "reset_plasma_state($self)", "", exclusive, {},
           [](FlightSimulator& s) { dd::reset_plasma_state(s); }),
    method("plasma_state", "plasma_state($self)", "", shared, {},
           [](const FlightSimulator& s) { return dd::flight_state(s); }),
    method("step_once", "step_once($self, step_index, shot_duration_s)", "", exclusive,
           {"step_index", "shot_duration_s"},
           [](FlightSimulator& s, std::uint64_t step_index, double shot_duration_s) {
             // The binding enforces no order between prepare_shot, the resets and step_once, and
             // passes step_index and shot_duration_s through unchecked.
             return dd::flight_sim_step(s, step_index, shot_duration_s);
           },
           Exc::Runtime),
};

}  // namespace
