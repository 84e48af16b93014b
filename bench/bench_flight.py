"""Control and flight simulation: native shots and controllers against the
same models written in Python/NumPy, measured in the same run.

Prints calls per second of each side and the native/reference speed ratio,
then how closely a paced shot keeps its real-time schedule (wall time
against the start of its last tick).
"""

import math

import numpy as np

import davure_dizize_native as dd
from timing import rate


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def python_shot(ticks, control_hz=10000.0, target_r=6.2, target_z=0.0):
    """The plant, PID loops, PF limits and delay line of one shot, in Python floats."""
    dt = 1.0 / control_hz
    duration = ticks * dt
    gains = [(2.0, 0.1 * (dt / 0.01), 0.5 * (0.01 / dt)), (5.0, 0.2 * (dt / 0.01), 2.0 * (0.01 / dt))]
    integral, prev = [0.0, 0.0], [0.0, 0.0]
    delay = int(control_hz * 0.05)
    queue, lag, pf = [], [0.0, 0.0], [0.0, 0.0]
    r, z, beta, heat = target_r, target_z, 1.0, 20.0
    hist = []
    for i in range(ticks):
        p = clamp(i * dt / duration, 0.0, 1.0)
        ip = 10.0 * p + 5.0
        h_target = 60.0 * p + 20.0
        m = 10.0 * dt
        heat = clamp(heat + clamp(h_target - heat, -m, m), 0.0, 100.0)
        beta = clamp(beta + (0.03 * heat + 0.6 - beta) * 0.5 * dt, 0.2, 10.0)
        r = clamp(r + 0.01 * beta * dt, 2.0, 10.0)
        z = clamp(z + 0.02 * dt, -6.0, 6.0)
        u = []
        for k, e in enumerate((target_r - r, target_z - z)):
            kp, ki, kd = gains[k]
            integral[k] += e
            d = e - prev[k]
            prev[k] = e
            u.append(kp * e + ki * integral[k] + kd * d)
        s = dt * 1e4
        for k in range(2):
            pf[k] = clamp(pf[k] + clamp(u[k] - pf[k], -s, s), -5e4, 5e4)
        queue.append(list(pf))
        out = queue.pop(0) if len(queue) > delay else [0.0, 0.0]
        lag = [0.5 * lag[k] + 0.5 * out[k] for k in range(2)]
        r = clamp(r + dt * lag[0], 2.0, 10.0)
        z = clamp(z + dt * lag[1], -6.0, 6.0)
        hist.append((r, z, ip))
    return hist


N = 40
_II, _JJ = np.meshgrid(np.arange(N, dtype=float) - 20.0, np.arange(N, dtype=float) - 20.0, indexing="ij")
_MASK = np.sqrt(_II * _II + _JJ * _JJ) < 16.0
_RHO = np.sqrt(_JJ * _JJ + _II * _II) * 0.0625


def numpy_twin_step(t, action):
    q0, qe = 1.0 - 0.2 * action, 3.0 + 0.5 * action
    q = (qe - q0) * _RHO * _RHO + q0
    island = np.zeros(q.shape, dtype=bool)
    for v in (1.5, 2.0, 2.5, 3.0):
        island |= np.abs(q - v) < 0.05
    d = np.where(island, 0.5, 0.01)
    t[20, 20] += 5.0
    n = max(1, math.ceil(4.0 * max(d.max(), 1e-12)))
    for _ in range(n):
        lap = -4.0 * t + (np.roll(t, 1, 0) + np.roll(t, -1, 0) + np.roll(t, 1, 1) + np.roll(t, -1, 1))
        t = t + (1.0 / n) * (d * lap - t * 1e-4 * t)
        t[~(t > 0.0)] = 0.0
    t[~_MASK] = 0.0
    np.clip(t, 0.0, 100.0, out=t)
    return t, (t[20, 20], t.sum() / _MASK.sum())


def numpy_plan(b, target, state):
    u = np.zeros((10, b.shape[1]))
    for _ in range(20):
        x = state.copy()
        g = np.empty_like(u)
        for t in range(10):
            x = x + b @ u[t]
            g[t] = b.T @ (x - target) + 0.1 * u[t]
        u = np.clip(u - 0.5 * g, -2.0, 2.0)
    return u[0]


class NumpyPool:
    def __init__(self, n=50, gain=10.0, window=20):
        self.v = np.full((2, n), -0.065)
        self.refr = np.zeros((2, n), dtype=np.int64)
        self.n, self.gain, self.window = n, gain, window
        self.counts = []

    def step(self, error):
        current = np.array([[max(error, 0.0) * 5.0 + 0.1], [max(-error, 0.0) * 5.0 + 0.1]])
        active = self.refr == 0
        self.refr[~active] -= 1
        v_new = (current - (self.v + 0.065) / 0.02) * 0.001 + self.v
        self.v = np.where(active, v_new, self.v)
        fired = active & (self.v >= -0.055)
        self.v[fired] = -0.07
        self.refr[fired] = 2
        self.counts.append(fired.sum(axis=1))
        recent = np.sum(self.counts[-self.window:], axis=0)
        d = self.n * min(len(self.counts), self.window)
        return (recent[0] / d - recent[1] / d) * self.gain


def main():
    rng = np.random.default_rng(1)
    b, target, state = rng.normal(0, 0.3, (8, 4)), rng.normal(0, 1, 8), rng.normal(0, 1, 8)
    mpc = dd.PyMpcController(b, target)
    twin, twin_t = dd.PyPlasma2D(), np.zeros((N, N))
    pool, npool = dd.PySnnPool(), NumpyPool()
    errors = iter(rng.normal(0, 1.0, 10_000_000).tolist())
    sim = dd.PyNativeFlightSim()

    def np_twin():
        nonlocal twin_t
        twin_t, _ = numpy_twin_step(twin_t, 0.3)

    cases = [
        ("shot, 1000 ticks at 10 kHz", lambda: sim.run_shot(0.1), lambda: python_shot(1000)),
        ("twin step (40 x 40)", lambda: twin.step(0.3), np_twin),
        ("mpc plan (8 states, 4 coils)", lambda: mpc.plan(state), lambda: numpy_plan(b, target, state)),
        ("snn pool step (2 x 50 neurons)", lambda: pool.step(next(errors)), lambda: npool.step(next(errors))),
    ]
    print(f"{'case':<34}{'native /s':>14}{'python /s':>14}{'ratio':>10}")
    for name, native, ref in cases:
        n, r = rate(native), rate(ref)
        print(f"{name:<34}{n:>14.1f}{r:>14.1f}{n / r:>10.1f}")

    print()
    print(f"{'paced shot':<34}{'wall ms':>14}{'schedule ms':>14}{'ratio':>10}")
    for duration in (0.05, 0.2):
        rep = dd.PyNativeFlightSim().run_shot(duration, deterministic=True)
        want = (rep.steps - 1) * 1e-4 * 1e3  # the last tick starts at t0 + (n - 1) periods
        print(f"{f'{rep.steps} ticks, deterministic':<34}{rep.wall_time_ms:>14.3f}{want:>14.3f}"
              f"{rep.wall_time_ms / want:>10.4f}")


if __name__ == "__main__":
    main()
