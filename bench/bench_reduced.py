"""Reduced plasma models: native steps against NumPy steps of the same models.

- Hall-MHD midpoint step (two right-hand sides, three Poisson brackets each)
  and drift-wave RK4 step (four right-hand sides, two brackets each, amplitude
  cap, probe read-out) at n = 64 ... 512, against the same steps in NumPy from
  the same seeded state, with the FFTs of numpy.fft and of scipy.fft (one
  thread). The first step's results are checked against the native ones
  (rtol 1e-9), then the three are timed in interleaved rounds; the tracked
  ratio is the faster peer's time over the native time (target 1.5).
- Sawtooth step (100 radial points, Thomas solve) against the step in NumPy
  with scipy's banded solver.
- Boris push of 1000 particles for 100 steps against a vectorised NumPy push.

Untracked figures are the best of five runs; ratio = reference / native (> 1: native faster).
"""
import math

import numpy as np
import scipy.fft
from scipy.linalg import solve_banded

import davure_dizize_native as dd
from timing import QUICK, best, ratio, same


# ---------------------------------------------------------------------------
# The constructors' random fields, reproduced from the seeded ChaCha12 stream
# and the ziggurat sampler, so the NumPy steps start from the native state.

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1


def chacha12_words(seed, blocks):
    """The first `blocks` keystream blocks of the seeded generator, in draw order."""
    key, s = [], seed
    for _ in range(8):  # PCG32 output function
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        x = (((s >> 18) ^ s) >> 27) & M32
        r = s >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & M32)
    counter = np.arange(blocks, dtype=np.uint64)
    init = [np.full(blocks, c, np.uint32) for c in (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)]
    init += [np.full(blocks, k, np.uint32) for k in key]
    init += [(counter & M32).astype(np.uint32), (counter >> np.uint64(32)).astype(np.uint32)]
    init += [np.zeros(blocks, np.uint32), np.zeros(blocks, np.uint32)]
    x = [w.copy() for w in init]

    def rotl(v, r):
        return (v << np.uint32(r)) | (v >> np.uint32(32 - r))

    def qr(a, b, c, d):
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(6):
        qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15)
        qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14)
    return np.stack([a + b for a, b in zip(x, init)], axis=1).ravel()


R_TAIL, V_LAYER = 3.654152885361009, 0.00492867323399


def ziggurat_tables():
    f = lambda v: math.exp(-v * v / 2.0)
    x = [0.0] * 257
    x[0], x[1] = V_LAYER / f(R_TAIL), R_TAIL
    for i in range(2, 256):
        x[i] = math.sqrt(-2.0 * math.log(V_LAYER / x[i - 1] + f(x[i - 1])))
    return np.array(x), np.array([f(v) for v in x])


ZX, ZF = ziggurat_tables()


def high52(bits, exponent):
    return (np.uint64(exponent) | (bits >> np.uint64(12))).view(np.float64)


