"""Shot flight simulator: ticks against the plant and control laws evaluated in
Python floats with the same grouping (bit-exact), whole shots and their
reports, validation, and the result classes."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd
from reentry import ReadsDuring


def clamp(v, lo, hi):
    # NaN passes through, like the simulator's clamps.
    return lo if v < lo else hi if v > hi else v


class RefSim:
    """The plant, the two PID loops, the PF actuators and the delay line."""

    def __init__(self, target_r=6.2, target_z=0.0, control_hz=10000.0):
        dt = 1.0 / control_hz
        self.dt = dt
        self.tr, self.tz = target_r, target_z
        self.gains = [(2.0, 0.1 * (dt / 0.01), 0.5 * (0.01 / dt)), (5.0, 0.2 * (dt / 0.01), 2.0 * (0.01 / dt))]
        self.integral = [0.0, 0.0]
        self.prev = [0.0, 0.0]
        self.delay = int(control_hz * 0.05)
        self.reset_plasma()

    def prepare(self):
        self.queue, self.lag, self.pf = [], [0.0, 0.0], [0.0, 0.0]

    def reset_plasma(self):
        self.prepare()
        self.r, self.z, self.ip, self.beta, self.heat = self.tr, self.tz, 5.0, 1.0, 20.0

    def state(self):
        return (self.r, self.z, self.ip, self.beta, self.heat)

    def tick(self, i, duration):
        dt = self.dt
        p = clamp(i * dt / duration, 0.0, 1.0)
        self.ip = 10.0 * p + 5.0
        h_target = 60.0 * p + 20.0
        m = 10.0 * dt
        self.heat = clamp(self.heat + clamp(h_target - self.heat, -m, m), 0.0, 100.0)
        self.beta = clamp(self.beta + (0.03 * self.heat + 0.6 - self.beta) * 0.5 * dt, 0.2, 10.0)
        self.r = clamp(self.r + 0.01 * self.beta * dt, 2.0, 10.0)
        self.z = clamp(self.z + 0.02 * dt, -6.0, 6.0)
        u = []
        for k, e in enumerate((self.tr - self.r, self.tz - self.z)):
            kp, ki, kd = self.gains[k]
            self.integral[k] += e
            d = e - self.prev[k]
            self.prev[k] = e
            u.append(kp * e + ki * self.integral[k] + kd * d)
        s = dt * 1e4
        for k in range(2):
            self.pf[k] = clamp(self.pf[k] + clamp(u[k] - self.pf[k], -s, s), -5e4, 5e4)
        pf_active = abs(self.pf[0] - u[0]) > 1e-12 or abs(self.pf[1] - u[1]) > 1e-12
        self.queue.append(list(self.pf))
        out = self.queue.pop(0) if len(self.queue) > self.delay else [0.0, 0.0]
        self.lag = [(1 - 0.5) * self.lag[k] + 0.5 * out[k] for k in range(2)]
        r_free = self.r + dt * self.lag[0]
        z_free = self.z + dt * self.lag[1]
        self.r, self.z = clamp(r_free, 2.0, 10.0), clamp(z_free, -6.0, 6.0)
        contact = abs(self.r - r_free) > 2.0**-52 or abs(self.z - z_free) > 2.0**-52
        r_err, z_err = abs(self.r - self.tr), abs(self.z - self.tz)
        return {
            "r_error": r_err,
            "z_error": z_err,
            "disrupted": contact or z_err > 0.5 or r_err > 0.5,
            "beta": self.beta,
            "heating_mw": self.heat,
            "vessel_contact": contact,
            "pf_constraint_active": pf_active,
            "heating_constraint_active": abs(self.heat - h_target) > 1e-12,
        }


def state_tuple(s):
    st = s.plasma_state()
    return (st.r, st.z, st.ip_ma, st.beta, st.heating_mw)


@pytest.mark.parametrize(
    "args, ticks, duration",
    [
        ((6.2, 0.0, 10.0), 40, 4.0),  # below 20 Hz: no transport delay
        ((6.2, 0.0, 100.0), 60, 0.6),  # five ticks of delay
        ((5.9, 0.3, 200.0), 80, 0.5),  # set point away from the start: PF saturates
        ((12.0, 0.0, 100.0), 30, 1.0),  # target outside the vessel box
    ],
)
def test_ticks_match_plant_and_control_laws(args, ticks, duration):
    sim, ref = dd.PyNativeFlightSim(*args), RefSim(*args)
    sim.prepare_shot(duration)
    for i in range(ticks):
        m = sim.step_once(i, duration)
        want = ref.tick(i, duration)
        got = {k: getattr(m, k) for k in want}
        assert got == want, i
        assert state_tuple(sim) == ref.state()
        assert m.step_time_us >= 0.0


def test_defaults_and_initial_state():
    sim = dd.PyNativeFlightSim()
    assert state_tuple(sim) == (6.2, 0.0, 5.0, 1.0, 20.0)
    m = sim.step_once(0, 1.0)
    assert (m.heating_mw, m.heating_constraint_active, m.beta) == (20.0, False, 1.0 + (0.6 + 0.6 - 1.0) * 0.5 * 1e-4)
    # 500 ticks of transport delay at 10 kHz: only the drift moves the plasma.
    ref = RefSim()
    ref.tick(0, 1.0)
    assert state_tuple(sim) == ref.state()


def test_prepare_shot_counts_and_empties_the_delay_line():
    sim, ref = dd.PyNativeFlightSim(control_hz=100.0), RefSim(control_hz=100.0)
    assert sim.prepare_shot(1.0) == 100
    for i in range(8):
        sim.step_once(i, 1.0)
        ref.tick(i, 1.0)
    # A new preparation drops the queued commands and the lag, not the PID sums.
    assert dd.PyNativeFlightSim(control_hz=10000.0).prepare_shot(1.0) == 10000
    sim.prepare_shot(1.0)
    ref.prepare()
    for i in range(8):
        sim.step_once(i, 1.0)
        ref.tick(i, 1.0)
        assert state_tuple(sim) == ref.state()


@pytest.mark.parametrize(
    "duration, message",
    [
        (0.0, "shot_duration_s must be finite and > 0"),
        (-1.0, "shot_duration_s must be finite and > 0"),
        (math.nan, "shot_duration_s must be finite and > 0"),
        (math.inf, "shot_duration_s must be finite and > 0"),
        (0.00005, "shot_duration_s too short for selected control_dt"),
    ],
)
def test_shot_duration_rejected_everywhere(duration, message):
    sim = dd.PyNativeFlightSim()
    before = state_tuple(sim)
    for call in (lambda: sim.prepare_shot(duration), lambda: sim.run_shot(duration),
                 lambda: sim.step_once(0, duration)):
        with pytest.raises(RuntimeError) as ei:
            call()
        assert str(ei.value) == "Configuration error: " + message
    assert state_tuple(sim) == before


def test_step_index_out_of_bounds_changes_nothing():
    sim = dd.PyNativeFlightSim()
    with pytest.raises(RuntimeError, match=r"^Configuration error: step_index 10000 out of bounds for shot with 10000 steps$"):
        sim.step_once(10000, 1.0)
    assert state_tuple(sim) == (6.2, 0.0, 5.0, 1.0, 20.0)
    sim.step_once(9999, 1.0)  # indices need not come in order
    assert sim.plasma_state().ip_ma == 10.0 * (9999 * 1e-4 / 1.0) + 5.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target_r": math.inf}, "target_r/target_z must be finite"),
        ({"target_z": math.nan}, "target_r/target_z must be finite"),
        ({"control_hz": 0.0}, "control_hz must be finite and > 0"),
        ({"control_hz": -5.0}, "control_hz must be finite and > 0"),
        ({"control_hz": math.inf}, "control_hz must be finite and > 0"),
        ({"target_r": math.nan, "control_hz": 0.0}, "target_r/target_z must be finite"),
    ],
)
def test_constructor_rejects(kwargs, message):
    with pytest.raises(RuntimeError) as ei:
        dd.PyNativeFlightSim(**kwargs)
    assert str(ei.value) == "Configuration error: " + message


def test_default_shot_report():
    sim = dd.PyNativeFlightSim()
    rep = sim.run_shot(1.0)
    assert (rep.steps, rep.retained_steps, rep.history_truncated, rep.duration_s) == (10000, 10000, False, 1.0)
    r, z, ip = (np.array(h) for h in (rep.r_history, rep.z_history, rep.ip_history))
    assert len(r) == len(z) == len(ip) == 10000
    assert (rep.disrupted, rep.vessel_contact_events, rep.pf_constraint_events) == (False, 0, 0)
    assert rep.heating_constraint_events == 9999
    assert rep.final_heating_mw == pytest.approx(29.999, abs=1e-9)
    assert rep.max_heating_mw == rep.final_heating_mw
    assert rep.final_beta == rep.max_beta == sim.plasma_state().beta
    assert ip[0] == 5.0 and ip[-1] == pytest.approx(5.0 + 10.0 * 0.9999, abs=1e-12)
    # The errors are the telemetry's distances from the set points.
    assert rep.mean_abs_r_error == pytest.approx(np.mean(np.abs(r - 6.2)), rel=1e-12)
    assert rep.mean_abs_z_error == pytest.approx(np.mean(np.abs(z)), rel=1e-12)
    assert (r[-1], z[-1]) == (sim.plasma_state().r, sim.plasma_state().z)
    assert rep.wall_time_ms > 0.0 and 0.0 < rep.max_step_time_us < rep.wall_time_ms * 1e3


def test_report_matches_the_ticks():
    args, duration = (6.0, 0.2, 200.0), 0.5
    ref = RefSim(*args)
    ticks = [ref.tick(i, duration) for i in range(100)]
    rep = dd.PyNativeFlightSim(*args).run_shot(duration)
    assert rep.steps == 100
    assert rep.mean_abs_r_error == sum(t["r_error"] for t in ticks) / 100
    assert rep.mean_abs_z_error == sum(t["z_error"] for t in ticks) / 100
    assert rep.pf_constraint_events == sum(t["pf_constraint_active"] for t in ticks)
    assert rep.vessel_contact_events == sum(t["vessel_contact"] for t in ticks)
    assert rep.disrupted == any(t["disrupted"] for t in ticks)
    assert rep.max_beta == max([1.0] + [t["beta"] for t in ticks])
    assert rep.final_heating_mw == ticks[-1]["heating_mw"]


def test_target_outside_box_disrupts_and_every_tick_runs():
    rep = dd.PyNativeFlightSim(target_r=12.0).run_shot(1.0)
    assert rep.disrupted and rep.steps == 10000
    # The delayed PF command reaches the edge at tick 500 and keeps pushing.
    assert rep.vessel_contact_events == 9500
    assert set(rep.r_history) == {10.0}


def test_consecutive_shots_carry_plasma_state_and_pid_sums():
    sim, ref = dd.PyNativeFlightSim(6.1, 0.0, 1000.0), RefSim(6.1, 0.0, 1000.0)
    sim.run_shot(0.2)
    for i in range(200):
        ref.tick(i, 0.2)
    rep = sim.run_shot(0.1)
    ref.prepare()
    r_ref = []
    for i in range(100):
        ref.tick(i, 0.1)
        r_ref.append(ref.r)
    assert rep.r_history == r_ref  # only the second shot's ticks
    # Restoring the plasma state keeps the PID sums: not a fresh simulator.
    sim.reset_plasma_state()
    assert state_tuple(sim) == (6.1, 0.0, 5.0, 1.0, 20.0)
    assert sim.run_shot(0.1).r_history != dd.PyNativeFlightSim(6.1, 0.0, 1000.0).run_shot(0.1).r_history


def test_reset_for_shot_keeps_plasma_state():
    sim, ref = dd.PyNativeFlightSim(control_hz=100.0), RefSim(control_hz=100.0)
    for i in range(20):
        sim.step_once(i, 1.0)
        ref.tick(i, 1.0)
    assert sim.reset_for_shot() is None
    ref.prepare()
    assert state_tuple(sim) == ref.state()
    for i in range(20, 30):
        sim.step_once(i, 1.0)
        ref.tick(i, 1.0)
    assert state_tuple(sim) == ref.state()


def test_history_keeps_the_last_million_ticks():
    duration = 100.05
    n = int(duration / (1.0 / 10000.0))  # truncated: 1,000,499 ticks
    rep = dd.PyNativeFlightSim().run_shot(duration)
    assert (rep.steps, rep.retained_steps, rep.history_truncated) == (n, 1000000, True)
    ip = rep.ip_history
    assert len(ip) == len(rep.r_history) == len(rep.z_history) == 1000000
    # Oldest first: the first retained tick is n - 1,000,000.
    assert ip[0] == 10.0 * ((n - 1000000) * 1e-4 / duration) + 5.0
    assert ip[-1] == 10.0 * ((n - 1) * 1e-4 / duration) + 5.0


def _rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    pytest.skip("no VmRSS")


def test_saturated_delay_matches_the_laws_and_keeps_no_queue():
    # control_hz 1e300: the delay saturates at 2**64 - 1 ticks, so no command
    # ever leaves the line and the PF commands never act.
    sim, ref = dd.PyNativeFlightSim(control_hz=1e300), RefSim(control_hz=1e300)
    rep = sim.run_shot(1e-296)
    r_ref = []
    for i in range(10000):
        ref.tick(i, 1e-296)
        r_ref.append(ref.r)
    assert rep.steps == 10000 and rep.r_history == r_ref
    # Six million ticks would queue 96 MB of commands that can never come out.
    before = _rss_bytes()
    assert sim.run_shot(6e-294).steps == 6000000
    assert _rss_bytes() - before < 64 * 2**20


def test_deterministic_shot_keeps_the_schedule():
    rep = dd.PyNativeFlightSim().run_shot(0.05, deterministic=True)
    assert rep.steps == 500
    assert rep.wall_time_ms >= 49.9


def test_result_classes_are_read_only_copies():
    sim = dd.PyNativeFlightSim()
    rep = sim.run_shot(0.01)
    first = rep.r_history
    first.clear()
    assert len(rep.r_history) == 100 and rep.r_history is not rep.r_history
    with pytest.raises(AttributeError):
        rep.steps = 5
    m = sim.step_once(0, 0.01)
    with pytest.raises(AttributeError):
        m.disrupted = True
    st = sim.plasma_state()
    sim.step_once(1, 0.01)
    assert st.ip_ma == 5.0  # a snapshot, not a view
    with pytest.raises(AttributeError):
        st.r = 1.0
    for cls in (dd.PyFlightState, dd.PyStepMetrics, dd.PySimulationReport):
        with pytest.raises(TypeError):
            cls()


def test_text_signatures():
    assert dd.PyNativeFlightSim.__text_signature__ == "(target_r=6.2, target_z=0.0, control_hz=10000.0)"
    assert dd.PyNativeFlightSim.run_shot.__text_signature__ == "($self, shot_duration_s, deterministic=False)"
    assert dd.PyNativeFlightSim.step_once.__text_signature__ == "($self, step_index, shot_duration_s)"


@pytest.mark.parametrize(
    "control_hz, duration, text",
    [
        (1e-20, 1e20, "cannot convert float seconds to Duration"),  # period >= 2^64 s
        (1e-18, 1e19, "overflow when adding duration to instant"),  # deadline beyond the clock
    ],
)
def test_pacing_arithmetic_limits_are_internal_failures(control_hz, duration, text):
    sim = dd.PyNativeFlightSim(control_hz=control_hz)
    with pytest.raises(BaseException) as ei:
        sim.run_shot(duration)
    assert type(ei.value).__name__ == "InternalFailure" and text in str(ei.value)


@pytest.mark.parametrize(
    "call",
    [
        lambda sim, d: sim.step_once(0, d),
        lambda sim, d: sim.prepare_shot(d),
        lambda sim, d: sim.run_shot(d),
    ],
    ids=["step_once", "prepare_shot", "run_shot"],
)
def test_mutating_entries_hold_the_simulator_exclusively(call):
    # A shared read of the same simulator while the argument converts is refused.
    sim = dd.PyNativeFlightSim()
    with pytest.raises(RuntimeError) as ei:
        call(sim, ReadsDuring(sim.plasma_state, 0.01))
    assert str(ei.value) == "Already mutably borrowed"
    assert ei.value.__notes__ == ["while processing 'shot_duration_s'"]
    assert state_tuple(sim) == (6.2, 0.0, 5.0, 1.0, 20.0)


def test_deterministic_takes_bools_only():
    sim = dd.PyNativeFlightSim()
    with pytest.raises(TypeError) as ei:
        sim.run_shot(0.01, deterministic=1)
    assert str(ei.value) == "'int' object is not an instance of 'bool'"
    assert ei.value.__notes__ == ["while processing 'deterministic'"]
    assert sim.run_shot(0.01, deterministic=np.bool_(True)).steps == 100
