"""RMF phase controller against a reference written in Python floats with the
same operation order (bit-exact), its safety certificate and configuration
copies, the pacing-mode values and real-time pacing."""
import math
import time

import numpy as np
import pytest

import davure_dizize_native as dd

TWO_PI = 6.283185307179586
PI = 3.141592653589793


def internal_failure(excinfo):
    return type(excinfo.value).__name__ == "InternalFailure"


# ---------------------------------------------------------------------------
# Reference controller
# ---------------------------------------------------------------------------


def rem_euclid(x, m):
    r = math.fmod(x, m)
    return r + abs(m) if r < 0 else r


class RefRmf:
    def __init__(self, f_nom=1.0e6, f_s=10.0e6, k_p=0.5, n=128, fmax=5.0e6, fmin=1.0e5, max_pe=PI / 2):
        self.dt = 1.0 / f_s
        self.leak = self.dt / 5e-5
        self.omega_nom = TWO_PI * f_nom
        self.k_p, self.n = k_p, n
        self.fmax, self.fmin, self.max_pe = fmax, fmin, max_pe
        self.pos = [0.0] * n
        self.neg = [0.0] * n
        self.has_prev, self.prev = False, 0.0
        self.freq_offset, self.phi_ant, self.omega_rmf, self.violations = 0.0, 0.0, self.omega_nom, 0

    def _pool(self, pool, drive):
        spikes = 0
        for i, v in enumerate(pool):
            v = (drive - v) * self.leak + v
            if v >= 0.2:
                v = 0.0
                spikes += 1
            pool[i] = v
        return spikes

    def step(self, phip):
        e = math.sin(self.phi_ant - phip)
        if abs(e) > self.max_pe:
            self.violations += 1
            return self.phi_ant
        if self.n == 0:
            u = e
        else:
            sp = self._pool(self.pos, 8.0 * max(e, 0.0) + 0.05)
            sn = self._pool(self.neg, 8.0 * max(-e, 0.0) + 0.05)
            u = (sp - sn) / self.n
        if self.has_prev:
            delta = rem_euclid(phip - self.prev + PI, TWO_PI) - PI
            self.freq_offset = delta / self.dt - self.omega_nom
        self.freq_offset -= u * self.k_p * self.dt
        w = self.omega_nom + self.freq_offset
        lo, hi = self.fmin * TWO_PI, self.fmax * TWO_PI
        if w < lo or w > hi:
            self.violations += 1
            w = min(max(w, lo), hi)
            self.freq_offset = w - self.omega_nom
        self.omega_rmf = w
        self.phi_ant = math.fmod(self.phi_ant + w * self.dt, TWO_PI)
        self.has_prev, self.prev = True, phip
        return self.phi_ant


def make(f_nom=1.0e6, f_s=10.0e6, k_p=0.5, n=128, fmax=5.0e6, fmin=1.0e5, max_pe=PI / 2):
    cert = dd.PyRmfAotCertificate(max_freq_hz=fmax, min_freq_hz=fmin, max_phase_error=max_pe)
    cfg = dd.PyRmfConfig(f_rmf_nom_hz=f_nom, f_sampling_hz=f_s, k_p=k_p, n_neurons=n, aot_safety=cert)
    return dd.PyRmfController(cfg), RefRmf(f_nom, f_s, k_p, n, fmax, fmin, max_pe)


def rotating_phase(f_hz, steps, dt=1e-7, phase0=0.0):
    return [math.fmod(phase0 + TWO_PI * f_hz * dt * k, TWO_PI) for k in range(steps)]


# ---------------------------------------------------------------------------
# Control law
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, traj",
    [
        # Noisy plasma near the antenna phase: pools fire in both directions.
        ({}, list(np.random.default_rng(1).normal(0.3, 0.8, 120))),
        # Strong gain, few neurons, fast leak: many spikes and band clamps.
        ({"k_p": 5.0e7, "n": 3, "f_s": 2.0e5}, list(np.random.default_rng(2).uniform(-4, 4, 80))),
        # Raw-error vote without neurons.
        ({"n": 0, "k_p": 1.0e6}, list(np.random.default_rng(3).uniform(-7, 7, 60))),
        # Narrow band around nominal: most steps clamp.
        ({"fmin": 0.9e6, "fmax": 1.1e6}, rotating_phase(1.7e6, 60)),
        # Tight safety gate: accepted and rejected samples interleave.
        ({"max_pe": 0.5}, list(np.random.default_rng(4).uniform(-1, 1, 80))),
    ],
)
def test_steps_match_reference_bit_for_bit(kwargs, traj):
    ctl, ref = make(**kwargs)
    for phip in traj:
        assert ctl.step(phip) == ref.step(phip)
        assert ctl.omega_rmf == ref.omega_rmf
        assert ctl.safety_violations == ref.violations
        assert ctl.phi_ant == ref.phi_ant


