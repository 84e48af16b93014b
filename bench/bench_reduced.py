"""Reduced plasma models: native steps against NumPy steps of the same models.

- Hall-MHD midpoint step (two right-hand sides, three Poisson brackets each)
  against the same step with NumPy's fft2/ifft2.
- Drift-wave RK4 step (four right-hand sides, two brackets each, amplitude
  cap, probe read-out) against the same in NumPy.
- Sawtooth step (100 radial points, Thomas solve) against the step in NumPy
  with scipy's banded solver.
- Boris push of 1000 particles for 100 steps against a vectorised NumPy push.

Each figure is the best of five runs; ratio = reference / native (> 1: native faster).
"""
import math

import numpy as np
from scipy.linalg import solve_banded

import davure_dizize_native as dd
from timing import best


def bracket(kx, ky, mask, a, b):
    rx = np.fft.ifft2(1j * kx * a).real
    ry = np.fft.ifft2(1j * ky * a).real
    sx = np.fft.ifft2(1j * kx * b).real
    sy = np.fft.ifft2(1j * ky * b).real
    return np.fft.fft2(sy * rx - ry * sx) * mask


class NumpyHall:
    def __init__(self, n, rng):
        half = n // 2
        m = np.array([j if j <= half else j - n for j in range(n)], dtype=float)
        self.kx, self.ky = np.meshgrid(m, m)
        self.k2 = self.kx**2 + self.ky**2
        self.mask = (self.k2 < (half * 2 / 3) ** 2).astype(float)
        self.inv = np.where(self.k2 > 1e-10, 1 / np.where(self.k2 > 1e-10, self.k2, 1), 0)
        shape = (n, n)
        self.phi = 0.001 * (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) * self.mask
        self.psi = 0.001 * (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) * self.mask
        self.bg = np.zeros(shape, complex)
        self.eta = self.nu = 1e-4

    def rhs(self, phi, psi):
        k2 = self.k2
        pt = self.bg + psi
        om, cur = -k2 * phi, -k2 * pt
        b1 = bracket(self.kx, self.ky, self.mask, phi, om)
        b2 = bracket(self.kx, self.ky, self.mask, cur, pt)
        b3 = bracket(self.kx, self.ky, self.mask, phi, pt)
        dom = (0.01 * b2 - b1) - k2 * self.nu * k2 * om
        return -dom * self.inv, (0.01 * b2 - b3) - k2 * self.eta * psi

    def step(self):
        r1 = self.rhs(self.phi, self.psi)
        r2 = self.rhs(self.phi + 0.0025 * r1[0], self.psi + 0.0025 * r1[1])
        self.phi = self.phi + 0.005 * r2[0]
        self.psi = self.psi + 0.005 * r2[1]
        e = np.abs(self.phi) ** 2
        return e.sum(), e[0, 1:].sum()


