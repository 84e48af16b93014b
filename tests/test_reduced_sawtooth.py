"""Reduced-MHD sawtooth model against the same scheme written out in Python
floats (cylindrical m = 1 operator, Thomas solve), and its crash rule."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd

DR = 0.010101010101010102
N = 100


class RefModel:
    def __init__(self):
        self.r = [i * DR for i in range(N)]
        self.q = [(r + r) * r + 0.8 for r in self.r]
        self.psi = [(r * 1e-4) * (1 - r) for r in self.r]
        self.phi = [0.0] * N
        self.crashes = 0

    def lap(self, u):
        out = [0.0] * len(u)
        two_dr, dr2 = 2 * DR, DR * DR
        for i in range(1, len(u) - 1):
            h = max(self.r[i], 1e-10)
            out[i] = ((u[i + 1] - u[i - 1]) / two_dr) / h + ((u[i + 1] - (u[i] + u[i])) + u[i - 1]) / dr2 - u[i] / (h * h)
        return out

    @staticmethod
    def thomas(a, b, c, d):
        n = len(d)
        cp, dp = [0.0] * n, [0.0] * n
        cp[0], dp[0] = c[0] / b[0], d[0] / b[0]
        for j in range(1, n):
            g = b[j] - cp[j - 1] * a[j]
            if j < n - 1:
                cp[j] = c[j] / g
            dp[j] = (d[j] - a[j] * dp[j - 1]) / g
        x = [0.0] * n
        x[-1] = dp[-1]
        for i in range(n - 2, -1, -1):
            x[i] = dp[i] - cp[i] * x[i + 1]
        return x

    def step(self, dt):
        lpsi, lphi = self.lap(self.psi), self.lap(self.phi)
        llphi = self.lap(lphi)
        new_psi = list(self.psi)
        u = [0.0] * N
        for i in range(1, N - 1):
            t = (1 / self.q[i]) + (-1.0)
            dpsi = lpsi[i] * 1e-4 + self.phi[i] * t
            du = (self.psi[i] * t + lpsi[i] * t) - 1e-4 * llphi[i]
            new_psi[i] = self.psi[i] + dt * dpsi
            u[i] = lphi[i] + dt * du
        nn = DR * DR
        o = -2 / nn
        lo, di, up, rhs = [], [], [], []
        for l in range(N - 2):
            rr = max(self.r[l + 1], 1e-10)
            v = 1 / ((rr + rr) * DR)
            di.append(o - 1 / (rr * rr))
            lo.append(1 / nn - v if l >= 1 else 0.0)
            up.append(1 / nn + v if l <= N - 4 else 0.0)
            rhs.append(u[l + 1])
        self.phi = [0.0] + self.thomas(lo, di, up, rhs) + [0.0]
        self.psi = new_psi
        amp = 0.0
        for p in self.psi:
            if abs(p) > amp:
                amp = abs(p)
        crashed = amp > 0.1
        if crashed:
            for i in range(N):
                if self.q[i] < 1:
                    self.psi[i] *= 0.01
                    self.phi[i] *= 0.01
            self.crashes += 1
        return amp, crashed


def test_fresh_instance_and_zero_step():
    m = dd.PyReducedMHD()
    assert m.crash_count == 0
    h = m.amplitude_history()
    assert h.shape == (0,) and h.dtype == np.float64
    amp, crashed = m.step(0.0)
    want = max((i * DR * 1e-4) * (1 - i * DR) for i in range(N))
    assert amp == want and amp == pytest.approx(2.4997e-5, rel=1e-4)
    assert crashed is False
    assert m.step(0.0) == (want, False)  # dt = 0 leaves psi and phi alone


def test_steps_match_the_scheme_bit_for_bit():
    m, ref = dd.PyReducedMHD(), RefModel()
    for dt in [0.01, 0.05, 0.01, 3.0, 0.01]:
        assert m.step(dt) == ref.step(dt)
    assert m.run(5) == [ref.step(0.01) for _ in range(5)]
    hist = m.amplitude_history()
    assert len(hist) == 10


def test_crash_scales_exactly_the_q_below_one_region():
    # A huge step drives |psi| far above 0.1: the crash scales points 0..31.
    m, ref = dd.PyReducedMHD(), RefModel()
    big = 1.0e7
    got = m.step(big)
    want = ref.step(big)
    assert got == want and got[1] is True and m.crash_count == 1
    assert sum(q < 1 for q in ref.q) == 32 and ref.q[31] < 1 <= ref.q[32]
    # Outside the crash region |psi| stays above 0.1, so every later step crashes again.
    for _ in range(3):
        assert m.step(0.01) == ref.step(0.01)
    assert m.crash_count == ref.crashes == 4


def test_amplitude_exactly_at_threshold_does_not_crash():
    # Search a dt that makes the amplitude land on either side of 0.1.
    lo, hi = 0.0, 1.0e7
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        r = RefModel()
        amp, _ = r.step(mid)
        if amp > 0.1:
            hi = mid
        else:
            lo = mid
    m = dd.PyReducedMHD()
    amp, crashed = m.step(lo)
    assert amp <= 0.1 and crashed is False
    m = dd.PyReducedMHD()
    amp, crashed = m.step(hi)
    assert amp > 0.1 and crashed is True


def test_history_is_a_copy_and_counts_all_steps():
    m = dd.PyReducedMHD()
    m.step(0.01)
    first = m.amplitude_history()
    m.run(3)
    assert len(first) == 1 and len(m.amplitude_history()) == 4
    first[0] = -1.0
    assert m.amplitude_history()[0] > 0
    assert m.run(0) == [] and len(m.amplitude_history()) == 4


def test_nan_dt_returns_a_result():
    m = dd.PyReducedMHD()
    amp, crashed = m.step(float("nan"))
    # Interior psi turns NaN; the end points keep their values (psi_0 = 0, psi_99 ~ 0).
    assert amp == max(0.0, (99 * DR * 1e-4) * (1 - 99 * DR)) and crashed is False
    amp2, _ = m.step(0.01)
    assert not math.isnan(amp2)
    assert len(m.amplitude_history()) == 2


def test_argument_errors():
    m = dd.PyReducedMHD()
    with pytest.raises(TypeError) as err:
        m.step("0.1")
    assert "while processing 'dt'" in err.value.__notes__
    with pytest.raises(OverflowError):
        m.run(-1)
    with pytest.raises(TypeError):
        dd.PyReducedMHD(1)
    with pytest.raises(AttributeError):
        m.crash_count = 3
    assert len(m.amplitude_history()) == 0
