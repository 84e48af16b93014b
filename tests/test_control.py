"""Spiking pools, the model-predictive planner and the 2-D digital twin,
checked against reference models written in Python floats and NumPy with the
same operation order."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd
from reentry import ReadsDuring


# ---------------------------------------------------------------------------
# Spiking pools
# ---------------------------------------------------------------------------


class RefPool:
    """LIF populations; outputs are spike-rate differences over a window."""

    def __init__(self, n_neurons=50, gain=10.0, window_size=20):
        self.n, self.gain, self.window = n_neurons, gain, window_size
        # All neurons of a population share input and start state: one suffices.
        self.pop = {+1: [-0.065, 0], -1: [-0.065, 0]}
        self.counts = {+1: [], -1: []}

    def _advance(self, sign, current):
        v, refr = self.pop[sign]
        fired = False
        if refr > 0:
            refr -= 1
        else:
            v = (current - (v - -0.065) / 0.02) * 0.001 + v
            if v >= -0.055:
                v, refr, fired = -0.07, 2, True
        self.pop[sign] = [v, refr]
        return self.n if fired else 0

    def step(self, error):
        s_pos = self._advance(+1, max(error, 0.0) * 5.0 + 0.1)
        s_neg = self._advance(-1, max(-error, 0.0) * 5.0 + 0.1)
        self.counts[+1].append(s_pos)
        self.counts[-1].append(s_neg)
        a = min(len(self.counts[+1]), self.window)
        p, q = sum(self.counts[+1][-a:]), sum(self.counts[-1][-a:])
        d = float(self.n) * float(a)
        return (p / d - q / d) * self.gain


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_pool_rate_response_to_a_constant_error(sign):
    pool = dd.PySnnPool()
    # Fires on steps 1 and 5, refractory on 2 and 3.
    want = [10.0, 5.0, (50 / 150) * 10.0, 2.5, 4.0]
    assert [pool.step(2.0 * sign) for _ in range(5)] == [sign * w for w in want]


def test_pool_at_rest_never_fires():
    pool = dd.PySnnPool()
    assert {pool.step(0.0) for _ in range(200)} == {0.0}


@pytest.mark.parametrize("n_neurons, gain, window", [(50, 10.0, 20), (3, -2.5, 3), (1, 0.0, 1), (7, 1e3, 50)])
def test_pool_matches_reference_over_a_varying_error(n_neurons, gain, window):
    rng = np.random.default_rng(7)
    errors = rng.normal(0.0, 1.5, 120).tolist() + [0.0] * 30 + [3.0] * 30
    pool, ref = dd.PySnnPool(n_neurons, gain, window), RefPool(n_neurons, gain, window)
    got = [pool.step(e) for e in errors]
    assert got == [ref.step(e) for e in errors]
    if gain == 0.0:
        assert set(got) == {0.0}


def test_window_only_sees_recent_steps():
    pool = dd.PySnnPool(window_size=4)
    for _ in range(40):
        pool.step(-3.0)
    # Forty negative steps are forgotten once four quiet steps fill the window.
    outs = [pool.step(0.0) for _ in range(6)]
    assert outs[-1] == 0.0 and outs[0] < 0.0


def test_controller_routes_errors_to_its_pools():
    ctl = dd.PySnnController(6.2, 0.0)
    assert ctl.step(4.2, 0.0) == (10.0, 0.0)
    ctl = dd.PySnnController(1.0, -1.0)
    r, z = RefPool(50, 10.0, 20), RefPool(50, 20.0, 20)
    for mr, mz in [(0.5, 0.0), (1.5, -1.5), (1.0, -1.0), (-2.0, 3.0)] * 5:
        assert ctl.step(mr, mz) == (r.step(1.0 - mr), z.step(-1.0 - mz))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_neurons": 0}, "snn n_neurons must be > 0"),
        ({"gain": math.inf}, "snn gain must be finite"),
        ({"gain": math.nan}, "snn gain must be finite"),
        ({"window_size": 0}, "snn window_size must be > 0"),
        ({"n_neurons": 0, "gain": math.nan, "window_size": 0}, "snn n_neurons must be > 0"),
    ],
)
def test_pool_constructor_rejects(kwargs, message):
    with pytest.raises(ValueError) as ei:
        dd.PySnnPool(**kwargs)
    assert str(ei.value) == "Configuration error: " + message


def test_pool_too_large():
    with pytest.raises(MemoryError):
        dd.PySnnPool(n_neurons=2**50)
    with pytest.raises(BaseException) as ei:
        dd.PySnnPool(n_neurons=2**62)
    assert type(ei.value).__name__ == "InternalFailure" and "capacity overflow" in str(ei.value)


def test_pool_step_failures_and_state_afterwards():
    pool, ref = dd.PySnnPool(gain=1.0, window_size=5), RefPool(gain=1.0, window_size=5)
    for e in (1.0, -1.0, 2.0):
        pool.step(e)
        ref.step(e)
    for bad, message in [(math.nan, "snn error input must be finite"), (math.inf, "snn error input must be finite"),
                         (1e308, "snn neuron current must be finite")]:
        with pytest.raises(ValueError) as ei:
            pool.step(bad)
        assert str(ei.value) == "Configuration error: " + message
    assert pool.step(0.5) == ref.step(0.5)  # unchanged by the failures
    # A negative overflow fails after the positive population has advanced.
    with pytest.raises(ValueError, match="^Configuration error: snn neuron current must be finite$"):
        pool.step(-1e308)
    ref._advance(+1, 0.1)
    assert [pool.step(1.0) for _ in range(8)] == [ref.step(1.0) for _ in range(8)]


def test_controller_failures():
    for args in [(math.nan, 0.0), (0.0, -math.inf)]:
        with pytest.raises(ValueError, match="^Configuration error: snn targets must be finite$"):
            dd.PySnnController(*args)
    ctl = dd.PySnnController(0.0, 0.0)
    with pytest.raises(ValueError, match="^Configuration error: snn measured positions must be finite$"):
        ctl.step(0.0, math.nan)
    # target - measured overflowing is an error input failure.
    with pytest.raises(ValueError, match="^Configuration error: snn error input must be finite$"):
        dd.PySnnController(1e308, 0.0).step(-1e308, 0.0)


def test_snn_attributes_and_text_forms():
    pool = dd.PySnnPool(n_neurons=12, gain=-2.26)
    assert (pool.n_neurons, pool.gain) == (12, -2.26)
    assert repr(pool) == str(pool) == "PySnnPool(n_neurons=12, gain=-2.3)"
    ctl = dd.PySnnController(6.2, -0.12345)
    assert (ctl.target_r, ctl.target_z) == (6.2, -0.12345)
    assert repr(ctl) == "PySnnController(target_r=6.200, target_z=-0.123)"
    for obj, name in [(pool, "gain"), (pool, "n_neurons"), (ctl, "target_r")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1.0)
    assert dd.PySnnPool.__doc__.endswith("Python-accessible spiking controller pool (LIF neuron population).")
    assert dd.PySnnPool.step.__doc__.endswith("Process error signal through SNN population. Returns control output.")
    assert dd.PySnnController.step.__text_signature__ == "($self, measured_r, measured_z)"


# ---------------------------------------------------------------------------
# Model-predictive controller
# ---------------------------------------------------------------------------


def ref_plan(b, target, state, horizon=10, iters=20):
    ns, nc = b.shape
    u = np.zeros((horizon, nc))
    for _ in range(iters):
        x = np.array(state, dtype=float)
        g = np.zeros_like(u)
        for t in range(horizon):
            x1 = x + b @ u[t]
            e = x1 - target
            g[t] = b.T @ e + 0.1 * u[t]
            x = x1
        u = np.clip(u - 0.5 * g, -2.0, 2.0)
    return u[0]


def arr(*rows):
    return np.array(rows, dtype=float)


@pytest.mark.parametrize(
    "b, target, state, want",
    [
        ([[1.0]], [1.0], [0.0], [0.9090908036867882]),
        ([[1.0]], [10.0], [0.0], [2.0]),
        ([[1.0]], [0.0], [0.0], [0.0]),
        ([[1.0, 0.0], [0.0, 2.0]], [1.0, 1.0], [0.0, 0.0], [0.9090908036867882, -0.8064866854363018]),
    ],
)
def test_plan_known_values(b, target, state, want):
    ctl = dd.PyMpcController(np.array(b), np.array(target))
    assert ctl.plan(np.array(state)).tolist() == want


def test_plan_matches_reference_and_reduces_the_cost():
    rng = np.random.default_rng(3)
    for ns, nc in [(3, 2), (5, 5), (2, 4)]:
        b = rng.normal(0.0, 0.3, (ns, nc))
        target, state = rng.normal(0.0, 1.0, ns), rng.normal(0.0, 1.0, ns)
        u = dd.PyMpcController(b, target).plan(state)
        np.testing.assert_allclose(u, ref_plan(b, target, state), rtol=1e-12, atol=1e-14)
        assert u.shape == (nc,) and np.all(np.abs(u) <= 2.0)

        def cost(cmd):
            return 0.5 * np.sum((state + b @ cmd - target) ** 2) + 0.05 * np.sum(cmd**2)

        assert cost(u) < cost(np.zeros(nc))


def test_plan_is_stateless_and_owns_its_inputs():
    b, target = arr([1.0, 0.5], [0.0, 1.0], [0.2, 0.1]), np.array([1.0, -1.0, 0.5])
    ctl = dd.PyMpcController(b, target)
    state = np.array([0.1, 0.2, 0.3])
    first = ctl.plan(state)
    b[:] = 100.0
    target[:] = 0.0
    second = ctl.plan(state)
    assert first is not second and first.tolist() == second.tolist()
    first[0] = 99.0
    assert ctl.plan(state).tolist() == second.tolist()


def test_strided_views_are_read_in_logical_order():
    rng = np.random.default_rng(5)
    big = rng.normal(0.0, 0.5, (6, 8))
    b = big[::2, ::-3]  # (3, 3), non-contiguous, negative column stride
    target = rng.normal(0.0, 1.0, 6)[::2]
    state = np.zeros(6)[1::2]
    got = dd.PyMpcController(b, target).plan(state)
    want = dd.PyMpcController(np.ascontiguousarray(b), target.copy()).plan(state.copy())
    assert got.tolist() == want.tolist()


@pytest.mark.parametrize(
    "b, target, message",
    [
        (np.zeros((0, 3)), np.zeros(0), "mpc b_matrix must have non-zero state and coil dimensions"),
        (np.zeros((3, 0)), np.zeros(2), "mpc b_matrix must have non-zero state and coil dimensions"),
        (np.zeros((3, 2)), np.zeros(2), "mpc target length mismatch: expected 3, got 2"),
        (arr([1.0, math.nan]), np.array([math.nan]), "mpc b_matrix must contain only finite values"),
        (arr([1.0, 2.0]), np.array([math.inf]), "mpc target must contain only finite values"),
    ],
)
def test_mpc_constructor_rejects(b, target, message):
    with pytest.raises(ValueError) as ei:
        dd.PyMpcController(b, target)
    assert str(ei.value) == "Configuration error: " + message


@pytest.mark.parametrize(
    "state, message",
    [
        ([0.0, 0.0], "mpc state length mismatch: expected 3, got 2"),
        ([], "mpc state length mismatch: expected 3, got 0"),
        ([math.nan, 0.0], "mpc current_state must contain only finite values"),
        ([0.0, 0.0, math.inf], "mpc current_state must contain only finite values"),
    ],
)
def test_plan_rejects_state(state, message):
    ctl = dd.PyMpcController(np.eye(3), np.zeros(3))
    with pytest.raises(ValueError) as ei:
        ctl.plan(np.array(state, dtype=float))
    assert str(ei.value) == "Configuration error: " + message


def test_plan_overflow_during_rollout_fails():
    ctl = dd.PyMpcController(arr([1e308]), np.array([0.0]))
    with pytest.raises(ValueError, match="^Configuration error: mpc state must contain only finite values$"):
        ctl.plan(np.array([1e308]))


def test_mpc_argument_kinds():
    with pytest.raises(TypeError, match="b_matrix"):
        dd.PyMpcController(np.eye(2, dtype=np.int64), np.zeros(2))
    with pytest.raises(TypeError, match="target"):
        dd.PyMpcController(np.eye(2), np.zeros((2, 1)))
    with pytest.raises(TypeError, match="state"):
        dd.PyMpcController(np.eye(2), np.zeros(2)).plan([0.0, 0.0])


# ---------------------------------------------------------------------------
# Digital twin
# ---------------------------------------------------------------------------

N = 40
II, JJ = np.meshgrid(np.arange(N, dtype=float) - 20.0, np.arange(N, dtype=float) - 20.0, indexing="ij")
MASK = np.where(np.sqrt(II * II + JJ * JJ) < 16.0, 1.0, 0.0)


def ref_twin_step(t, action):
    q0, q_edge = 1.0 - 0.2 * action, 3.0 + 0.5 * action
    rho = np.sqrt(JJ * JJ + II * II) * 0.0625
    q = (q_edge - q0) * rho * rho + q0
    island = np.zeros_like(q, dtype=bool)
    for r in (1.5, 2.0, 2.5, 3.0):
        island |= np.abs(q - r) < 0.05
    d = np.where(island, 0.5, 0.01)
    t = t.copy()
    t[20, 20] += 5.0
    n = max(1, math.ceil(1.0 / (1.0 / (4.0 * max(d.max(), 1e-12)))))
    h = 1.0 / n
    for _ in range(n):
        lap = -4.0 * t + (np.roll(t, 1, 0) + np.roll(t, -1, 0) + np.roll(t, 1, 1) + np.roll(t, -1, 1))
        loss = t * 1e-4 * t
        t = t + h * (d * lap - loss)
        t[~(t > 0.0)] = 0.0
    t[MASK < 0.5] = 0.0
    t = np.clip(t, 0.0, 100.0)
    total = 0.0
    for v in t.ravel().tolist():
        total += v
    return t, (t[20, 20], total / MASK.sum())


def test_twin_first_step():
    core, mean = dd.PyPlasma2D().step(0.0)
    assert core == pytest.approx(4.800075, abs=1e-6)
    assert mean == pytest.approx(0.0063, abs=1e-4)
    assert int(MASK.sum()) == 793


def test_twin_matches_reference_over_varied_actions():
    twin, t = dd.PyPlasma2D(), np.zeros((N, N))
    actions = [0.0, 0.5, -1.0, 10.0, 1000.0, -0.3, 2.0] * 4
    for a in actions:
        t, want = ref_twin_step(t, a)
        assert twin.step(a) == want, a


def test_twin_island_counts_and_substeps():
    def islands(a):
        q0, qe = 1.0 - 0.2 * a, 3.0 + 0.5 * a
        rho = np.sqrt(JJ * JJ + II * II) * 0.0625
        q = (qe - q0) * rho * rho + q0
        return int(sum((np.abs(q - r) < 0.05).sum() for r in (1.5, 2.0, 2.5, 3.0)))

    assert (islands(0.0), islands(10.0), islands(1000.0)) == (168, 40, 0)
    # Without islands a single unit step of the slow diffusivity: core 5 - 4*0.01*5 - 1e-4*25.
    core, _ = dd.PyPlasma2D().step(1000.0)
    assert core == 5.0 + 1.0 * (0.01 * (-4.0 * 5.0) - 5.0 * 1e-4 * 5.0)


def test_twin_core_saturates():
    twin = dd.PyPlasma2D()
    for _ in range(100):
        core, mean = twin.step(0.0)
    assert core == 100.0 and 0.0 < mean < 100.0


def test_twin_measurement():
    twin = dd.PyPlasma2D()
    assert twin.measure_core_temp(0.0) == 0.0
    core, _ = twin.step(0.0)
    assert twin.measure_core_temp(-5.0) == 0.0
    assert twin.measure_core_temp(1000.0) == 100.0
    assert twin.measure_core_temp(0.25) == core + 0.25
    with pytest.raises(ValueError, match="^Configuration error: Plasma2D measurement_noise must be finite$"):
        twin.measure_core_temp(math.nan)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_twin_rejects_non_finite_action_without_change(bad):
    twin, t = dd.PyPlasma2D(), np.zeros((N, N))
    twin.step(0.0)
    t, _ = ref_twin_step(t, 0.0)
    with pytest.raises(ValueError, match="^Configuration error: Plasma2D action must be finite$"):
        twin.step(bad)
    assert twin.step(0.0) == ref_twin_step(t, 0.0)[1]


# ---------------------------------------------------------------------------
# Borrow kinds
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, call, read, arg",
    [
        (dd.PySnnPool, lambda o, x: o.step(x), repr, "error"),
        (lambda: dd.PySnnController(6.2, 0.0), lambda o, x: o.step(6.0, x), repr, "measured_z"),
        (dd.PyPlasma2D, lambda o, x: o.step(x), lambda o: o.measure_core_temp(0.0), "action"),
    ],
    ids=["pool", "controller", "twin"],
)
def test_steps_hold_their_instance_exclusively(make, call, read, arg):
    # A shared read of the same instance while the argument converts is refused.
    obj = make()
    with pytest.raises(RuntimeError) as ei:
        call(obj, ReadsDuring(lambda: read(obj), 0.5))
    assert str(ei.value) == "Already mutably borrowed"
    assert ei.value.__notes__ == ["while processing '%s'" % arg]


def test_twin_measurement_shares_its_instance():
    twin = dd.PyPlasma2D()
    twin.step(0.0)
    inner = []
    assert twin.measure_core_temp(ReadsDuring(lambda: inner.append(twin.measure_core_temp(0.0)), 1.0)) == inner[0] + 1.0
    with pytest.raises(RuntimeError) as ei:
        twin.measure_core_temp(ReadsDuring(lambda: twin.step(0.0), 1.0))
    assert str(ei.value) == "Already borrowed"
