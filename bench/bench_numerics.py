"""Numerics: multigrid_vcycle against a direct sparse solve, and the 2-D FFTs against NumPy.

Multigrid: a Solov'ev flux on n x n grids, solved to tolerance 1e-8, next to
scipy.sparse.linalg.spsolve of the same five-point toroidal operator (assembly
not timed). The time per cycle divided by the point count should stay flat.

FFT: runs the Google Benchmark binary bench_math_fft (build/cpp/bench_math_fft
or --fft-bench PATH) and times numpy.fft.fft2 / ifft2 at the same sizes.
"""

import argparse
import json
import pathlib
import subprocess
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

from davure_dizize_native import multigrid_vcycle
from timing import CPP_BUILD, QUICK, benchmark_ns, ratio, same

R_MIN, R_MAX, Z_MIN, Z_MAX = 0.8, 2.4, -1.2, 1.2
TOL = 1e-8


def problem(n):
    r = np.linspace(R_MIN, R_MAX, n)
    z = np.linspace(Z_MIN, Z_MAX, n)
    rr, zz = np.meshgrid(r, z)
    a, b = -1.3, 0.7
    exact = a * rr**4 / 8 + b * zz**2 / 2 + 0.05 * (rr**4 - 4 * rr**2 * zz**2)
    source = a * rr**2 + b
    psi_bc = exact.copy()
    psi_bc[1:-1, 1:-1] = 0.0
    return r, z, source, psi_bc


def sparse_system(r, z, source, psi_bc):
    """Interior unknowns of the five-point operator, Dirichlet values moved to the right."""
    nz, nr = source.shape
    dr, dz = r[1] - r[0], z[1] - z[0]
    ni, nj = nz - 2, nr - 2
    idx = np.arange(ni * nj).reshape(ni, nj)
    rc = np.broadcast_to(r[1:-1], (ni, nj))
    west = 1 / dr**2 + 1 / (2 * rc * dr)
    east = 1 / dr**2 - 1 / (2 * rc * dr)
    diag = np.full((ni, nj), -(2 / dr**2 + 2 / dz**2))
    rows, cols, vals = [idx.ravel()], [idx.ravel()], [diag.ravel()]
    rhs = source[1:-1, 1:-1].copy()
    rhs[:, 0] -= west[:, 0] * psi_bc[1:-1, 0]
    rhs[:, -1] -= east[:, -1] * psi_bc[1:-1, -1]
    rhs[0, :] -= psi_bc[0, 1:-1] / dz**2
    rhs[-1, :] -= psi_bc[-1, 1:-1] / dz**2
    for coeff, di, dj in ((west, 0, -1), (east, 0, 1), (np.full((ni, nj), 1 / dz**2), -1, 0),
                          (np.full((ni, nj), 1 / dz**2), 1, 0)):
        ii, jj = np.meshgrid(np.arange(ni), np.arange(nj), indexing="ij")
        ok = (ii + di >= 0) & (ii + di < ni) & (jj + dj >= 0) & (jj + dj < nj)
        rows.append(idx[ok])
        cols.append(idx[(ii + di)[ok], (jj + dj)[ok]])
        vals.append(coeff[ok])
    m = sp.csc_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(ni * nj,) * 2)
    return m, rhs.ravel()


def best_time(fn, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def bench_multigrid():
    print(f"multigrid_vcycle to tol {TOL:g} vs spsolve (SuperLU) of the same operator")
    print(f"{'grid':>9} {'cycles':>6} {'t/cycle ms':>10} {'ns/pt/cycle':>11} {'ns/unknown':>10} {'mg total s':>10} "
          f"{'spsolve s':>9} {'spsolve/mg':>10} {'max |diff|':>10}")
    tracked = []
    for n in (65, 257) if QUICK else (65, 129, 257, 513):
        r, z, source, psi_bc = problem(n)
        m, rhs = sparse_system(r, z, source, psi_bc)
        # Interleaved, best of each: the machine is shared.
        t_mg = t_sp = float("inf")
        for _ in range(3 if n <= 129 else 2):
            t, (psi, residual, cycles, converged) = best_time(
                lambda: multigrid_vcycle(source, psi_bc, R_MIN, R_MAX, Z_MIN, Z_MAX, n, n, TOL, 500),
                5 if n <= 129 else 3)
            t_mg = min(t_mg, t)
            t, x = best_time(lambda: spla.spsolve(m, rhs), 1)
            t_sp = min(t_sp, t)
        assert converged, (n, residual)
        # Both solve the same discrete system; the V-cycles stop at residual 1e-8.
        same(f"multigrid vs spsolve {n}", psi[1:-1, 1:-1], x.reshape(n - 2, n - 2), atol=1e-9)
        diff = np.max(np.abs(x.reshape(n - 2, n - 2) - psi[1:-1, 1:-1]))
        per_cycle = t_mg / cycles
        per_unknown = t_mg / (n * n) * 1e9
        print(f"{n:>4}x{n:<4} {cycles:>6} {per_cycle * 1e3:>10.3f} {per_cycle / (n * n) * 1e9:>11.2f} "
              f"{per_unknown:>10.1f} {t_mg:>10.4f} {t_sp:>9.4f} {t_sp / t_mg:>10.2f} {diff:>10.1e}")
        if n >= 257:
            tracked.append((n, cycles, per_unknown, t_sp / t_mg))
    for n, cycles, per_unknown, vs_sp in tracked:
        ratio(f"multigrid_vcycle ns per unknown {n}x{n}", per_unknown, 60.0, higher_is_better=False,
              note=f"{cycles} V-cycles to {TOL:g}")
        ratio(f"multigrid_vcycle vs spsolve {n}x{n}", vs_sp)


def native_fft_times(path):
    out = subprocess.run([str(path), "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         capture_output=True, text=True, check=True)
    times = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        times[b["name"]] = benchmark_ns(b) * 1e-9
    return times


def bench_fft(path):
    if path is None or not path.exists():
        print(f"\nFFT: benchmark binary not found ({path}); build target bench_math_fft or pass --fft-bench")
        return
    native = native_fft_times(path)
    rng = np.random.default_rng(0)
    print("\n2-D FFT: native (FFTW, cached estimate plans) vs numpy.fft")
    print(f"{'transform':>22} {'size':>7} {'native us':>10} {'numpy us':>10} {'numpy/native':>12}")
    for n in (64, 256):
        x = rng.standard_normal((n, n))
        f = np.fft.fft2(x)
        reps = 200 if n == 64 else 20
        cases = (("BM_Fft2Forward", "fft2_forward", lambda: np.fft.fft2(x)),
                 ("BM_Fft2InverseReal", "fft2_inverse_real", lambda: np.fft.ifft2(f).real.copy()),
                 ("BM_Fft2InverseComplex", "fft2_inverse_complex", lambda: np.fft.ifft2(f)))
        for key, label, fn in cases:
            t_np = best_time(lambda: [fn() for _ in range(reps)], 3)[0] / reps
            t_nat = native[f"{key}/{n}"]
            print(f"{label:>22} {n:>3}x{n:<3} {t_nat * 1e6:>10.1f} {t_np * 1e6:>10.1f} {t_np / t_nat:>12.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fft-bench", type=pathlib.Path, default=CPP_BUILD / "bench_math_fft")
    args = parser.parse_args()
    bench_multigrid()
    bench_fft(args.fft_bench)


if __name__ == "__main__":
    main()
