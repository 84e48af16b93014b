"""Gyrokinetic step: native RK4 step against the same step written in NumPy.

The solver's grid is fixed (2 x 16 x 16 x 64 x 16 x 8 complex values, 64 MiB),
so both sides run at that size. The NumPy step evaluates the same model with
whole-array operations: batched FFTs for the E x B bracket and the shear
connection, np.roll for the theta stencil, the same RK4 combination. It runs
once with numpy.fft and once with scipy.fft on one worker; the faster of the
two is the peer. Runs are interleaved and each figure is the best of several.

Also measured, in a child process: the step's peak memory above what the
process held before the call (the caller's input), in distributions of 64 MiB
(the result is one of them; the rest is the step's working storage), and the
page faults one step takes.
"""

import math
import os
import subprocess
import sys
import time

import numpy as np
import scipy.fft

import davure_dizize_native as dd
from timing import QUICK, ratio, same

NS, NX, NY, NT, NV, NM = 2, 16, 16, 64, 16, 8
SHAPE, PHI_SHAPE = (NS, NX, NY, NT, NV, NM), (NX, NY, NT)
DISTRIBUTION_MIB = np.prod(SHAPE) * 16 / 2**20
LX, LY = 80.0, 62.83
R0, A, Q, S_HAT, B0 = 2.78, 1.0, 1.4, 0.78, 2.0
NU, HYPER, RLTI, RLN = 0.01, 0.1, 6.9, 2.2
DT = 0.02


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


class NumpyStep:
    """The step in NumPy on one FFT library ("numpy" or "scipy", one worker)."""

    def __init__(self, lib):
        if lib == "scipy":
            self.fft = lambda x, axis: scipy.fft.fft(x, axis=axis, workers=1)
            self.ifft = lambda x, axis: scipy.fft.ifft(x, axis=axis, workers=1)
            self.fft2 = lambda x: scipy.fft.fft2(x, axes=(0, 1), workers=1)
            self.ifft2 = lambda x: scipy.fft.ifft2(x, axes=(0, 1), workers=1)
        else:
            self.fft = lambda x, axis: np.fft.fft(x, axis=axis)
            self.ifft = lambda x, axis: np.fft.ifft(x, axis=axis)
            self.fft2 = lambda x: np.fft.fft2(x, axes=(0, 1))
            self.ifft2 = lambda x: np.fft.ifft2(x, axes=(0, 1))

    @staticmethod
    def field_solve(f):
        n_i = f[0].sum(axis=(3, 4)) * DV * DMU
        gamma = 1.0 / (KP2 * 1.0000000000000002 + 1.0)
        den = np.maximum((1 - gamma) + (np.abs(KY) > 1e-10)[None, :], 1e-10)
        phi = (gamma / den)[:, :, None] * n_i
        phi[0, 0] = 0
        return phi

    def connect(self, plane, table):
        return self.fft(self.ifft(plane, 0) * table[:, :, None, None], 0)

    def neighbour(self, fs, shift):
        g = np.roll(fs, shift, axis=2)
        for t in range(NT):
            r = t - shift
            if r >= NT:
                g[:, :, t] = self.connect(fs[:, :, r - NT], PHASE_PLUS)
            elif r < 0:
                g[:, :, t] = self.connect(fs[:, :, r + NT], PHASE_PLUS.conj())
        return g

    def exb(self, phi, fs):
        kx = KX[:, None, None, None, None]
        ky = KY[None, :, None, None, None]
        ax = self.ifft2(1j * KX[:, None, None] * phi)[..., None, None]
        ay = self.ifft2(1j * KY[None, :, None] * phi)[..., None, None]
        gx = self.ifft2(1j * kx * fs)
        gy = self.ifft2(1j * ky * fs)
        return self.fft2(ax * gy - ay * gx) * KEEP[:, :, None, None, None]

    def rhs(self, f, phi):
        fs = f[0]
        a, b, c, d = (self.neighbour(fs, s) for s in (-1, -2, 1, 2))
        stream = (8 * a - b - 8 * c + d) * (V5 * PG[None, None, :, None, None]) / (12 * DTH)
        drift = fs * (1j * DRIFT[None, None] * KY[None, :, None, None, None])
        damp = fs * (KP2 * -NU + KP2**2 * -HYPER)[:, :, None, None, None]
        drive = -1j * OMEGA[None, :, None] * phi[..., None, None] * FM
        out = np.zeros_like(f)
        out[0] = -self.exb(phi, fs) - stream - drift + damp + drive
        out[:, :, 0] -= f[:, :, 0] * RH
        return out

    def __call__(self, f, phi, dt):
        k1 = self.rhs(f, phi)
        f2 = f + k1 * 0.5 * dt
        k2 = self.rhs(f2, self.field_solve(f2))
        f3 = f + k2 * 0.5 * dt
        k3 = self.rhs(f3, self.field_solve(f3))
        f4 = f + k3 * dt
        k4 = self.rhs(f4, self.field_solve(f4))
        f_new = f + (k1 + 2 * k2 + 2 * k3 + k4) * (dt / 6)
        return f_new, self.field_solve(f_new)