def test_first_step_from_rest_runs_at_nominal_frequency():
    ctl = dd.PyRmfController(dd.PyRmfConfig())
    assert (ctl.phi_ant, ctl.omega_rmf, ctl.safety_violations) == (0.0, TWO_PI * 1.0e6, 0)
    assert ctl.step(0.0) == math.fmod(TWO_PI * 1.0e6 * 1e-7, TWO_PI) == pytest.approx(0.6283185307179586)
    assert (ctl.omega_rmf, ctl.safety_violations) == (TWO_PI * 1.0e6, 0)
    # A plasma that stands still measures zero rotation: the band clamps.
    ctl.step(0.0)
    assert (ctl.omega_rmf, ctl.safety_violations) == (TWO_PI * 1.0e5, 1)


@pytest.mark.parametrize("f_hz", [2.0e6, 4.0e6])
def test_antenna_locks_to_plasma_rotation_below_nyquist(f_hz):
    ctl = dd.PyRmfController(dd.PyRmfConfig())
    for k, phip in enumerate(rotating_phase(f_hz, 50)):
        ctl.step(phip)
        if k >= 1:
            assert ctl.omega_rmf == pytest.approx(TWO_PI * f_hz, rel=1e-9)
    assert ctl.safety_violations == 0


def test_rotation_above_nyquist_aliases_and_clamps_every_step():
    ctl = dd.PyRmfController(dd.PyRmfConfig())
    for k, phip in enumerate(rotating_phase(6.0e6, 50)):
        ctl.step(phip)
        if k >= 1:
            assert ctl.omega_rmf == TWO_PI * 1.0e5
    assert ctl.safety_violations == 49


def test_safety_gate_rejects_sample_without_moving_antenna():
    cert = dd.PyRmfAotCertificate(max_phase_error=0.0)
    ctl = dd.PyRmfController(dd.PyRmfConfig(aot_safety=cert))
    assert ctl.step(math.pi) == 0.0
    assert (ctl.safety_violations, ctl.omega_rmf) == (1, TWO_PI * 1.0e6)


def test_inverted_band_stops_step_after_counting_violation():
    cert = dd.PyRmfAotCertificate(max_freq_hz=1.0e5, min_freq_hz=5.0e6)
    ctl = dd.PyRmfController(dd.PyRmfConfig(aot_safety=cert))
    with pytest.raises(BaseException) as ei:
        ctl.step(0.0)
    assert internal_failure(ei)
    assert "min > max, or either was NaN. min = " in str(ei.value)
    assert (ctl.safety_violations, ctl.phi_ant) == (1, 0.0)


def test_nan_band_bound_stops_step_and_nan_frequency_passes_unclamped():
    cert = dd.PyRmfAotCertificate(min_freq_hz=float("nan"))
    ctl = dd.PyRmfController(dd.PyRmfConfig(aot_safety=cert))
    # 2 pi * 1e6 > 2 pi * 5e6 is false and NaN comparisons are false: no clamp.
    ctl.step(0.0)
    assert ctl.safety_violations == 0
    ctl = dd.PyRmfController(dd.PyRmfConfig(f_rmf_nom_hz=9.0e6, aot_safety=cert))
    with pytest.raises(BaseException) as ei:
        ctl.step(0.0)
    assert internal_failure(ei) and "min = NaN" in str(ei.value)
    # A NaN gain: a NaN frequency that no band comparison catches.
    ctl = dd.PyRmfController(dd.PyRmfConfig(k_p=float("nan")))
    assert math.isnan(ctl.step(0.0)) and math.isnan(ctl.omega_rmf)
    assert ctl.safety_violations == 0


