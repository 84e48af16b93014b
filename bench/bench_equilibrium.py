"""Equilibrium solve in the default SOR mode against FreeGS and against the same Picard scheme in NumPy.

The problem: a fixed-boundary Grad-Shafranov equilibrium in the box
R = 1 .. 3 m, Z = -1 .. 1 m with psi = 0 on the edges (no coils, so the
kernel's vacuum flux and Dirichlet boundary are zero), 1 MA of plasma current
and the kernel's linear source
    j_phi = s (1 - psi_n) (0.5 R + 0.5 / (mu0 R))   inside 0 <= psi_n < 1,
with s setting the total current. The kernel runs with no under-relaxation
(relaxation_factor 1) and the optimal SOR factor of the grid,
omega = 2 / (1 + sin(pi / (n - 1))), to a mean flux change below 1e-9.

Peers, timed in the same run, interleaved, best of several:
- FreeGS 0.8.2 on the same grid: EmptyTokamak, fixedBoundary, the
  second-order operator (the kernel's five-point stencil), a profile class
  that computes the same source from FreeGS's own magnetic axis (its spline
  O-point) and boundary flux (psi on the box edge), Picard iteration to
  rtol 1e-5. Construction (which factorises the operator) and solve are both
  timed, as are the kernel's construction and solve. The two fluxes must
  agree to 3e-5 of the peak flux: the kernel converges further than that,
  and FreeGS stops within about 3e-6 of the discrete solution.
- The kernel's own scheme written in NumPy (warm start, axis, X-point by the
  smallest |grad psi| below Z_min / 2, source, one red-black SOR sweep,
  Dirichlet edges, relaxation, the same stop test), with sums taken in the
  kernel's order. With the C library's exp for the seed current it
  reproduces the kernel bit for bit (checked); the timed version uses
  NumPy's exp, differs by rounding only, and must take the same iterations.
"""
import json
import math
import os
import tempfile
import time

import numpy as np

from timing import QUICK, ratio, same

R_MIN, R_MAX, Z_MIN, Z_MAX = 1.0, 3.0, -1.0, 1.0
IP = 1.0e6
MU0 = 4e-7 * math.pi  # FreeGS's value
THRESHOLD = 1e-9
RELAX = 1.0
FREEGS_RTOL = 1e-5
AGREE = 3e-5
SIZES = (33,) if QUICK else (65, 129)


def omega_for(n):
    return 2.0 / (1.0 + math.sin(math.pi / (n - 1)))


# ---------------------------------------------------------------------------
# The kernel


def kernel_config(n):
    return {
        "reactor_name": "fixed-boundary box", "grid_resolution": [n, n],
        "dimensions": {"R_min": R_MIN, "R_max": R_MAX, "Z_min": Z_MIN, "Z_max": Z_MAX},
        "physics": {"plasma_current_target": IP, "vacuum_permeability": MU0},
        "coils": [],
        "solver": {"max_iterations": 100000, "convergence_threshold": THRESHOLD,
                   "relaxation_factor": RELAX, "sor_omega": omega_for(n)},
    }


def kernel_solve(path):
    import davure_dizize_native as dd
    k = dd.PyFusionKernel(path)
    res = k.solve_equilibrium()
    return k, res


# ---------------------------------------------------------------------------
# The same scheme in NumPy


def seq_sum(a):
    """Left-to-right sum in row-major order, the kernel's order."""
    return np.cumsum(a, axis=None)[-1]


def c_exp(x):
    """The C library's exp element by element (NumPy's own differs in the last bit)."""
    return np.frompyfunc(math.exp, 1, 1)(x).astype(float)


def grid_axis(n, lo, hi):
    return np.arange(n, dtype=float) * ((hi - lo) / (n - 1)) + lo


