"""Transport, reconstruction and diagnostics: native calls against NumPy
implementations of the same computations, measured in the same run.

Prints the time per call of each side and the NumPy/native ratio (> 1 means
the native call is faster).
"""

import math
import os
import time

# The native side runs on one thread; give NumPy's BLAS the same.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

import davure_dizize_native as dd  # noqa: E402
from timing import ratio, same  # noqa: E402


def best_of(fn, repeat=5, min_time=0.2):
    """Best time per call over `repeat` rounds of enough calls to fill min_time."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 5 or n >= 1 << 20:
            break
        n *= 4
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def interleaved(native, peer, rounds=5):
    """best_of each, the two measured turn about."""
    a = b = math.inf
    for _ in range(rounds):
        a = min(a, best_of(native, repeat=1))
        b = min(b, best_of(peer, repeat=1))
    return a, b


# ------------------------------------------------------------ transport step

def numpy_transport_step(t, chi_out, rho, n_e, p_aux, dt):
    """The same step vectorised (diffusivity, explicit source step, implicit solve)."""
    n = len(rho)
    dr = 1.0 / (n - 1)
    g = np.empty(n)
    g[0] = (t[1] - t[0]) / dr
    g[-1] = (t[-1] - t[-2]) / dr
    g[1:-1] = (t[2:] - t[:-2]) / (2 * dr)
    chi = np.maximum(-2 - g, 0) * 5 + 0.5
    if p_aux > 30:
        m = np.clip(1 - 0.92 * np.clip((rho - 0.97) / 0.03, 0, 1), 0.08, 1)
        chi = np.where(rho >= 0.97, chi * m, chi)
    chi_out[:] = chi
    h = 0.5 * dr
    r = rho[1:-1]
    ce = (chi[1:-1] + chi[2:]) * 0.5
    cw = (chi[1:-1] + chi[:-2]) * 0.5
    div = ((r + h) * ce * (t[2:] - t[1:-1]) / dr - (r - h) * cw * (t[1:-1] - t[:-2]) / dr) / (dr * r)
    te = t.copy()
    te[1:-1] = np.clip(t[1:-1] + (div + np.exp(r * r / -0.1) * p_aux) * dt, 0.1, 100)
    d = rho[1] - rho[0]
    hh = 0.5 * d
    ce = (chi[1:-1] + chi[2:]) * 0.5 * (hh + r) / (d * r * d)
    cw = (chi[1:-1] + chi[:-2]) * 0.5 * np.maximum(r - hh, 1e-6) / (d * r * d)
    lower = np.zeros(n)
    diag = np.ones(n)
    upper = np.zeros(n)
    diag[1:-1] = (ce + cw) * (0.5 * dt) + 1
    upper[1:-1] = -0.5 * dt * ce
    lower[1:-1] = -0.5 * dt * cw
    rhs = np.full(n, 0.1)
    rhs[1:-1] = te[1:-1]
    # Thomas algorithm (sequential by nature).
    cp = np.empty(n)
    dp = np.empty(n)
    cp[0] = upper[0] / diag[0]
    dp[0] = rhs[0] / diag[0]
    for j in range(1, n):
        m = diag[j] - cp[j - 1] * lower[j]
        cp[j] = upper[j] / m
        dp[j] = (rhs[j] - lower[j] * dp[j - 1]) / m
    x = np.empty(n)
    x[-1] = dp[-1]
    for i in range(n - 2, -1, -1):
        x[i] = dp[i] - cp[i] * x[i + 1]
    t[1:-1] = np.clip(x[1:-1], 0.1, 100)
    t[-1] = 0.1


def bench_transport():
    solver = dd.PyTransportSolver()
    rho = np.arange(50) * (1.0 / 49)
    t = 10 * np.maximum(1 - rho * rho, 0) + 0.1
    n_e = t + 0.4
    chi = np.full(50, 0.5)
    native = best_of(lambda: solver.transport_step(40.0, 0.01))
    ref = best_of(lambda: numpy_transport_step(t, chi, rho, n_e, 40.0, 0.01))
    return "transport_step (50 points)", native, ref


# ------------------------------------------------------------ neoclassical

def numpy_chang_hinton(rho, t, ne, q):
    eps = rho * 2.0 / 6.2
    e = 1.602176634e-16 * t
    m_i = 2.0 * 1.67262192369e-27
    v_th = np.sqrt(2 * e / m_i)
    n_m = ne * 1e19
    ln_l = np.clip(17.7 + np.log(np.maximum(t, 0.01) / 10) - 0.5 * np.log(n_m / 1e20), 10, 25)
    rho_i = v_th * m_i / (1.602176634e-19 * 5.3)
    nu = n_m * 1.5 * 1.5 * 6.589334809095623e-76 * ln_l / (np.sqrt(m_i) * 5.238458586336457e-21 * e ** 1.5)
    nu_star = 6.2 * q * nu / (v_th * eps ** 1.5)
    chi = (1 + 1.54 * eps) * 0.66 * q * q * rho_i * rho_i * nu / ((1 + 0.74 * nu_star ** (2 / 3)) * eps ** 1.5)
    ok = (rho > 0) & (rho <= 1) & (t > 0) & (ne > 0) & (q > 0) & (eps > 1e-6) & np.isfinite(chi) & (chi > 0)
    return np.where(ok, np.maximum(chi, 0.01), 0.01)


def bench_chang_hinton(n=2000):
    solver = dd.PyTransportSolver()
    rho = np.linspace(0.01, 1, n)
    t = 10 * (1 - rho ** 2) + 0.2
    ne = 8 * (1 - rho ** 2) + 0.5
    q = 1 + 2 * rho ** 2
    with np.errstate(all="ignore"):
        # NumPy's own power and log differ from the C library's in the last bits.
        same("chang_hinton_chi_profile", solver.chang_hinton_chi_profile(rho, t, ne, q),
             numpy_chang_hinton(rho, t, ne, q), rtol=1e-13)
        native, ref = interleaved(lambda: solver.chang_hinton_chi_profile(rho, t, ne, q),
                                  lambda: numpy_chang_hinton(rho, t, ne, q))
    return f"chang_hinton_chi_profile ({n} points)", native, ref


# ------------------------------------------------------------ neural surrogate

def bench_neural(n=1000):
    rng = np.random.default_rng(0)
    shapes = {"w1": (10, 64), "b1": (64,), "w2": (64, 32), "b2": (32,), "w3": (32, 3), "b3": (3,),
              "input_mean": (10,), "input_std": (10,), "output_scale": (3,)}
    w = {k: rng.normal(0, 0.3, s) for k, s in shapes.items()}
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "w.npz")
        np.savez(path, **w)
        model = dd.PyNeuralTransport.from_npz(path)
    x = rng.normal(0, 1, (n, 10))

    def numpy_forward():
        z = (x - w["input_mean"]) / np.maximum(np.abs(w["input_std"]), 1e-8)
        h1 = np.maximum(z @ w["w1"] + w["b1"], 0)
        h2 = np.maximum(h1 @ w["w2"] + w["b2"], 0)
        y = h2 @ w["w3"] + w["b3"]
        return np.where(y > 20, y, np.where(y < -20, np.exp(y), np.log(np.exp(y) + 1))) * w["output_scale"]

    # BLAS sums in another order (with fused multiply-adds).
    same("predict_profile", model.predict_profile(x), numpy_forward(), rtol=1e-12, atol=1e-15)
    native, ref = interleaved(lambda: model.predict_profile(x), numpy_forward)
    row = list(x[0])
    native1 = best_of(lambda: model.predict(row))
    ref1 = best_of(lambda: numpy_forward_one(w, row))
    return [(f"predict_profile ({n} rows)", native, ref), ("predict (one row)", native1, ref1)]


def numpy_forward_one(w, row):
    z = (np.asarray(row) - w["input_mean"]) / np.maximum(np.abs(w["input_std"]), 1e-8)
    h1 = np.maximum(z @ w["w1"] + w["b1"], 0)
    h2 = np.maximum(h1 @ w["w2"] + w["b2"], 0)
    y = h2 @ w["w3"] + w["b3"]
    return np.log(np.exp(y) + 1) * w["output_scale"]


# ------------------------------------------------------------ tomography

def bench_tomography(res=12, chords=60):
    rng = np.random.default_rng(1)
    ch = [((float(a), float(b)), (float(c), float(d))) for a, b, c, d in rng.uniform(0, 1, (chords, 4))]
    tomo = dd.PyTomography(ch, (0.0, 1.0), (0.0, 1.0), res, 0.05)
    sig = list(rng.uniform(0, 1, chords))
    g = np.zeros((chords, res * res))
    step_ = 1.0 / (res - 1)
    for c, ((r0, z0), (r1, z1)) in enumerate(ch):
        w = math.hypot(r1 - r0, z1 - z0) / 100
        t = np.arange(100) / 99
        i = np.floor(((r1 - r0) * t + r0) / step_).astype(int)
        j = np.floor((t * (z1 - z0) + z0) / step_).astype(int)
        ok = (i >= 0) & (i < res) & (j >= 0) & (j < res)
        np.add.at(g[c], i[ok] + res * j[ok], w)
    s = np.array(sig)

    def numpy_reconstruct():
        n = g.T @ g
        b = g.T @ s
        step = 1 / ((g ** 2).sum() + 0.05 + 1e-10)
        x = np.zeros(res * res)
        xp = x
        for k in range(1000):
            y = x + (k / (k + 3)) * (x - xp)
            xp = x
            x = np.maximum(y - step * (n @ y + 0.05 * y - b), 0)
        return x

    native = best_of(lambda: tomo.reconstruct(sig), repeat=3)
    ref = best_of(numpy_reconstruct, repeat=3)
    return f"tomography reconstruct (res {res}, {chords} chords)", native, ref


# ------------------------------------------------------------ magnetics

def bench_magnetics():
    psi = np.random.default_rng(2).normal(size=(129, 129))
    th = np.arange(20) * (2 * math.pi) / 19
    pr, pz = 3.5 * np.cos(th) + 6.0, 6.3 * np.sin(th)

    def numpy_probes():
        dr, dz = 8.0 / 128, 14.0 / 128
        fr, fz = (pr - 2.0) / dr, (pz + 7.0) / dz
        a, b = fr.astype(int), fz.astype(int)
        tr, tz = fr - a, fz - b
        return ((1 - tr) * (1 - tz) * psi[b, a] + tr * (1 - tz) * psi[b, a + 1]
                + (1 - tr) * tz * psi[b + 1, a] + tr * tz * psi[b + 1, a + 1])

    native = best_of(lambda: dd.measure_magnetics(psi, 129, 129, 2.0, 10.0, -7.0, 7.0))
    ref = best_of(numpy_probes)
    return "measure_magnetics (129 x 129)", native, ref


# ------------------------------------------------------------ inverse solver

def bench_inverse():
    probes = list(np.linspace(0, 1, 40))

    def prof(psi, h, top, w, a):
        return 0.5 * h * (1 + np.tanh((top - psi) / w)) + a * np.maximum(1 - (psi / top) ** 2, 0)

    meas = list(prof(np.array(probes), 1.1, 0.88, 0.06, 0.25) + prof(np.array(probes), 0.9, 0.92, 0.07, 0.15))
    solver = dd.PyInverseSolver()
    native = best_of(lambda: solver.reconstruct(probes, meas), repeat=3)
    ref = best_of(lambda: numpy_lm(probes, meas), repeat=3)
    return "inverse reconstruct (40 probes)", native, ref


def numpy_lm(probes, meas):
    """Same damped Gauss-Newton loop with NumPy's pseudo-inverse."""
    psi = np.asarray(probes)
    m = np.asarray(meas)
    theta = np.array([1.0, 0.9, 0.08, 0.2] * 2)

    def f(th):
        out = np.zeros_like(psi)
        for h, top, w, a in (th[:4], th[4:]):
            out += 0.5 * h * (1 + np.tanh((top - psi) / abs(w))) + a * np.maximum(1 - (psi / abs(top)) ** 2, 0)
        return out

    def jac(th):
        cols = []
        for h, top, w, a in (th[:4], th[4:]):
            u = (top - psi) / w
            t = np.tanh(u)
            s = 1 - t * t
            c = np.where(top > np.abs(psi), 2 * psi * psi / top ** 3, 0)
            cols += [0.5 * (1 + t), a * c + s * 0.5 * h / w, u * s * -0.5 * h / w, np.maximum(1 - (psi / top) ** 2, 0)]
        return np.stack(cols, axis=1)

    step = 0.6
    for _ in range(40):
        r = f(theta) - m
        rms = math.sqrt(np.mean(r * r))
        if rms < 1e-6:
            break
        a = np.vstack([jac(theta), 0.01 * np.eye(8)])
        delta = np.clip(-(np.linalg.pinv(a) @ np.concatenate([r, np.zeros(8)])), -0.5, 0.5)
        for _ in range(8):
            cand = theta + step * delta
            if cand[1] > 0 and cand[2] > 0 and cand[5] > 0 and cand[6] > 0:
                rt = f(cand) - m
                if math.sqrt(np.mean(rt * rt)) <= rms:
                    theta = cand
                    step = min(1.2 * step, 1.0)
                    break
            step *= 0.5
        else:
            break
    return theta


def main():
    rows = [bench_transport(), bench_chang_hinton(), *bench_neural(), bench_magnetics(), bench_inverse(),
            bench_tomography()]
    print(f"{'benchmark':44s} {'native':>12s} {'numpy':>12s} {'numpy/native':>13s}")
    for name, native, ref in rows:
        print(f"{name:44s} {native * 1e6:10.1f}us {ref * 1e6:10.1f}us {ref / native:12.2f}x")
    tracked = {"chang_hinton_chi_profile (2000 points)": "chang_hinton_chi_profile 2000 points vs NumPy",
               "predict_profile (1000 rows)": "PyNeuralTransport.predict_profile 1000 rows vs NumPy"}
    for name, native, ref in rows:
        if name in tracked:
            ratio(tracked[name], ref / native, 1.5)


if __name__ == "__main__":
    main()
