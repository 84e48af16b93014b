"""Controllers: native kernels against NumPy (or pure Python) computing the same thing.

- FNO predict (random model: 4 layers, 32 channels, 12 modes) against the same
  forward pass in NumPy with channel-batched fft2.
- Petri-net dense activations and marking update against NumPy's BLAS products.
- Petri-net firing sampler against NumPy's PCG64 Bernoulli draws.
- RMF step_horizon against the controller written in Python floats.
- Pellet ablation step (1000 fragments inside the plasma) against a NumPy
  vectorised step.

Each figure is the best of five runs; ratio = reference / native (> 1: native faster).
"""
import math

import numpy as np

import davure_dizize_native as dd
from timing import best


def numpy_fno(w, field):
    nx, ny = field.shape
    modes, width = 12, 32
    h = field[:, :, None] * w["lift_w"] + w["lift_b"]
    for wr, wi, sw, sb in w["layers"]:
        kx, ky = min(nx, modes), min(ny, modes)
        x = np.fft.fft2(h, axes=(0, 1))
        y = np.zeros_like(x)
        y[:kx, :ky, :] = x[:kx, :ky, :] * (wr[:, :kx, :ky] + 1j * wi[:, :kx, :ky]).transpose(1, 2, 0)
        s = np.fft.ifft2(y, axes=(0, 1)).real
        z = s + (sb + h @ sw)
        t = (z * z * z * 0.044715 + z) * 0.7978845608028654
        h = (np.tanh(t) + 1.0) * (z * 0.5)
    return h @ w["project_w"]


def random_fno_weights(rng):
    return {
        "lift_w": 0.1 * rng.standard_normal(32), "lift_b": np.zeros(32), "project_w": 0.1 * rng.standard_normal(32),
        "layers": [(0.03 * rng.standard_normal((32, 12, 12)), 0.03 * rng.standard_normal((32, 12, 12)),
                    np.eye(32) + 0.01 * rng.standard_normal((32, 32)), np.zeros(32)) for _ in range(4)],
    }


class PyRmf:
    def __init__(self, n=128):
        self.dt, self.omega_nom = 1e-7, 2 * math.pi * 1e6
        self.leak = self.dt / 5e-5
        self.pos, self.neg = [0.0] * n, [0.0] * n
        self.prev, self.has_prev, self.fo, self.phi = 0.0, False, 0.0, 0.0

    def pool(self, p, drive):
        spikes = 0
        for i, v in enumerate(p):
            v = (drive - v) * self.leak + v
            if v >= 0.2:
                v, spikes = 0.0, spikes + 1
            p[i] = v
        return spikes

    def step(self, phip):
        e = math.sin(self.phi - phip)
        u = (self.pool(self.pos, 8 * max(e, 0) + 0.05) - self.pool(self.neg, 8 * max(-e, 0) + 0.05)) / len(self.pos)
        if self.has_prev:
            d = math.fmod(phip - self.prev + math.pi, 2 * math.pi)
            d = (d + 2 * math.pi if d < 0 else d) - math.pi
            self.fo = d / self.dt - self.omega_nom
        self.fo -= u * 0.5 * self.dt
        w = min(max(self.omega_nom + self.fo, 2 * math.pi * 1e5), 2 * math.pi * 5e6)
        self.fo = w - self.omega_nom
        self.phi = math.fmod(self.phi + w * self.dt, 2 * math.pi)
        self.has_prev, self.prev = True, phip
        return self.phi


def numpy_spi_step(state, dt, ne, te, nr, w):
    x, y, z, vx, vy, vz, mass, active = state
    x += vx * dt * active
    y += vy * dt * active
    z += vz * dt * active
    rho = np.hypot(0.5 * (np.hypot(x, y) - 6.2), 0.5 * z)
    inside = active & (rho <= 1.2)
    ne_v = np.interp(rho, np.linspace(0, 1, len(ne)), ne)
    te_v = np.interp(rho, np.linspace(0, 1, len(te)), te)
    radius = np.cbrt(mass / 1444.0 * 3.0 / (4 * np.pi))
    dm = (100 * radius) ** 1.33 * (te_v ** 1.64 * 2 * np.maximum(ne_v / 10, 0) ** 0.33) / 1000 * dt
    dm = np.where(inside & (te_v >= 0.01), np.minimum(dm, mass), 0.0)
    mass -= dm
    k = np.rint(rho * (nr - 1)).astype(np.int64)
    ok = inside & (k < nr)
    d = np.zeros(nr)
    np.add.at(d, k[ok], dm[ok] / 3.34988e-26 / dt / np.maximum(2 * rho[ok] * 244.7661891470161 * w, 1.0))
    return d