def numpy_picard(n, exp=np.exp):
    nr = nz = n
    omega = omega_for(n)
    r, z = grid_axis(nr, R_MIN, R_MAX), grid_axis(nz, Z_MIN, Z_MAX)
    dr, dz = r[1] - r[0], z[1] - z[0]
    rr, zz = np.meshgrid(r, z)
    vacuum = np.zeros((nz, nr))
    psi = vacuum.copy()
    d = rr - (R_MIN + R_MAX) * 0.5
    j_phi = exp(-0.5 * (zz * zz + d * d))
    total = seq_sum(j_phi) * dr * dz
    if total > 0.0:
        j_phi = j_phi * (IP / total)
    r_mu0 = rr * (-MU0)
    rhs = r_mu0 * j_phi
    h2 = dr * dr
    for _ in range(50):
        new = psi.copy()
        new[1:-1, 1:-1] = (psi[:-2, 1:-1] + psi[2:, 1:-1] + psi[1:-1, :-2] + psi[1:-1, 2:]
                           - h2 * rhs[1:-1, 1:-1]) * 0.25
        psi = new
    c_z, c_r = 1.0 / (dz * dz), 1.0 / (dr * dr)
    diag = 2.0 / (dz * dz) + 2.0 / (dr * dr)
    t = 1.0 / (2.0 * np.fmax(r, 1e-10) * dr)
    west, east, keep = c_r + t, c_r - t, 1.0 - omega
    # Each colour as two strided blocks: (first row, first column).
    blocks = []
    for colour in (((1, 1), (2, 2)), ((1, 2), (2, 1))):
        group = []
        for i0, j0 in colour:
            cs = slice(j0, nr - 1, 2)
            group.append((slice(i0, nz - 1, 2), cs, slice(i0 - 1, nz - 2, 2), slice(i0 + 1, nz, 2),
                          slice(j0 - 1, nr - 2, 2), slice(j0 + 1, nr, 2), west[cs], east[cs]))
        blocks.append(group)
    cut_rows = np.nonzero(z < 0.5 * Z_MIN)[0]
    points = float(nz * nr)
    iteration, residual = 0, 0.0
    while True:
        iteration += 1
        k = int(np.argmax(psi))
        maxval = psi.flat[k]
        g_z, g_r = np.gradient(psi[: cut_rows[-1] + 2], dz, dr)
        m = int(np.argmin(np.sqrt(g_z[cut_rows] ** 2 + g_r[cut_rows] ** 2)))
        psi_x = psi[cut_rows[m // nr], m % nr]
        psi_axis = 1e-6 if abs(maxval) < 1e-6 else maxval
        psi_boundary = 0.1 * psi_axis if abs(psi_axis - psi_x) < 0.1 else psi_x
        psi_n = (psi - psi_axis) / (psi_boundary - psi_axis)
        rest = 1.0 - psi_n
        src = np.where((psi_n >= 0.0) & (psi_n < 1.0), 0.5 * (rest * rr) + 0.5 * (rest / (rr * MU0)), 0.0)
        current = seq_sum(src) * dr * dz
        j_phi = src * (IP / current) if abs(current) > 1e-9 else np.zeros_like(src)
        rhs = r_mu0 * j_phi
        trial = psi.copy()
        for group in blocks:
            for rs, cs, up, down, left, right, w, e in group:
                trial[rs, cs] = keep * trial[rs, cs] + omega * (
                    w * trial[rs, left] + e * trial[rs, right] + c_z * trial[up, cs] + c_z * trial[down, cs]
                    - rhs[rs, cs]) / diag
        trial[0, :], trial[-1, :] = vacuum[0, :], vacuum[-1, :]
        trial[:, 0], trial[:, -1] = vacuum[:, 0], vacuum[:, -1]
        residual = seq_sum(np.abs(trial - psi)) / points
        psi = RELAX * trial + (1.0 - RELAX) * psi
        if residual < THRESHOLD:
            return psi, j_phi, iteration, residual


# ---------------------------------------------------------------------------
# FreeGS


def freegs_patch():
    """FreeGS 0.8.2 stores f(R, Z, dx=2), a (1, 1) array, into a matrix
    element, which NumPy 2 refuses; its spline returns a float for scalar
    arguments here (also indexable as [0][0], as FreeGS does elsewhere)."""
    from freegs import critical
    from scipy import interpolate

    class Scalar(float):
        def __getitem__(self, _):
            return self

    class Spline(interpolate.RectBivariateSpline):
        def __call__(self, x, y, *args, **kw):
            out = super().__call__(x, y, *args, **kw)
            if np.ndim(x) == 0 and np.ndim(y) == 0 and np.size(out) == 1:
                return Scalar(np.asarray(out).reshape(()))
            return out

    class Interpolate:
        RectBivariateSpline = Spline

    critical.interpolate = Interpolate


def freegs_profile():
    import freegs

    class KernelSource(freegs.jtor.Profile):
        """The kernel's source from FreeGS's axis and boundary flux."""

        def Jtor(self, R, Z, psi, psi_bndry=None):
            opt, _ = freegs.critical.find_critical(R, Z, psi)
            if not opt:
                raise ValueError("No O-points found!")
            self.psi_axis = opt[0][2]
            self.psi_bndry = psi[0, 0] if psi_bndry is None else psi_bndry
            psi_n = (psi - self.psi_axis) / (self.psi_bndry - self.psi_axis)
            rest = 1.0 - psi_n
            j = np.where((psi_n >= 0.0) & (psi_n < 1.0), 0.5 * rest * R + 0.5 * rest / (R * MU0), 0.0)
            return j * (IP / (j.sum() * (R[1, 0] - R[0, 0]) * (Z[0, 1] - Z[0, 0])))

        def pprime(self, psinorm):
            return 0.0

        def ffprime(self, psinorm):
            return 0.0

        def fvac(self):
            return 1.0

    return KernelSource()


def freegs_solve(n):
    import freegs
    eq = freegs.Equilibrium(freegs.machine.EmptyTokamak(), R_MIN, R_MAX, Z_MIN, Z_MAX, n, n,
                            boundary=freegs.boundary.fixedBoundary, order=2)
    _, rel = freegs.solve(eq, freegs_profile(), rtol=FREEGS_RTOL, atol=1e-12, maxits=100, convergenceInfo=True)
    return eq.psi().T.copy(), len(rel)  # FreeGS arrays are [R, Z]


# ---------------------------------------------------------------------------


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    import warnings
    warnings.filterwarnings("ignore")  # FreeGS's boundary-flux change divides by a zero boundary flux
    freegs_patch()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in SIZES:
            path = os.path.join(tmp, f"box{n}.json")
            with open(path, "w") as f:
                json.dump(kernel_config(n), f)

            # Same answers first.
            k, res = kernel_solve(path)
            psi_k, j_k = k.get_psi(), k.get_j_phi()
            assert res.converged, res
            psi_e, j_e, its_e, resid_e = numpy_picard(n, exp=c_exp)
            same(f"NumPy Picard psi {n}", psi_k, psi_e)
            same(f"NumPy Picard j_phi {n}", j_k, j_e)
            assert its_e == res.iterations and resid_e == res.residual, (its_e, res.iterations)
            psi_n, _, its_n, _ = numpy_picard(n)
            assert its_n == res.iterations, (its_n, res.iterations)
            same(f"NumPy Picard (NumPy exp) psi {n}", psi_k, psi_n, atol=1e-12 * np.abs(psi_k).max())
            psi_f, its_f = freegs_solve(n)
            same(f"FreeGS psi {n}", psi_k, psi_f, atol=AGREE * np.abs(psi_k).max())

            # Interleaved timing, best of each.
            t_k = t_n = t_f = math.inf
            for rep in range(5):
                t_k = min(t_k, min(timed(lambda: kernel_solve(path))[0] for _ in range(3)))
                t_n = min(t_n, timed(lambda: numpy_picard(n))[0])
                if rep < 3:
                    t_f = min(t_f, timed(lambda: freegs_solve(n))[0])
            rows.append((n, res.iterations, its_f, t_k, t_n, t_f))

    print(__doc__.splitlines()[0])
    print(f"{'grid':>9} {'iters':>6} {'kernel ms':>10} {'us/iter':>8} {'NumPy ms':>9} {'NumPy/k':>8} "
          f"{'FreeGS its':>10} {'FreeGS ms':>10} {'FreeGS/k':>9}")
    for n, its, its_f, t_k, t_n, t_f in rows:
        print(f"{n:>4}x{n:<4} {its:>6} {t_k * 1e3:>10.2f} {t_k / its * 1e6:>8.1f} {t_n * 1e3:>9.1f} "
              f"{t_n / t_k:>8.2f} {its_f:>10} {t_f * 1e3:>10.1f} {t_f / t_k:>9.2f}")
    for n, its, its_f, t_k, t_n, t_f in rows:
        ratio(f"equilibrium SOR vs FreeGS {n}x{n}", t_f / t_k, 10.0,
              note=f"{its} kernel iterations, {its_f} FreeGS Picard steps")
        ratio(f"equilibrium SOR vs NumPy Picard {n}x{n}", t_n / t_k, 5.0, note=f"same {its} iterations")


if __name__ == "__main__":
    main()