def standard_normals(seed, count):
    """`count` ziggurat normals of the seeded stream: the one-word fast path
    for every word at once, the rare tail and wedge draws one by one."""
    words = chacha12_words(seed, (count * 21 // 20 + 64) // 8 + 1)
    u = words[0::2].astype(np.uint64) | (words[1::2].astype(np.uint64) << np.uint64(32))
    layer = (u & np.uint64(0xFF)).astype(np.intp)
    x = (high52(u, 0x4000000000000000) - 3.0) * ZX[layer]
    slow = np.flatnonzero(~(np.abs(x) < ZX[layer + 1]))
    out = np.empty(count)
    got, pos = 0, 0
    while got < count:
        f = slow[np.searchsorted(slow, pos):][:1]
        stop = int(f[0]) if f.size else len(u)
        take = min(stop - pos, count - got)
        out[got:got + take] = x[pos:pos + take]
        got, pos = got + take, pos + take
        if got == count:
            break
        i, xf = int(layer[pos]), float(x[pos])
        pos += 1
        if i == 0:
            tx, ty = 1.0, 0.0
            while -2.0 * ty < tx * tx:
                a = float(high52(u[pos:pos + 1], 0x3FF0000000000000)[0]) - (1.0 - 2.0**-53)
                b = float(high52(u[pos + 1:pos + 2], 0x3FF0000000000000)[0]) - (1.0 - 2.0**-53)
                pos += 2
                tx, ty = math.log(a) / R_TAIL, math.log(b)
            out[got], got = (tx - R_TAIL if xf < 0.0 else R_TAIL - tx), got + 1
        else:
            w = int(u[pos] >> np.uint64(11)) * 2.0**-53
            pos += 1
            if ZF[i + 1] + (ZF[i] - ZF[i + 1]) * w < math.exp(-xf * xf / 2.0):
                out[got], got = xf, got + 1
    return out


# ---------------------------------------------------------------------------
# NumPy steps of the two spectral models, written as the models read, with the
# FFTs of either numpy.fft or scipy.fft (one thread).

FFTS = {
    "numpy.fft": (np.fft.fft2, np.fft.ifft2),
    "scipy.fft": (lambda a: scipy.fft.fft2(a, workers=1), lambda a: scipy.fft.ifft2(a, workers=1)),
}


class SpectralPeer:
    def __init__(self, fft_name, kx, ky, mask):
        self.fft2, self.ifft2 = FFTS[fft_name]
        self.ikx, self.iky, self.mask = 1j * kx, 1j * ky, mask
        self.k2 = ky * ky + kx * kx
        self.inv_k2 = np.where(self.k2 > 1e-10, 1.0 / np.where(self.k2 > 1e-10, self.k2, 1.0), 0.0)

    def bracket(self, a, b):
        rx = self.ifft2(self.ikx * a).real
        ry = self.ifft2(self.iky * a).real
        sx = self.ifft2(self.ikx * b).real
        sy = self.ifft2(self.iky * b).real
        return self.fft2(sy * rx - ry * sx) * self.mask


class NumpyHall(SpectralPeer):
    def __init__(self, n, seed, fft_name, eta=1e-4, nu=1e-4):
        half = n // 2
        m = np.array([j if j <= half else j - n for j in range(n)], dtype=float)
        kx, ky = np.meshgrid(m, m)
        c = half * 0.6666666666666666
        super().__init__(fft_name, kx, ky, (kx * kx + ky * ky < c * c).astype(float))
        z = standard_normals(seed, 4 * n * n).reshape(2, n, n, 2) * 0.001
        self.phi = (z[0, ..., 0] + 1j * z[0, ..., 1]) * self.mask
        self.psi = (z[1, ..., 0] + 1j * z[1, ..., 1]) * self.mask
        self.bg = np.zeros((n, n), complex)
        self.eta, self.nu = eta, nu

    def rhs(self, phi, psi):
        k2 = self.k2
        psi_t = self.bg + psi
        omega, current = -k2 * phi, -k2 * psi_t
        b1 = self.bracket(phi, omega)
        b2 = self.bracket(current, psi_t)
        b3 = self.bracket(phi, psi_t)
        domega = (0.01 * b2 - b1) - (k2 * self.nu) * k2 * omega
        return -domega * self.inv_k2, (0.010000000000000002 * b2 - b3) - k2 * self.eta * psi

    def step(self):
        r1 = self.rhs(self.phi, self.psi)
        r2 = self.rhs(self.phi + 0.0025 * r1[0], self.psi + 0.0025 * r1[1])
        self.phi = self.phi + 0.005 * r2[0]
        self.psi = self.psi + 0.005 * r2[1]
        e = self.phi.real**2 + self.phi.imag**2
        return e.sum(), e[0, 1:].sum()


class NumpyDrift(SpectralPeer):
    def __init__(self, n, seed, fft_name):
        dk = 0.6283185307179586
        half = n // 2
        k = np.array([j if j < half else j - n for j in range(n)], dtype=float) * dk
        kx, ky = np.meshgrid(k, k)
        c = (half * dk) * 0.6666666666666666
        super().__init__(fft_name, kx, ky, (ky * ky + kx * kx < c * c).astype(float))
        f = standard_normals(seed, 2 * n * n).reshape(2, n, n) * 0.01
        self.phi = np.fft.fft2(f[0]) * self.mask
        self.den = np.fft.fft2(f[1]) * self.mask
        self.drive = 0.5j * ky
        self.probes = np.arange(16) * (n * n // 16)

    def rhs(self, phi, den):
        k2 = self.k2
        omega = -k2 * phi
        b1 = self.bracket(phi, omega)
        b2 = self.bracket(phi, den)
        c = (k2 * k2) * 0.01
        coupling = 0.1 * (phi - den)
        domega = (coupling - b1) - c * omega
        return -domega * self.inv_k2, ((coupling - b2) - self.drive * phi) - c * den

    def step(self):
        y0, y1 = self.phi, self.den
        r1 = self.rhs(y0, y1)
        r2 = self.rhs(y0 + 0.005 * r1[0], y1 + 0.005 * r1[1])
        r3 = self.rhs(y0 + 0.005 * r2[0], y1 + 0.005 * r2[1])
        r4 = self.rhs(y0 + 0.01 * r3[0], y1 + 0.01 * r3[1])
        self.phi = y0 + (0.01 / 6) * (r1[0] + 2 * r2[0] + 2 * r3[0] + r4[0])
        self.den = y1 + (0.01 / 6) * (r1[1] + 2 * r2[1] + 2 * r3[1] + r4[1])
        peak = np.nanmax(np.abs(self.phi))
        if peak > 100:
            self.phi *= 100 / peak
            self.den *= 100 / peak
        return self.ifft2(self.phi).real.ravel()[self.probes]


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


def spectral_ratios():
    """Native steps against the NumPy steps from the same state: the first step
    of each is checked against the native result, then native, numpy.fft and
    scipy.fft steps are timed in interleaved rounds (best round of each); the
    ratio is the faster peer over native."""
    cases = [
        ("drift-wave", dd.PyDriftWave, NumpyDrift, lambda out: np.asarray(out)),
        ("Hall-MHD", dd.PyHallMHD, NumpyHall, lambda out: np.array(out)),
    ]
    # Tolerance of the check: FFT libraries differ in the last bits, and the
    # stiffest kept modes amplify each step's rounding a little.
    rtol = 1e-9
    print(f"{'step':20s} {'n':>4s} {'native [ms]':>12s} {'numpy.fft [ms]':>15s} {'scipy.fft [ms]':>15s}")
    for n in (64,) if QUICK else (64, 128, 256, 512):
        steps = 20 if n <= 128 else 2 if n == 256 else 1
        rounds = 7 if n <= 256 else 5
        for name, native_cls, peer_cls, value in cases:
            native = native_cls(n, seed=7)
            peers = {f: peer_cls(n, 7, f) for f in FFTS}
            ours = value(native.step())
            for f, peer in peers.items():
                same(f"{name} step n={n} ({f})", ours, value(peer.step()), rtol=rtol, atol=0.0)
            best_times = {"native": math.inf, **{f: math.inf for f in FFTS}}
            for _ in range(rounds):
                best_times["native"] = min(best_times["native"], best(native.step, repeat=1, number=steps))
                for f, peer in peers.items():
                    best_times[f] = min(best_times[f], best(peer.step, repeat=1, number=steps))
            t_native = best_times["native"]
            t_peer = min(best_times[f] for f in FFTS)
            print(f"{name + ' step':20s} {n:4d} {t_native * 1e3:12.3f} {best_times['numpy.fft'] * 1e3:15.3f} "
                  f"{best_times['scipy.fft'] * 1e3:15.3f}")
            faster = min(FFTS, key=lambda f: best_times[f])
            ratio(f"{name} step n={n} vs NumPy", t_peer / t_native, 1.5, note=f"peer {faster}")


def main():
    with np.errstate(over="ignore", invalid="ignore"):
        spectral_ratios()
    print()
    rows = []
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
