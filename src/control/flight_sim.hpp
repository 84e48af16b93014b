// Closed-loop shot simulator: a small plasma plant (position, current, beta,
// heating) flown by two PID loops through slew-limited, saturating PF
// actuators with a transport delay and a first-order lag.
#pragma once
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "control/digital_twin.hpp"
#include "control/pacing.hpp"
#include "control/telemetry.hpp"

namespace dd {

struct PidAxis {
  double kp = 0.0, ki = 0.0, kd = 0.0;
  double integral = 0.0;  // running sum of errors (not times the period)
  double prev_error = 0.0;
};

struct FlightSimulator {
  static constexpr std::size_t kRingCapacity = 1'000'000;
  // Plasma state at construction and after reset_plasma_state.
  static constexpr double kInitialIpMa = 5.0;
  static constexpr double kInitialBeta = 1.0;
  static constexpr double kInitialHeatingMw = 20.0;

  PidAxis pid_r, pid_z;
  double target_r = 0.0, target_z = 0.0;
  DelayLine delay_line;
  TelemetryRing ring_r, ring_z, ring_ip;
  std::vector<double> pf_state;  // R coil, Z coil
  double pf_max = 5e4, pf_min = -5e4;
  double pf_slew_rate = 1e4;
  double heating_max_mw = 100.0, heating_min_mw = 0.0;
  double heating_rate_mw_per_s = 10.0;
  double control_dt = 0.0;
  double curr_r = 0.0, curr_z = 0.0;
  double curr_ip_ma = kInitialIpMa;
  double curr_beta = kInitialBeta;
  double curr_heating_mw = kInitialHeatingMw;
};

struct StepMetrics {
  double r_error = 0.0, z_error = 0.0;
  bool disrupted = false;
  double step_time_us = 0.0;
  double beta = 0.0, heating_mw = 0.0;
  bool vessel_contact = false;
  bool pf_constraint_active = false;
  bool heating_constraint_active = false;
};

struct FlightState {
  double r = 0.0, z = 0.0, ip_ma = 0.0, beta = 0.0, heating_mw = 0.0;
};

struct SimulationReport {
  std::uint64_t steps = 0;
  double duration_s = 0.0;
  double wall_time_ms = 0.0;
  double max_step_time_us = 0.0;
  double mean_abs_r_error = 0.0, mean_abs_z_error = 0.0;
  double final_beta = 0.0, final_heating_mw = 0.0;
  double max_beta = 0.0, max_heating_mw = 0.0;
  std::uint64_t vessel_contact_events = 0;
  std::uint64_t pf_constraint_events = 0;
  std::uint64_t heating_constraint_events = 0;
  std::uint64_t retained_steps = 0;
  bool history_truncated = false;
  bool disrupted = false;
  std::vector<double> r_history, z_history, ip_history;
};

Result<FlightSimulator> make_flight_simulator(double target_r, double target_z, double control_hz);

Result<std::uint64_t> shot_step_count(const FlightSimulator& sim, double shot_duration_s);
Status validate_flight_state(const FlightSimulator& sim);

// Checks the duration and the state, then empties the rings, the delay line
// and the PF state; returns the shot's step count.
Result<std::uint64_t> prepare_flight_shot(FlightSimulator& sim, double shot_duration_s);

// Empties rings, delay line and PF state; the plasma state stays.
void reset_for_shot(FlightSimulator& sim);
// reset_for_shot, then the plasma state back to its initial values.
void reset_plasma_state(FlightSimulator& sim);

FlightState flight_state(const FlightSimulator& sim);

void telemetry_push(FlightSimulator& sim, double r, double z, double ip_ma);

// One control tick at step `step_index` of a shot of `shot_duration_s`.
Result<StepMetrics> flight_sim_step(FlightSimulator& sim, std::uint64_t step_index, double shot_duration_s);

// Float seconds to the nearest nanosecond (ties to even), rounded from the
// exact binary value. NaN, negatives and 2^64 s or more are internal failures.
Duration period_duration(double seconds);

// A whole shot; with `deterministic` tick k starts no earlier than k control
// periods after the start (busy-wait on the monotonic clock).
Result<SimulationReport> run_shot(FlightSimulator& sim, double shot_duration_s, bool deterministic);

}  // namespace dd
