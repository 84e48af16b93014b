"""Controllers: native kernels against NumPy (or pure Python) computing the same thing.

- FNO predict (random weights: 4 layers, 32 channels, 12 modes, given to the
  module as a weight archive) against the same forward pass in NumPy with
  channel-batched fft2.
- Petri-net dense activations and marking update against NumPy's BLAS products;
  the 512 x 512 product, bound by memory, also against a plain read of its
  matrix (NumPy's fastest whole-array reduction), which sets what it can reach.
- Petri-net firing sampler against the same ChaCha12 draws made in NumPy (the
  module's stream is fixed, so NumPy's own PCG64 generator cannot give the
  same result; that comparison is printed for information only).
- RMF step_horizon against the controller written in Python floats.
- Pellet ablation step (1000 fragments inside the plasma) against the same
  step in NumPy, started from the module's own fragment cloud (rebuilt from
  its ChaCha12 stream and ziggurat).

Native and NumPy runs alternate; each figure is the best of the rounds;
ratio = reference / native (> 1: native faster). Tracked ratios are checked
for the same result first.
"""
import math
import os
import statistics
import tempfile

# The native side runs on one thread; give NumPy's BLAS the same (for these
# sizes one thread is also NumPy's faster setting).
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

import chacha_np  # noqa: E402
import davure_dizize_native as dd  # noqa: E402
from timing import QUICK, best, ratio, same  # noqa: E402


def interleaved(native, peer, rounds=5, number=1):
    """Best seconds per call of each, the two measured turn about."""
    a = b = math.inf
    for _ in range(rounds):
        a = min(a, best(native, repeat=1, number=number))
        b = min(b, best(peer, repeat=1, number=number))
    return a, b


def plain_reads(a):
    """Calls that read every byte of `a` once and compute next to nothing:
    NumPy's whole-array reductions. The fastest of them is what the memory
    system allows a kernel that must read `a`."""
    bits = a.view(np.int64)
    return [lambda: a.max(), lambda: bits.min(), lambda: np.bitwise_or.reduce(bits, axis=None)]


def median_ratio(native, peers, rounds=15, number=1):
    """The median over rounds of (the fastest of `peers`) / `native`, all timed in
    turn in each round; and the best seconds per call of each side. Bound by
    memory, a call's time swings with the machine's state more than the
    code changes it, and a median of rounds taken side by side weathers that."""
    rounds = 3 if QUICK else rounds
    ratios, a, b = [], math.inf, math.inf
    for _ in range(rounds):
        t_native = best(native, repeat=1, number=number)
        t_peer = min(best(p, repeat=1, number=number) for p in peers)
        ratios.append(t_peer / t_native)
        a, b = min(a, t_native), min(b, t_peer)
    return statistics.median(ratios), a, b


def numpy_fno(w, field):
    nx, ny = field.shape
    modes = 12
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


def fno_from_weights(w):
    """The module's controller with these weights, through a weight archive."""
    arrays = {"modes": np.array([12]), "width": np.array([32]), "n_layers": np.array([len(w["layers"])]),
              "lift_w": w["lift_w"], "lift_b": w["lift_b"], "project_w": w["project_w"], "project_b": np.zeros(1)}
    for i, (wr, wi, sw, sb) in enumerate(w["layers"]):
        arrays.update({f"layer{i}_wr": wr, f"layer{i}_wi": wi, f"layer{i}_skip_w": sw, f"layer{i}_skip_b": sb})
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "fno.npz")
        np.savez(path, **arrays)
        return dd.PyFnoController.from_npz(path)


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


def spi_cloud(n, total_mass, velocity, dispersion):
    """The module's fragment cloud: its fixed ChaCha12 key, seven normal draws
    per fragment, the same arithmetic in Python floats."""
    stream, tables = chacha_np.Stream([0x2A2A2A2A] * 8), chacha_np.ziggurat_tables()
    cols = [np.empty(n) for _ in range(6)]
    d = dispersion
    for i in range(n):
        a, b, c, s, ex, ey, ez = (chacha_np.standard_normal(stream, tables) for _ in range(7))
        s, ex, ey, ez = 1.0 + 0.1 * s, 0.05 * ex, 0.05 * ey, 0.05 * ez
        dx, dy, dz = -1.0 + d * a, d * b, d * c
        length = max(math.sqrt(dy * dy + (d * a - 1.0) ** 2 + dz * dz), 1e-30)
        speed = s * velocity
        for col, v in zip(cols, (ex + 10.0, ey, ez, dx / length * speed, dy / length * speed, dz / length * speed)):
            col[i] = v
    mass = np.full(n, total_mass / n)
    return {"x": cols[0], "y": cols[1], "z": cols[2], "vx": cols[3], "vy": cols[4], "vz": cols[5], "mass": mass,
            "radius": np.cbrt(mass / 1444.0 * 3.0 / 12.566370614359172), "active": np.ones(n, bool)}


