/*
 * Builds and flies the closed-loop shot simulator. make_flight_simulator scales the PID gains to
 * the control period and sizes the delay line, rings and PF state. run_shot calls
 * prepare_flight_shot to check the duration and state and to empty the actuator path and rings,
 * then calls flight_sim_step once per tick. Each tick ramps current, heating and beta, drifts the
 * position and runs both PID loops. It then limits the PF requests, delays and lags them, moves
 * the position by the result and records telemetry. The report aggregates the per-tick metrics and
 * copies the ring histories.
 */
#include "control/flight_sim.hpp"

#include <cmath>

#include "base/conversions.hpp"
#include "base/numfmt.hpp"
#include "control/pacing.hpp"

namespace dd {

namespace {

// Position, current, beta, heating and the PID memory are left untouched; only the actuator path
// and telemetry are emptied.
void empty_actuators_and_rings(FlightSimulator& sim) {
  telemetry_ring_clear(sim.ring_r);
  telemetry_ring_clear(sim.ring_z);
  telemetry_ring_clear(sim.ring_ip);
  reset_delay_line(sim.delay_line);
  for (double& v : sim.pf_state) v = 0.0;
}

// One PID error sample: integral and derivative updated in place.
Result<double> pid_update(PidAxis& pid, double error) {
  if (!std::isfinite(error)) return FusionError::config("pid error input must be finite");
  // The integral is a plain sum and the derivative a plain difference; the period enters only
  // through the gains set in make_flight_simulator.
  pid.integral += error;
  const double derivative = error - pid.prev_error;
  pid.prev_error = error;
  return pid.kp * error + pid.ki * pid.integral + pid.kd * derivative;
}

}  // namespace

Result<FlightSimulator> make_flight_simulator(double target_r, double target_z, double control_hz) {
  if (!std::isfinite(target_r) || !std::isfinite(target_z)) {
    return FusionError::config("target_r/target_z must be finite");
  }
  if (!std::isfinite(control_hz) || !(control_hz > 0.0)) {
    return FusionError::config("control_hz must be finite and > 0");
  }
  FlightSimulator sim;
  const double dt = 1.0 / control_hz;
  sim.control_dt = dt;
  sim.pid_r.kp = 2.0;
  // Gains are scaled against a 0.01 s period. At 100 Hz, ki_r is 0.1 and kd_r 0.5; at 1 kHz, ki_r
  // drops to 0.01 and kd_r rises to 5, which keeps the per-second action the same.
  sim.pid_r.ki = 0.1 * (dt / 0.01);
  sim.pid_r.kd = 0.5 * (0.01 / dt);
  sim.pid_z.kp = 5.0;
  sim.pid_z.ki = 0.2 * (dt / 0.01);
  sim.pid_z.kd = 2.0 * (0.01 / dt);
  sim.target_r = target_r;
  sim.target_z = target_z;
  // R and Z channels delayed by about 50 ms worth of ticks, e.g. 5 pushes at 100 Hz, then lagged
  // with alpha 0.5.
  sim.delay_line = make_delay_line(2, saturating_u64(control_hz * 0.05), 0.5);
  sim.ring_r = make_telemetry_ring(FlightSimulator::kRingCapacity);
  sim.ring_z = make_telemetry_ring(FlightSimulator::kRingCapacity);
  sim.ring_ip = make_telemetry_ring(FlightSimulator::kRingCapacity);
  sim.pf_state.assign(2, 0.0);
  // The plasma starts on target, so the first errors come from drift alone.
  sim.curr_r = target_r;
  sim.curr_z = target_z;
  return sim;
}

Result<std::uint64_t> shot_step_count(const FlightSimulator& sim, double shot_duration_s) {
  if (!std::isfinite(shot_duration_s) || !(shot_duration_s > 0.0)) {
    return FusionError::config("shot_duration_s must be finite and > 0");
  }
  // A duration that converts to zero steps is refused, so every caller sees n >= 1; run_shot
  // divides by n.
  const std::uint64_t n = saturating_u64(shot_duration_s / sim.control_dt);
  if (n == 0) return FusionError::config("shot_duration_s too short for selected control_dt");
  return n;
}

Status validate_flight_state(const FlightSimulator& sim) {
  const std::pair<const char*, double> fields[] = {
      {"curr_r", sim.curr_r},
      {"curr_z", sim.curr_z},
      {"curr_ip_ma", sim.curr_ip_ma},
      {"curr_beta", sim.curr_beta},
      {"curr_heating_mw", sim.curr_heating_mw},
  };
  for (const auto& [name, value] : fields) {
    if (!std::isfinite(value)) return FusionError::physics(fmt("non-finite simulator state {}={}", name, value));
  }
  // These ranges match the clamps in flight_sim_step when the heating bounds keep their defaults
  // of 0 and 100 MW.
  if (!(sim.curr_heating_mw >= 0.0 && sim.curr_heating_mw <= 100.0)) {
    return FusionError::physics(fmt("heating command out of physical envelope: {} MW", sim.curr_heating_mw));
  }
  if (!(sim.curr_beta >= 0.2 && sim.curr_beta <= 10.0)) {
    return FusionError::physics(fmt("beta out of physical envelope: {}", sim.curr_beta));
  }
  if (sim.pf_state.size() != 2 || !std::isfinite(sim.pf_state[0]) || !std::isfinite(sim.pf_state[1])) {
    return FusionError::physics("PF actuator state vector invalid (must be 2 finite elements)");
  }
  return ok_status();
}

Result<std::uint64_t> prepare_flight_shot(FlightSimulator& sim, double shot_duration_s) {
  auto n = shot_step_count(sim, shot_duration_s);
  if (!n) return n;
  // Validation runs before the emptying, so a refused shot leaves the rings and actuators as they
  // were.
  if (auto st = validate_flight_state(sim); !st) return std::move(st).error();
  empty_actuators_and_rings(sim);
  return n;
}

void reset_for_shot(FlightSimulator& sim) { empty_actuators_and_rings(sim); }

void reset_plasma_state(FlightSimulator& sim) {
  empty_actuators_and_rings(sim);
  sim.curr_r = sim.target_r;
  sim.curr_z = sim.target_z;
  sim.curr_ip_ma = FlightSimulator::kInitialIpMa;
  sim.curr_beta = FlightSimulator::kInitialBeta;
  sim.curr_heating_mw = FlightSimulator::kInitialHeatingMw;
}

FlightState flight_state(const FlightSimulator& sim) {
  return FlightState{sim.curr_r, sim.curr_z, sim.curr_ip_ma, sim.curr_beta, sim.curr_heating_mw};
}

void telemetry_push(FlightSimulator& sim, double r, double z, double ip_ma) {
  telemetry_ring_push(sim.ring_r, r);
  telemetry_ring_push(sim.ring_z, z);
  telemetry_ring_push(sim.ring_ip, ip_ma);
}

Result<StepMetrics> flight_sim_step(FlightSimulator& sim, std::uint64_t i, double shot_duration_s) {
  auto count = shot_step_count(sim, shot_duration_s);
  if (!count) return std::move(count).error();
  const std::uint64_t n = count.value();
  // The count is recomputed from the duration each call, so the index is checked against the same
  // n that run_shot loops over.
  if (i >= n) return FusionError::config(fmt("step_index {} out of bounds for shot with {} steps", i, n));
  if (auto st = validate_flight_state(sim); !st) return std::move(st).error();

  const Instant tick_start = monotonic_now();
  const double dt = sim.control_dt;

  // Scenario ramps: current, heating (rate limited), beta following heating.
  const double p = clamp_pass_nan(static_cast<double>(i) * dt / shot_duration_s, 0.0, 1.0);
  sim.curr_ip_ma = 10.0 * p + 5.0;
  const double heating_target = 60.0 * p + 20.0;
  // Heating moves at most heating_rate_mw_per_s * dt per tick, e.g. 0.1 MW at 100 Hz, and is then
  // held within its bounds.
  const double max_change = sim.heating_rate_mw_per_s * dt;
  sim.curr_heating_mw =
      clamp_pass_nan(sim.curr_heating_mw + clamp_pass_nan(heating_target - sim.curr_heating_mw, -max_change, max_change),
                     sim.heating_min_mw, sim.heating_max_mw);
  // Beta relaxes toward 0.03 * heating + 0.6 at rate 0.5 per second; at 20 MW that target is 1.2.
  sim.curr_beta =
      clamp_pass_nan(sim.curr_beta + (0.03 * sim.curr_heating_mw + 0.6 - sim.curr_beta) * 0.5 * dt, 0.2, 10.0);

  // Open-loop drift.
  sim.curr_r += 0.01 * sim.curr_beta * dt;
  sim.curr_z += 0.02 * dt;
  // The position is boxed to R in 2..10 and Z in -6..6 before the PID sees it.
  sim.curr_r = clamp_pass_nan(sim.curr_r, 2.0, 10.0);
  sim.curr_z = clamp_pass_nan(sim.curr_z, -6.0, 6.0);
  if (!std::isfinite(sim.curr_r) || !std::isfinite(sim.curr_z)) {
    return FusionError::config("isoflux measured position must be finite");
  }

  // Errors are target minus current, and the outputs later act as velocities, so a positive output
  // moves the position up toward a higher target.
  auto u_r = pid_update(sim.pid_r, sim.target_r - sim.curr_r);
  if (!u_r) return std::move(u_r).error();
  auto u_z = pid_update(sim.pid_z, sim.target_z - sim.curr_z);
  if (!u_z) return std::move(u_z).error();
  const double request[2] = {u_r.value(), u_z.value()};

  // PF actuators: slew limit, then saturation.
  const double slew = dt * sim.pf_slew_rate;
  // Example: with dt 0.01 and slew rate 1e4, a coil moves at most 100 per tick and is then held
  // within +-5e4.
  for (std::size_t k = 0; k < 2; ++k) {
    sim.pf_state[k] = clamp_pass_nan(sim.pf_state[k] + clamp_pass_nan(request[k] - sim.pf_state[k], -slew, slew),
                                     sim.pf_min, sim.pf_max);
  }
  // Set when either limit kept a coil off its PID request this tick.
  const bool pf_constraint_active =
      std::fabs(sim.pf_state[0] - request[0]) > 1e-12 || std::fabs(sim.pf_state[1] - request[1]) > 1e-12;

  const double command[2] = {sim.pf_state[0], sim.pf_state[1]};
  // The delay line's own error is re-issued as a config error carrying its message.
  if (auto st = delay_line_push(sim.delay_line, command); !st) return FusionError::config(st.error().message());

  // Delayed, filtered PF values act as velocities.
  const auto& lag = sim.delay_line.lag;
  // The lagged values, not this tick's PF state, move the position, so a new command takes effect
  // only after the delay.
  sim.curr_r += dt * lag[0];
  sim.curr_z += dt * lag[1];
  const double r_free = sim.curr_r, z_free = sim.curr_z;
  sim.curr_r = clamp_pass_nan(sim.curr_r, 2.0, 10.0);
  sim.curr_z = clamp_pass_nan(sim.curr_z, -6.0, 6.0);
  constexpr double kEps = 2.220446049250313e-16;
  // Contact means the box clamp moved the position by more than machine epsilon.
  const bool vessel_contact = std::fabs(sim.curr_r - r_free) > kEps || std::fabs(sim.curr_z - z_free) > kEps;

  // Checked again after the update, so a tick that leaves the envelope fails before its telemetry
  // is recorded.
  if (auto st = validate_flight_state(sim); !st) return std::move(st).error();
  telemetry_push(sim, sim.curr_r, sim.curr_z, sim.curr_ip_ma);

  StepMetrics m;
  m.step_time_us = seconds_between(tick_start, monotonic_now()) * 1e6;
  m.r_error = std::fabs(sim.curr_r - sim.target_r);
  m.z_error = std::fabs(sim.curr_z - sim.target_z);
  m.disrupted = vessel_contact || m.z_error > 0.5 || m.r_error > 0.5;
  // True whenever the rate limit or the bounds kept heating off its scenario target.
  m.heating_constraint_active = std::fabs(sim.curr_heating_mw - heating_target) > 1e-12;
  m.beta = sim.curr_beta;
  m.heating_mw = sim.curr_heating_mw;
  m.vessel_contact = vessel_contact;
  m.pf_constraint_active = pf_constraint_active;
  return m;
}

Duration period_duration(double seconds) {
  constexpr const char* kTooBig = "cannot convert float seconds to Duration: value is either too big or NaN";
  // The negated test also catches NaN.
  if (!(seconds >= 0.0) || seconds >= 18446744073709551616.0) internal_failure(kTooBig);
  using u128 = unsigned __int128;
  u128 total_ns = 0;
  if (seconds > 0.0) {
    // seconds = mantissa * 2^(exp - 53) with an integer mantissa below 2^53.
    int exp = 0;
    // frexp gives a fraction in [0.5, 1), which becomes an exact integer in [2^52, 2^53) once
    // scaled by 2^53. Example: 0.01 gives exp -6 and shift 59, which leaves 10,000,000 ns after
    // the shift.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(std::frexp(seconds, &exp), 53));
    const u128 scaled = static_cast<u128>(mantissa) * 1'000'000'000u;  // below 2^83
    const int shift = 53 - exp;
    if (shift <= 0) {
      total_ns = scaled << -shift;  // whole seconds below 2^64: below 2^94 ns
    } else if (shift < 128) {
      total_ns = scaled >> shift;
      const u128 rem = scaled - (total_ns << shift);
      const u128 half = static_cast<u128>(1) << (shift - 1);
      // Round half to even on the bits shifted out: round up above half, and at exactly half only
      // when the kept part is odd.
      if (rem > half || (rem == half && (total_ns & 1) != 0)) ++total_ns;
    }
  }
  const u128 secs = total_ns / 1'000'000'000u;
  if (secs > UINT64_MAX) internal_failure(kTooBig);
  return Duration{static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(total_ns % 1'000'000'000u)};
}

Result<SimulationReport> run_shot(FlightSimulator& sim, double shot_duration_s, bool deterministic) {
  auto prepared = prepare_flight_shot(sim, shot_duration_s);
  if (!prepared) return std::move(prepared).error();
  const std::uint64_t n = prepared.value();

  const Instant wall_start = monotonic_now();
  // Computed once, so every tick advances the deadline by the same Duration.
  const Duration period = period_duration(sim.control_dt);

  SimulationReport rep;
  double sum_r = 0.0, sum_z = 0.0;
  // Maxima start from the pre-shot state, so they never report less than the initial beta and
  // heating.
  rep.max_beta = sim.curr_beta;
  rep.max_heating_mw = sim.curr_heating_mw;

  // Absolute schedule: tick k starts no earlier than t0 + k periods.
  Instant deadline = monotonic_now();
  for (std::uint64_t k = 0; k < n; ++k) {
    if (deterministic) {
      // A tick that started late does not move later deadlines, so the following ticks start at
      // once until the schedule catches up.
      spin_until(deadline);
    }
    // An error ends the shot at once; the simulator keeps the state of the ticks already run and
    // no report is built.
    auto tick = flight_sim_step(sim, k, shot_duration_s);
    if (!tick) return std::move(tick).error();
    // The deadline advances in both modes but is read only when deterministic.
    if (!checked_add(deadline, period, deadline)) internal_failure("overflow when adding duration to instant");

    const StepMetrics& m = tick.value();
    sum_r += m.r_error;
    sum_z += m.z_error;
    if (m.step_time_us > rep.max_step_time_us) rep.max_step_time_us = m.step_time_us;
    if (m.beta > rep.max_beta) rep.max_beta = m.beta;
    if (m.heating_mw > rep.max_heating_mw) rep.max_heating_mw = m.heating_mw;
    if (m.vessel_contact) ++rep.vessel_contact_events;
    if (m.pf_constraint_active) ++rep.pf_constraint_events;
    if (m.heating_constraint_active) ++rep.heating_constraint_events;
    rep.disrupted = rep.disrupted || m.disrupted;
  }
  rep.wall_time_ms = seconds_between(wall_start, monotonic_now()) * 1000.0;

  rep.r_history = telemetry_ring_to_vec(sim.ring_r);
  rep.z_history = telemetry_ring_to_vec(sim.ring_z);
  rep.ip_history = telemetry_ring_to_vec(sim.ring_ip);
  rep.steps = n;
  rep.duration_s = shot_duration_s;
  rep.retained_steps = rep.r_history.size();
  // Each ring keeps at most kRingCapacity samples, so longer shots report truncated histories.
  rep.history_truncated = rep.retained_steps < n;
  rep.mean_abs_r_error = sum_r / static_cast<double>(n);
  rep.mean_abs_z_error = sum_z / static_cast<double>(n);
  rep.final_beta = sim.curr_beta;
  rep.final_heating_mw = sim.curr_heating_mw;
  return rep;
}

}  // namespace dd