class NumpyDrift:
    def __init__(self, n, rng):
        dk = 2 * math.pi / 10
        half = n // 2
        k = np.array([j if j < half else j - n for j in range(n)], dtype=float) * dk
        self.kx, self.ky = np.meshgrid(k, k)
        self.k2 = self.kx**2 + self.ky**2
        self.mask = (self.k2 < (half * dk * 2 / 3) ** 2).astype(float)
        self.inv = np.where(self.k2 > 1e-10, 1 / np.where(self.k2 > 1e-10, self.k2, 1), 0)
        self.phi = np.fft.fft2(0.01 * rng.standard_normal((n, n))) * self.mask
        self.den = np.fft.fft2(0.01 * rng.standard_normal((n, n))) * self.mask
        self.probes = np.arange(16) * (n * n // 16)

    def rhs(self, phi, den):
        k2 = self.k2
        om = -k2 * phi
        b1 = bracket(self.kx, self.ky, self.mask, phi, om)
        b2 = bracket(self.kx, self.ky, self.mask, phi, den)
        c = k2 * k2 * 0.01
        dom = (0.1 * (phi - den) - b1) - c * om
        return -dom * self.inv, ((0.1 * (phi - den) - b2) - 0.5j * self.ky * phi) - c * den

    def step(self):
        y0, y1 = self.phi, self.den
        r1 = self.rhs(y0, y1)
        r2 = self.rhs(y0 + 0.005 * r1[0], y1 + 0.005 * r1[1])
        r3 = self.rhs(y0 + 0.005 * r2[0], y1 + 0.005 * r2[1])
        r4 = self.rhs(y0 + 0.01 * r3[0], y1 + 0.01 * r3[1])
        self.phi = y0 + (0.01 / 6) * (r1[0] + 2 * r2[0] + 2 * r3[0] + r4[0])
        self.den = y1 + (0.01 / 6) * (r1[1] + 2 * r2[1] + 2 * r3[1] + r4[1])
        peak = np.abs(self.phi).max()
        if peak > 100:
            self.phi *= 100 / peak
            self.den *= 100 / peak
        return np.fft.ifft2(self.phi).real.ravel()[self.probes]


class NumpySawtooth:
    def __init__(self):
        self.dr = 1 / 99
        self.r = np.arange(100) * self.dr
        self.q = 0.8 + 2 * self.r**2
        self.psi = (self.r * 1e-4) * (1 - self.r) + 0j
        self.phi = np.zeros(100, complex)
        h = np.maximum(self.r[1:-1], 1e-10)
        n2 = self.dr**2
        v = 1 / (2 * h * self.dr)
        self.band = np.zeros((3, 98))
        self.band[0, 1:] = (1 / n2 + v)[:-1]
        self.band[1] = -2 / n2 - 1 / h**2
        self.band[2, :-1] = (1 / n2 - v)[1:]
        self.t = 1 / self.q[1:-1] - 1
        self.crashes = 0

    def lap(self, u):
        out = np.zeros_like(u)
        h = np.maximum(self.r[1:-1], 1e-10)
        out[1:-1] = (u[2:] - u[:-2]) / (2 * self.dr) / h + (u[2:] - 2 * u[1:-1] + u[:-2]) / self.dr**2 - u[1:-1] / h**2
        return out

    def step(self, dt):
        lpsi, lphi = self.lap(self.psi), self.lap(self.phi)
        llphi = self.lap(lphi)
        dpsi = lpsi[1:-1] * 1e-4 + self.phi[1:-1] * self.t
        du = (self.psi[1:-1] + lpsi[1:-1]) * self.t - 1e-4 * llphi[1:-1]
        self.psi[1:-1] += dt * dpsi
        u = lphi[1:-1] + dt * du
        self.phi[1:-1] = solve_banded((1, 1), self.band, u.real) + 1j * solve_banded((1, 1), self.band, u.imag)
        amp = np.abs(self.psi).max()
        if amp > 0.1:
            inside = self.q < 1
            self.psi[inside] *= 0.01
            self.phi[inside] *= 0.01
            self.crashes += 1
        return amp, amp > 0.1


def numpy_boris(x, v, q, m, e, b, dt, steps):
    h = (q * dt / (2 * m))[:, None]
    for _ in range(steps):
        vm = v + h * e
        t = h * b
        s = 2 * t / (1 + (t * t).sum(axis=1, keepdims=True))
        vp = vm + np.cross(vm, t)
        v = vm + np.cross(vp, s) + h * e
        x = x + v * dt
    return x, v


def main():
    rows = []
    for n in (32, 64, 128):
        native = dd.PyHallMHD(n, seed=1)
        ref = NumpyHall(n, np.random.default_rng(1))
        rows.append((f"Hall-MHD step n={n}", best(ref.step, number=3), best(native.step, number=3)))
    for n in (32, 64, 128):
        native = dd.PyDriftWave(n, seed=1)
        ref = NumpyDrift(n, np.random.default_rng(1))
        rows.append((f"drift-wave step n={n}", best(ref.step, number=3), best(native.step, number=3)))
    saw, saw_ref = dd.PyReducedMHD(), NumpySawtooth()
    rows.append(("sawtooth step", best(lambda: saw_ref.step(0.01), number=200),
                 best(lambda: saw.step(0.01), number=200)))
    ps = dd.py_seed_alpha_particles(1000, 6.2, 0.0, 3.5, 0.3, 1.0)
    x = np.array([[p.x_m, p.y_m, p.z_m] for p in ps])
    v = np.array([[p.vx_m_s, p.vy_m_s, p.vz_m_s] for p in ps])
    q = np.full(1000, ps[0].charge_c)
    m = np.full(1000, ps[0].mass_kg)
    e, b = np.array([1e3, 0.0, 0.0]), np.array([0.0, 0.2, 5.3])
    rows.append(("Boris 1000 particles x 100 steps",
                 best(lambda: numpy_boris(x, v, q, m, e, b, 1e-9, 100)),
                 best(lambda: dd.py_advance_boris(ps, e, b, 1e-9, 100))))

    print(f"{'case':36s} {'NumPy [ms]':>11s} {'native [ms]':>12s} {'ratio':>7s}")
    for name, t_ref, t_nat in rows:
        print(f"{name:36s} {t_ref * 1e3:11.3f} {t_nat * 1e3:12.3f} {t_ref / t_nat:7.2f}")


if __name__ == "__main__":
    main()