def numpy_spi_step(st, dt, ne, te, r_grid):
    """One ablation step on the state dict, vectorised; returns the deposition per bin."""
    nr = len(r_grid)
    w = 2.0 * (r_grid[1] - r_grid[0]) if nr >= 2 else 2.0
    act = st["active"]
    for q in "xyz":
        np.add(st[q], st["v" + q] * dt, out=st[q], where=act)
    x, y, z = st["x"], st["y"], st["z"]
    dr = 0.5 * (np.sqrt(x * x + y * y) - 6.2)
    rho = np.sqrt(dr * dr + (0.5 * z) ** 2)
    idx = np.flatnonzero(act & (rho <= 1.2))
    r = rho[idx]
    ne_v = np.interp(r, np.arange(len(ne)) / max(len(ne) - 1, 1), ne)
    te_v = np.interp(r, np.arange(len(te)) / max(len(te) - 1, 1), te)
    hot = te_v >= 0.01
    idx, r, ne_v, te_v = idx[hot], r[hot], ne_v[hot], te_v[hot]
    mass = st["mass"][idx]
    dm = (100.0 * st["radius"][idx]) ** 1.33 * (te_v ** 1.64 * 2.0 * np.maximum(ne_v / 10.0, 0.0) ** 0.33) / 1000.0 * dt
    used = dm > mass
    deposited = np.where(used, mass, dm)
    left = np.where(used, 0.0, mass - dm)
    st["mass"][idx] = left
    st["radius"][idx] = np.where(used, 0.0, np.cbrt(left / 1444.0 * 3.0 / 12.566370614359172))
    act[idx[used]] = False
    d = np.zeros(nr)
    if nr:
        f = r * (nr - 1)
        k = np.floor(f)
        k = (k + (f - k >= 0.5)).astype(np.int64)  # halves away from zero
        ok = k < nr
        np.add.at(d, k[ok], deposited[ok] / 3.34988e-26 / dt / np.maximum(2.0 * r[ok] * 244.7661891470161 * w, 1.0))
    return d


