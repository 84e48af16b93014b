"""Gyrokinetic step: native RK4 step against the same step written in NumPy.

The solver's grid is fixed (2 x 16 x 16 x 64 x 16 x 8 complex values, 64 MiB),
so both sides run at that size. The NumPy step evaluates the same model with
whole-array operations: batched numpy.fft for the E x B bracket and the
shear connection, np.roll for the theta stencil, the same RK4 combination.
Prints seconds per step of each side, the NumPy/native ratio, and the largest
difference between the two results relative to the change of f.
"""

import math
import time

import numpy as np

import davure_dizize_native as dd

NS, NX, NY, NT, NV, NM = 2, 16, 16, 64, 16, 8
LX, LY = 80.0, 62.83
R0, A, Q, S_HAT, B0 = 2.78, 1.0, 1.4, 0.78, 2.0
NU, HYPER, RLTI, RLN = 0.01, 0.1, 6.9, 2.2


def wavenumbers(n, length):
    m = np.arange(n, dtype=float)
    return (np.where(np.arange(n) > n // 2, m - n, m) * 2 * math.pi) / length


KX, KY = wavenumbers(NX, LX), wavenumbers(NY, LY)
KP2 = KY[None, :] ** 2 + KX[:, None] ** 2
THETA = -math.pi + np.arange(NT) * (((1 - 1 / NT) * math.pi + math.pi) / (NT - 1))
VPAR = -3.0 + np.arange(NV) * (6.0 / (NV - 1))
MU = np.arange(NM) * (9.0 / (NM - 1))
DTH, DV, DMU = THETA[1] - THETA[0], VPAR[1] - VPAR[0], MU[1] - MU[0]
R = 0.5 * np.cos(THETA) + R0
PG = 1.0 / (R * Q)
DRIFT_COS = -(np.sin(THETA) * THETA * S_HAT + np.cos(THETA)) / R
DRIFT_SIN = -(np.sin(THETA) - np.cos(THETA) * THETA * S_HAT) / R
BMAG = np.sqrt((1 / Q) ** 2 + (R0 * B0 / R) ** 2)
BNORM = BMAG / BMAG.mean()
EPS = 0.5 / R0
RH = (1 - 1 / (Q * Q * 1.6 / math.sqrt(EPS) + 1)) / (Q / math.sqrt(EPS))
XPOS = np.arange(NX) * LX / NX
PHASE_PLUS = np.exp(1j * (KY[None, :] * S_HAT) * XPOS[:, None])
KEEP = (np.abs(KX)[:, None] <= 2 * np.abs(KX).max() / 3) & (np.abs(KY)[None, :] <= 2 * np.abs(KY).max() / 3)

V5 = VPAR[None, None, None, :, None]
VSQ = VPAR[None, :, None] ** 2
MUB = MU[None, None, :] * BNORM[:, None, None]
XI2 = np.where(2 * MUB + VSQ > 1e-30, VSQ / np.where(2 * MUB + VSQ > 0, 2 * MUB + VSQ, 1), 0.0)
DRIFT = (np.sqrt(XI2) * DRIFT_SIN[:, None, None] + DRIFT_COS[:, None, None] * XI2) * 2 * (0.5 * VSQ + MUB)
E_DRIVE = MU[None, :] + VPAR[:, None] ** 2 * 0.5
FM = np.exp(-E_DRIVE) / math.pi**1.5
OMEGA = KY[:, None, None] * RLN * ((E_DRIVE - 1.5) * (RLTI / RLN) + 1.0)  # (ky, v, mu)


def field_solve(f):
    n_i = f[0].sum(axis=(3, 4)) * DV * DMU
    gamma = 1.0 / (KP2 * 1.0000000000000002 + 1.0)
    den = np.maximum((1 - gamma) + (np.abs(KY) > 1e-10)[None, :], 1e-10)
    phi = (gamma / den)[:, :, None] * n_i
    phi[0, 0] = 0
    return phi


def connect(plane, table):
    return np.fft.fft(np.fft.ifft(plane, axis=0) * table[:, :, None, None], axis=0)


def neighbour(fs, shift):
    g = np.roll(fs, shift, axis=2)
    for t in range(NT):
        r = t - shift
        if r >= NT:
            g[:, :, t] = connect(fs[:, :, r - NT], PHASE_PLUS)
        elif r < 0:
            g[:, :, t] = connect(fs[:, :, r + NT], PHASE_PLUS.conj())
    return g


def exb(phi, fs):
    kx = KX[:, None, None, None, None]
    ky = KY[None, :, None, None, None]
    ax = np.fft.ifft2(1j * KX[:, None, None] * phi, axes=(0, 1))[..., None, None]
    ay = np.fft.ifft2(1j * KY[None, :, None] * phi, axes=(0, 1))[..., None, None]
    gx = np.fft.ifft2(1j * kx * fs, axes=(0, 1))
    gy = np.fft.ifft2(1j * ky * fs, axes=(0, 1))
    return np.fft.fft2(ax * gy - ay * gx, axes=(0, 1)) * KEEP[:, :, None, None, None]


def rhs(f, phi):
    fs = f[0]
    a, b, c, d = (neighbour(fs, s) for s in (-1, -2, 1, 2))
    stream = (8 * a - b - 8 * c + d) * (V5 * PG[None, None, :, None, None]) / (12 * DTH)
    drift = fs * (1j * DRIFT[None, None] * KY[None, :, None, None, None])
    damp = fs * (KP2 * -NU + KP2**2 * -HYPER)[:, :, None, None, None]
    drive = -1j * OMEGA[None, :, None] * phi[..., None, None] * FM
    out = np.zeros_like(f)
    out[0] = -exb(phi, fs) - stream - drift + damp + drive
    out[:, :, 0] -= f[:, :, 0] * RH
    return out


def numpy_step(f, phi, dt):
    k1 = rhs(f, phi)
    f2 = f + k1 * 0.5 * dt
    k2 = rhs(f2, field_solve(f2))
    f3 = f + k2 * 0.5 * dt
    k3 = rhs(f3, field_solve(f3))
    f4 = f + k3 * dt
    k4 = rhs(f4, field_solve(f4))
    f_new = f + (k1 + 2 * k2 + 2 * k3 + k4) * (dt / 6)
    return f_new, field_solve(f_new)


def best_time(fn, runs):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    rng = np.random.default_rng(0)
    shape = (NS, NX, NY, NT, NV, NM)
    f = (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) * 1e-2
    solver = dd.PyNonlinearGKSolver()
    phi = solver.step(f, np.zeros((NX, NY, NT), complex), 0.0, 0.0)[1]
    dt = 0.02
    t_native, (fn, pn) = best_time(lambda: solver.step(f, phi, 0.0, dt), 5)
    t_numpy, (fr, pr) = best_time(lambda: numpy_step(f, phi, dt), 2)
    diff = np.abs(fn - fr).max() / np.abs(fr - f).max()
    print(f"{'grid':>24} {'native s':>10} {'numpy s':>10} {'numpy/native':>13} {'max rel diff':>13}")
    print(f"{'2x16x16x64x16x8':>24} {t_native:>10.3f} {t_numpy:>10.3f} {t_numpy / t_native:>13.2f} {diff:>13.1e}")


if __name__ == "__main__":
    main()
