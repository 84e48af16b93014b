"""Reactor systems: native design scan and blanket solve against vectorised NumPy.

Prints calls per second of each side and the native/NumPy speed ratio.
"""

import math

import numpy as np

import davure_dizize_native as dd
from timing import QUICK, rate

SCAN = 10_000 if QUICK else 100_000  # design points per scan

KEYS = [
    "R", "B", "Ip", "Model_Regime", "P_fus", "Q", "Wall_Load", "Div_Load_Baseline", "Shadow_Fraction",
    "Div_Load_Optimized", "Div_Load", "B_peak_HTS_T", "Zeff_Est", "Constraint_OK", "beta_N_eff", "Cost",
]


def numpy_design_scan(n, rng):
    """Same scan, vectorised: draw 10 n candidates, keep the first n that pass."""
    m = 10 * n
    R = rng.uniform(2.0, 9.0, m)
    B = rng.uniform(4.0, 12.0, m)
    Ip = rng.uniform(5.0, 25.0, m)
    a = R / 3.0
    q = (a * 5 * a * B) / (R * Ip)
    keep = np.flatnonzero(q + q >= 3)[:n]
    R, B, Ip, a = R[keep], B[keep], Ip[keep], a[keep]
    beta = Ip / (a * B) * 2.97472 / 100
    p = B * B * beta / 2.5132741228718346e-06
    p_fus = 19.739208802178716 * R * a * a * 2.5e-11 * p * p
    p_heat = 0.2 * p_fus + 50
    d = 0.6 * B + 12
    dlb = p_heat / (6.283185307179586 * R * (B ** -1.19 * 0.63) * 0.001) / d * 1e-4
    x = np.maximum(0.22 * B, 0.4)
    s = (-0.00024135033178771873 * R + 0.05697139161198549 + x * -0.0023352533875437044
         + p_heat * -6.16945482916233e-05 - 0.004912129963549095 + 0.16155273731656014
         + 0.020567627621944414 - 0.00022673685861264743 + x * 10.0 * 0.00036217007855476576
         + p_heat / 10.0 * 0.0011767645885520982 - 0.0003130454297512388 + 0.07682260696697751
         + np.tanh((p_heat - 70) * 0.02) * -0.18099692837559578)
    sf = np.clip(np.tanh((x - 1.3) * 0.65) * 0.2296279168453285 + s, 0.0, 0.85)
    dlo = np.maximum((1.0 - 0.58 * sf) * dlb, 1e-6)
    bpk = 1.72 * B + 0.6
    zeff = np.clip(dlo * 0.0035 + 0.18 + np.maximum(1.6 - R, 0) * 0.015, 0.15, 0.8)
    ok = (dlo <= 45.0) & (zeff <= 0.4) & (21.0 >= bpk)
    cols = [R, B, Ip, None, p_fus, p_fus / 50, 0.8 * p_fus / (39.47841760435743 * R * a), dlb, sf, dlo, dlo,
            bpk, zeff, ok, np.full_like(R, 2.97472), R * R * R * B]
    lists = [c.tolist() if c is not None else None for c in cols]
    out = []
    for i in range(len(R)):
        row = {}
        for k, col in zip(KEYS, lists):
            row[k] = "physics_scaling_surrogate" if col is None else col[i]
        out.append(row)
    return out


_COS_POL = np.cos((np.arange(72) + 0.5) * 2 * np.pi / 72)
_COS_TOR = np.cos((np.arange(48) + 0.5) * 2 * np.pi / 48)


def _flux(thickness_cm, e, phi0):
    dx = thickness_cm / 99.0
    s = 0.02 + e * 0.15
    a = 1.0 / ((s + 0.28) * 3.0) / (dx * dx)
    mat = np.diag(np.full(98, 2 * a + (s - 0.064))) - a * np.eye(98, k=1) - a * np.eye(98, k=-1)
    rhs = np.zeros(98)
    rhs[0] = a * phi0
    return np.concatenate(([phi0], np.linalg.solve(mat, rhs), [0.0]))


def numpy_blanket(thickness_cm, enrichment, phi0):
    e = min(1.0, max(0.0, enrichment))
    own = _flux(thickness_cm, e, phi0)
    ref = _flux(80.0, 0.9, max(phi0, 1.0))
    depth = max(thickness_cm * 0.01, 1e-9)
    dr = depth / 24
    r = (np.arange(24) + 0.5) * dr
    t = np.minimum(1.0, r / depth) * 99
    k = np.floor(t).astype(int)
    u = t - k
    f = u * ref[np.minimum(99, k + 1)] + (1 - u) * ref[k]
    rho = r + 2.0
    vb = rho * 1.7 * dr * (2 * np.pi / 72) * (2 * np.pi / 48)
    w = np.maximum(_COS_POL ** 2 * 0.4 + 0.6, 0.2)[None, :] * f[:, None]
    vol = np.maximum(rho[:, None] * _COS_POL[None, :] + 6.2, 0.1) * vb[:, None]
    h = float(((w * vol).sum(axis=(0, 1))) * (_COS_TOR * 0.05 + 1.0).sum() * e * 0.15 * 1e6)
    h = h if h > 0 else 0.0
    t_ratio = min(2.0, max(0.5, (1 - math.exp(e * thickness_cm / -80)) * 1.5 + 0.5))
    a_ratio = min(1.0, max(1e-12, float(np.mean(np.abs(own))) / phi0))
    return t_ratio, 2.82e-12 * h, a_ratio, h


def main():
    rng = np.random.default_rng(0)
    rows = []
    native = rate(lambda: dd.py_run_design_scan(SCAN), 3.0)
    ref = rate(lambda: numpy_design_scan(SCAN, rng), 3.0)
    rows.append((f"py_run_design_scan({SCAN})", native, ref))

    blanket = dd.PyBreedingBlanket(80.0, 0.6)
    native = rate(lambda: blanket.solve_transport(1e14))
    ref = rate(lambda: numpy_blanket(80.0, 0.6, 1e14))
    rows.append(("PyBreedingBlanket.solve_transport", native, ref))

    got, want = blanket.solve_transport(1e14), numpy_blanket(80.0, 0.6, 1e14)
    assert all(math.isclose(g, w, rel_tol=1e-9) for g, w in zip(got, want)), (got, want)

    print(f"{'case':<36}{'native /s':>14}{'numpy /s':>14}{'ratio':>10}")
    for name, n, r in rows:
        print(f"{name:<36}{n:>14.1f}{r:>14.1f}{n / r:>10.2f}")


if __name__ == "__main__":
    main()