def inputs():
    rng = np.random.default_rng(0)
    f = (rng.standard_normal(SHAPE) + 1j * rng.standard_normal(SHAPE)) * 1e-2
    phi = dd.PyNonlinearGKSolver().step(f, np.zeros(PHI_SHAPE, complex), 0.0, 0.0)[1]
    return f, phi


def status_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_memory_child():
    """Peak resident memory of one step above the memory held before it (MiB), and its page faults."""
    import gc
    import resource

    f, phi = inputs()
    solver = dd.PyNonlinearGKSolver()
    solver.step(f, phi, 0.0, DT)  # first call: NumPy table, FFT plans
    gc.collect()
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")  # restart the high-water mark from the current size
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    result = solver.step(f, phi, 0.0, DT)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    peak = status_kib("VmHWM")
    del result
    print((peak - before) / 1024, faults)


def main():
    if sys.argv[1:] == ["--peak-memory"]:
        peak_memory_child()
        return
    f, phi = inputs()
    solver = dd.PyNonlinearGKSolver()
    peers = {lib: NumpyStep(lib) for lib in ("numpy", "scipy")}

    # Interleaved: native steps, then one step of each peer, repeated.
    times = {"native": math.inf, "numpy": math.inf, "scipy": math.inf}
    results = {}
    for round_ in range(1 if QUICK else 4):
        for _ in range(1 if QUICK else 3):
            t0 = time.perf_counter()
            results["native"] = solver.step(f, phi, 0.0, DT)
            times["native"] = min(times["native"], time.perf_counter() - t0)
        for lib, step in peers.items():
            t0 = time.perf_counter()
            results[lib] = step(f, phi, DT)
            times[lib] = min(times[lib], time.perf_counter() - t0)

    fn, pn = results["native"]
    for lib in peers:
        fr, pr = results[lib]
        # Another FFT rounds differently: compare to the change of f in the step.
        scale = np.abs(fr - f).max()
        same(f"gyrokinetic f ({lib}.fft)", fn, fr, atol=1e-10 * scale)
        same(f"gyrokinetic phi ({lib}.fft)", pn, pr, atol=1e-10 * np.abs(pr).max())
    peer = min(peers, key=lambda lib: times[lib])

    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak-memory"], capture_output=True, text=True)
    peak_mib, faults = map(float, out.stdout.split()) if out.returncode == 0 else (math.nan, math.nan)

    print(f"{'grid':>18} {'native s':>9} {'numpy.fft s':>12} {'scipy.fft s':>12} {'peak MiB':>9} {'faults':>7}")
    print(f"{'2x16x16x64x16x8':>18} {times['native']:>9.3f} {times['numpy']:>12.3f} {times['scipy']:>12.3f}"
          f" {peak_mib:>9.0f} {faults:>7.0f}")
    ratio("gyrokinetic step: NumPy / native", times[peer] / times["native"], 5.0, note=f"peer {peer}.fft, 1 worker")
    ratio("gyrokinetic step: native seconds", times["native"], 0.2, higher_is_better=False, note="s per step")
    ratio("gyrokinetic step: peak memory beyond the input", peak_mib / DISTRIBUTION_MIB, 3.0, higher_is_better=False,
          note="distributions of 64 MiB (result + 2 working)")


if __name__ == "__main__":
    main()