def faithful_firing(p, n, seed, antithetic):
    """korvel_sample_firing with the same ChaCha12 draws made in NumPy."""
    key, size = chacha_np.expand_seed(seed), len(p)
    p = np.clip(p, 0.0, 1.0)
    if antithetic and n >= 2:
        u = chacha_np.uniform53(chacha_np.draws(key, (n // 2 + n % 2) * size)).reshape(-1, size)
        hits = (p > u).sum(axis=0) + (p > 1.0 - u[:n // 2]).sum(axis=0)
    else:
        hits = (p > chacha_np.uniform53(chacha_np.draws(key, n * size)).reshape(n, size)).sum(axis=0)
    return hits / max(n, 1)


def row(name, native, ref):
    print(f"{name:<44} {native * 1e6:>12.1f} {ref * 1e6:>12.1f} {ref / native:>8.2f}")


def main():
    rng = np.random.default_rng(0)
    print(f"{'case':<44} {'native us':>12} {'reference us':>12} {'ratio':>8}")

    weights = random_fno_weights(rng)
    fno = fno_from_weights(weights)
    for n in (16, 32, 64):
        field = rng.standard_normal((n, n))
        # Different FFT libraries (FFTW and pocketfft) round differently.
        same(f"FNO predict {n}x{n}", fno.predict(field), numpy_fno(weights, field), rtol=1e-9, atol=1e-12)
        native, ref = interleaved(lambda: fno.predict(field), lambda: numpy_fno(weights, field))
        row(f"FNO predict {n}x{n} vs NumPy", native, ref)
        ratio(f"PyFnoController.predict {n}x{n} vs NumPy", ref / native, 1.5)

    for n in (64, 512, 2048):
        m, v = rng.standard_normal((n, n)), rng.standard_normal(n)
        # Sums in another order: NumPy's BLAS differs in the last bits.
        same(f"dense activations {n}x{n}", dd.korvel_dense_activations(m, v), m @ v, rtol=1e-12, atol=1e-12)
        native, ref = interleaved(lambda: dd.korvel_dense_activations(m, v), lambda: m @ v, number=20)
        row(f"dense activations {n}x{n} vs m @ v", native, ref)
        if n == 512:
            # The product reads 2 MB once and adds one product per 8 bytes:
            # the memory system sets its pace, and that of m @ v. It is judged
            # against a plain read of the same bytes, timed in turn with it.
            value, t_native, t_read = median_ratio(lambda: dd.korvel_dense_activations(m, v), plain_reads(m),
                                                   number=20)
            row(f"dense activations {n}x{n} vs a plain read", t_native, t_read)
            ratio(f"korvel_dense_activations {n}x{n} vs a plain read of the matrix", value, 0.8,
                  note="bound by memory: NumPy's fastest whole-array reduction over the same bytes, "
                       "median of interleaved rounds")
            ratio(f"korvel_dense_activations {n}x{n} vs m @ v", ref / native, note="both bound by memory")
    for p, t in ((64, 64), (512, 512)):
        mk, f = rng.uniform(0, 1, p), rng.uniform(0, 1, t)
        w_in, w_out = rng.uniform(0, 0.01, (t, p)), rng.uniform(0, 0.01, (p, t))
        same(f"marking update P={p}", dd.korvel_marking_update(mk, w_in, w_out, f),
             np.clip(mk - w_in.T @ f + w_out @ f, 0, 1), rtol=1e-12, atol=1e-15)
        row(f"marking update P={p} T={t} vs NumPy",
            *interleaved(lambda: dd.korvel_marking_update(mk, w_in, w_out, f),
                         lambda: np.clip(mk - w_in.T @ f + w_out @ f, 0, 1), number=20))

    probs = rng.uniform(0, 1, 1000)
    gen = np.random.default_rng(1)
    for n in (100, 1000):
        for anti in (False, True):
            label = f"firing sampler N=1000 n={n}{' antithetic' if anti else ''}"
            same(label, dd.korvel_sample_firing(probs, n, 7, anti), faithful_firing(probs, n, 7, anti))
            native, ref = interleaved(lambda: dd.korvel_sample_firing(probs, n, 7, anti),
                                      lambda: faithful_firing(probs, n, 7, anti))
            row(f"{label} vs NumPy ChaCha12", native, ref)
            if not anti:
                ratio(f"korvel_sample_firing n={n} vs NumPy ChaCha12", ref / native, 1.5,
                      note="the stream is fixed: NumPy's PCG64 cannot give the same result")
            pcg = best(lambda: (gen.random((n, 1000)) < probs).mean(axis=0))
            row("  (information) vs PCG64 draws, another stream", native, pcg)

    traj = np.fmod(2 * np.pi * 2e6 * 1e-7 * np.arange(2000), 2 * np.pi)
    ctl = dd.PyRmfController(dd.PyRmfConfig())
    row("RMF step_horizon 2000 steps vs Python floats", best(lambda: ctl.step_horizon(traj)),
        best(lambda: [r.step(p) for r in [PyRmf()] for p in traj], repeat=3))
    row("RMF 2000 single step() calls vs Python floats", best(lambda: [ctl.step(p) for p in traj.tolist()]),
        best(lambda: [r.step(p) for r in [PyRmf()] for p in traj], repeat=3))

    r_grid = np.linspace(0, 1, 50)
    ne, te = np.linspace(10, 1, 20), np.linspace(3, 0.1, 20)
    spi = dd.PySpiAblationSolver(n_fragments=1000, total_mass_kg=1.0, dispersion=0.05)
    state = spi_cloud(1000, 1.0, 200.0, 0.05)
    for _ in range(20):  # into the plasma
        same("SPI warm-up step", spi.step(5e-4, ne, te, r_grid), numpy_spi_step(state, 5e-4, ne, te, r_grid),
             rtol=1e-9)
    # NumPy's power, cbrt and interp round differently in the last bits.
    same("SPI step", spi.step(1e-7, ne, te, r_grid), numpy_spi_step(state, 1e-7, ne, te, r_grid), rtol=1e-9)
    same("SPI fragments left", spi.n_active(), state["active"].sum())
    native, ref = interleaved(lambda: spi.step(1e-7, ne, te, r_grid),
                              lambda: numpy_spi_step(state, 1e-7, ne, te, r_grid), number=20)
    row("SPI step 1000 fragments vs NumPy", native, ref)
    ratio("PySpiAblationSolver.step 1000 fragments vs NumPy", ref / native, 1.5)


if __name__ == "__main__":
    main()