@pytest.mark.parametrize("sample", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_sample_fails_the_safety_gate_and_changes_nothing_else(sample):
    ctl, ref = dd.PyRmfController(dd.PyRmfConfig()), dd.PyRmfController(dd.PyRmfConfig())
    assert [ctl.step(p) for p in (0.1, 0.3)] == [ref.step(p) for p in (0.1, 0.3)]
    before = (ctl.phi_ant, ctl.omega_rmf, ctl.safety_violations)
    assert ctl.step(sample) == before[0]
    assert (ctl.phi_ant, ctl.omega_rmf, ctl.safety_violations) == (before[0], before[1], before[2] + 1)
    # Pools and the previous sample are untouched: later steps match a
    # controller that never saw the sample.
    assert [ctl.step(p) for p in (0.5, 0.9)] == [ref.step(p) for p in (0.5, 0.9)]


def test_controller_keeps_its_own_copy_of_the_configuration():
    cfg = dd.PyRmfConfig()
    a = dd.PyRmfController(cfg)
    cfg.f_sampling_hz = 1.0e3
    cfg.aot_safety = dd.PyRmfAotCertificate(max_phase_error=0.0)
    b = dd.PyRmfController(dd.PyRmfConfig())
    for phip in (0.1, 0.5, 1.0):
        assert a.step(phip) == b.step(phip)
    assert a.safety_violations == 0


# ---------------------------------------------------------------------------
# step_horizon
# ---------------------------------------------------------------------------


def test_step_horizon_equals_repeated_steps():
    traj = np.random.default_rng(5).uniform(-3, 3, 40)
    a, b = dd.PyRmfController(dd.PyRmfConfig()), dd.PyRmfController(dd.PyRmfConfig())
    out = a.step_horizon(traj)
    assert out.dtype == np.float64 and out.shape == (40,)
    assert out.tolist() == [b.step(float(p)) for p in traj]
    assert (a.omega_rmf, a.phi_ant) == (b.omega_rmf, b.phi_ant)


def test_step_horizon_of_empty_array_changes_nothing():
    ctl = dd.PyRmfController(dd.PyRmfConfig())
    out = ctl.step_horizon(np.empty(0))
    assert out.shape == (0,) and out.dtype == np.float64
    assert (ctl.phi_ant, ctl.omega_rmf) == (0.0, TWO_PI * 1.0e6)


@pytest.mark.parametrize("view", [lambda a: a[::-1], lambda a: a[::2], lambda a: np.column_stack([a, a])[:, 1]])
def test_step_horizon_reads_any_strides_in_logical_order(view):
    traj = view(np.random.default_rng(7).uniform(-3, 3, 12))
    assert not traj.flags.c_contiguous
    a, b = dd.PyRmfController(dd.PyRmfConfig()), dd.PyRmfController(dd.PyRmfConfig())
    assert a.step_horizon(traj).tolist() == b.step_horizon(np.ascontiguousarray(traj)).tolist()
    assert (a.phi_ant, a.omega_rmf, a.safety_violations) == (b.phi_ant, b.omega_rmf, b.safety_violations)


@pytest.mark.parametrize("bad, exc", [([0.1, 0.2], TypeError), (np.zeros(3, np.float32), TypeError),
                                      (np.zeros((2, 2)), TypeError)])
def test_step_horizon_argument_kinds(bad, exc):
    with pytest.raises(exc) as ei:
        dd.PyRmfController(dd.PyRmfConfig()).step_horizon(bad)
    assert "phi_plasma_traj" in "".join(getattr(ei.value, "__notes__", []))


# ---------------------------------------------------------------------------
# Certificate and configuration
# ---------------------------------------------------------------------------


def test_defaults():
    cert = dd.PyRmfAotCertificate()
    assert (cert.max_freq_hz, cert.min_freq_hz, cert.max_phase_error) == (5.0e6, 1.0e5, math.pi / 2)
    cfg = dd.PyRmfConfig()
    assert (cfg.f_rmf_nom_hz, cfg.f_sampling_hz, cfg.k_p, cfg.k_d, cfg.n_neurons) == (1.0e6, 10.0e6, 0.5, 0.01, 128)
    assert (cfg.aot_safety.max_freq_hz, cfg.aot_safety.min_freq_hz) == (5.0e6, 1.0e5)


def test_values_are_stored_unchecked():
    cert = dd.PyRmfAotCertificate(-1.0, float("inf"), float("nan"))
    assert cert.max_freq_hz == -1.0 and cert.min_freq_hz == math.inf and math.isnan(cert.max_phase_error)
    cert.min_freq_hz = 7.0e6
    assert cert.min_freq_hz == 7.0e6
    cfg = dd.PyRmfConfig(f_sampling_hz=-3.0, k_d=float("nan"))
    assert cfg.f_sampling_hz == -3.0 and math.isnan(cfg.k_d)


def test_certificate_is_copied_in_and_out_of_the_configuration():
    cfg = dd.PyRmfConfig()
    first, second = cfg.aot_safety, cfg.aot_safety
    assert first is not second
    first.max_freq_hz = 1.0
    assert cfg.aot_safety.max_freq_hz == 5.0e6
    mine = dd.PyRmfAotCertificate(max_freq_hz=2.0e6)
    cfg.aot_safety = mine
    mine.max_freq_hz = 3.0e6
    assert cfg.aot_safety.max_freq_hz == 2.0e6
    built = dd.PyRmfConfig(aot_safety=mine)
    mine.max_freq_hz = 4.0e6
    assert built.aot_safety.max_freq_hz == 3.0e6


@pytest.mark.parametrize("where", ["ctor", "setter"])
def test_none_is_not_a_certificate(where):
    with pytest.raises(TypeError) as ei:
        if where == "ctor":
            dd.PyRmfConfig(aot_safety=None)
        else:
            dd.PyRmfConfig().aot_safety = None
    assert str(ei.value) == "'None' is not an instance of 'PyRmfAotCertificate'"
    assert ei.value.__notes__ == ["while processing 'aot_safety'"]


@pytest.mark.parametrize("value, exc, stored", [(-1, OverflowError, None), (2.0, TypeError, None), (True, None, 1)])
def test_n_neurons_assignment_conversions(value, exc, stored):
    cfg = dd.PyRmfConfig()
    if exc is None:
        cfg.n_neurons = value
        assert cfg.n_neurons == stored
        return
    with pytest.raises(exc) as ei:
        cfg.n_neurons = value
    assert ei.value.__notes__ == ["while processing 'n_neurons'"]
    assert cfg.n_neurons == 128


def test_controller_requires_a_configuration():
    with pytest.raises(TypeError) as ei:
        dd.PyRmfController(None)
    assert str(ei.value) == "'None' is not an instance of 'PyRmfConfig'"
    assert ei.value.__notes__ == ["while processing 'config'"]
    with pytest.raises(TypeError):
        dd.PyRmfController(dd.PyRmfAotCertificate())


# ---------------------------------------------------------------------------
# Pacing modes and pacing
# ---------------------------------------------------------------------------


def test_pacing_mode_values_are_singletons_with_int_and_text_forms():
    sleep, spin = dd.PyPacingMode.Sleep, dd.PyPacingMode.Spin
    assert sleep is dd.PyPacingMode.Sleep and spin is dd.PyPacingMode.Spin
    assert (int(sleep), int(spin)) == (0, 1)
    assert (repr(sleep), repr(spin)) == ("PyPacingMode.Sleep", "PyPacingMode.Spin")
    assert sleep == sleep and sleep != spin and spin != 1 and sleep != 0
    assert type(sleep) is dd.PyPacingMode
    with pytest.raises(TypeError):
        dd.PyPacingMode()


@pytest.mark.parametrize("mode", ["Sleep", "Spin"])
def test_paced_steps_start_at_least_one_period_apart(mode):
    ctl = dd.PyRmfController(dd.PyRmfConfig(f_sampling_hz=2000.0))  # 0.5 ms
    t0 = time.monotonic()
    ctl.enable_pacing(getattr(dd.PyPacingMode, mode))
    ctl.step_horizon(np.zeros(6))
    ctl.step(0.0)
    assert time.monotonic() - t0 >= 7 * 0.5e-3
    unpaced = dd.PyRmfController(dd.PyRmfConfig(f_sampling_hz=2000.0))
    ref = [unpaced.step(0.0) for _ in range(7)]
    assert ctl.phi_ant == ref[-1]


def test_enable_pacing_again_restarts_from_now():
    ctl = dd.PyRmfController(dd.PyRmfConfig(f_sampling_hz=1000.0))
    ctl.enable_pacing(dd.PyPacingMode.Spin)
    time.sleep(0.003)
    ctl.enable_pacing(dd.PyPacingMode.Sleep)
    t0 = time.monotonic()
    ctl.step(0.0)
    assert time.monotonic() - t0 >= 0.0009


def test_enable_pacing_argument_and_unbounded_period():
    ctl = dd.PyRmfController(dd.PyRmfConfig())
    with pytest.raises(TypeError) as ei:
        ctl.enable_pacing(0)
    assert ei.value.__notes__ == ["while processing 'mode'"]
    for f, text in ((0.0, "0"), (1e-9, "0.000000001")):
        stuck = dd.PyRmfController(dd.PyRmfConfig(f_sampling_hz=f))
        with pytest.raises(ValueError) as ei:
            stuck.enable_pacing(dd.PyPacingMode.Sleep)
        # Our own refusal, not a model failure: no "Configuration error: " prefix.
        assert str(ei.value) == f"pacing period must be at most 3600 s, got f_sampling_hz = {text}"
        stuck.step(0.0)  # pacing stayed off
    # Rates that give no real period (it would be zero: pacing silently off).
    for f, text in ((-1.0, "-1"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")):
        bad = dd.PyRmfController(dd.PyRmfConfig(f_sampling_hz=f))
        with pytest.raises(ValueError) as ei:
            bad.enable_pacing(dd.PyPacingMode.Spin)
        assert str(ei.value) == f"pacing needs a finite f_sampling_hz > 0, got f_sampling_hz = {text}"


def test_pools_beyond_memory_raise_memory_error():
    with pytest.raises(MemoryError):
        dd.PyRmfController(dd.PyRmfConfig(n_neurons=2**62))