def row(name, native, ref):
    print(f"{name:<44} {native * 1e6:>12.1f} {ref * 1e6:>12.1f} {ref / native:>8.2f}")


def main():
    rng = np.random.default_rng(0)
    print(f"{'case':<44} {'native us':>12} {'reference us':>12} {'ratio':>8}")

    fno = dd.PyFnoController()
    weights = random_fno_weights(rng)
    for n in (16, 32, 64):
        field = rng.standard_normal((n, n))
        row(f"FNO predict {n}x{n} vs NumPy", best(lambda: fno.predict(field)),
            best(lambda: numpy_fno(weights, field)))

    for n in (64, 512, 2048):
        m, v = rng.standard_normal((n, n)), rng.standard_normal(n)
        row(f"dense activations {n}x{n} vs m @ v", best(lambda: dd.korvel_dense_activations(m, v), number=20),
            best(lambda: m @ v, number=20))
    for p, t in ((64, 64), (512, 512)):
        mk, f = rng.uniform(0, 1, p), rng.uniform(0, 1, t)
        w_in, w_out = rng.uniform(0, 0.01, (t, p)), rng.uniform(0, 0.01, (p, t))
        row(f"marking update P={p} T={t} vs NumPy",
            best(lambda: dd.korvel_marking_update(mk, w_in, w_out, f), number=20),
            best(lambda: np.clip(mk - w_in.T @ f + w_out @ f, 0, 1), number=20))

    probs = rng.uniform(0, 1, 1000)
    gen = np.random.default_rng(1)
    for n in (100, 1000):
        row(f"firing sampler N=1000 n={n} vs PCG64 draws", best(lambda: dd.korvel_sample_firing(probs, n, 7, False)),
            best(lambda: (gen.random((n, 1000)) < probs).mean(axis=0)))
        row(f"firing sampler antithetic n={n}", best(lambda: dd.korvel_sample_firing(probs, n, 7, True)),
            best(lambda: (gen.random((n, 1000)) < probs).mean(axis=0)))

    traj = np.fmod(2 * np.pi * 2e6 * 1e-7 * np.arange(2000), 2 * np.pi)
    ctl = dd.PyRmfController(dd.PyRmfConfig())
    row("RMF step_horizon 2000 steps vs Python floats", best(lambda: ctl.step_horizon(traj)),
        best(lambda: [r.step(p) for r in [PyRmf()] for p in traj], repeat=3))
    row("RMF 2000 single step() calls vs Python floats", best(lambda: [ctl.step(p) for p in traj.tolist()]),
        best(lambda: [r.step(p) for r in [PyRmf()] for p in traj], repeat=3))

    r_grid = np.linspace(0, 1, 50)
    ne, te = np.linspace(10, 1, 20), np.linspace(3, 0.1, 20)
    spi = dd.PySpiAblationSolver(n_fragments=1000, total_mass_kg=1.0, dispersion=0.05)
    for _ in range(20):
        spi.step(5e-4, ne, te, r_grid)  # into the plasma
    state = [rng.uniform(7.0, 8.0, 1000), rng.normal(0, 0.1, 1000), rng.normal(0, 0.1, 1000),
             np.full(1000, -200.0), np.zeros(1000), np.zeros(1000), np.full(1000, 1e-3), np.ones(1000, bool)]
    w = 2 * (r_grid[1] - r_grid[0])
    row("SPI step 1000 fragments vs NumPy", best(lambda: spi.step(1e-7, ne, te, r_grid), number=20),
        best(lambda: numpy_spi_step(state, 1e-7, ne, te, len(r_grid), w), number=20))


if __name__ == "__main__":
    main()
