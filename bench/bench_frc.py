"""FRC equilibria: native solve against the same profiles and diagnostics in NumPy.

The NumPy side is the reference the tests trust (tests/frc_reference.py, NumPy only):
tanh field, ln cosh flux, pressure balance, np.gradient(edge_order=2)
residuals, np.interp and trapezoid integrals, all 77 result entries.
Prints milliseconds per call of each side and the NumPy/native time ratio.
"""

import pathlib
import sys
import time

import numpy as np

import davure_dizize_native as dd
from timing import QUICK

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from frc_reference import numpy_frc  # noqa: E402

ARGS = dict(n0=1.0e19, t_i_ev=200.0, t_e_ev=100.0, theta_dot=2.0e5, r_s=0.5, b_ext=0.8, delta=0.02)
SIZES = (1_000, 100_000) if QUICK else (1_000, 100_000, 1_000_000)
BUDGET_S = 0.1 if QUICK else 3.0  # timing budget of each side at each size


def best_time(fn, budget_s):
    """Best of repeated calls, at least 3, until the time budget is spent."""
    best = float("inf")
    spent, runs = 0.0, 0
    while runs < 3 or spent < budget_s:
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        runs += 1
        if runs >= 200:
            break
    return best


def main():
    print(f"{'points':>10} {'native ms':>11} {'numpy ms':>11} {'numpy/native':>13}")
    slower = []
    for n in SIZES:
        rho = np.linspace(0.0, 1.2, n)
        native = lambda: dd.py_solve_frc_equilibrium(rho, **ARGS)  # noqa: E731
        ref = lambda: numpy_frc(rho, **ARGS)  # noqa: E731
        # Warm both sides once (allocator, page faults, lazy imports).
        native()
        ref()
        t_native = best_time(native, BUDGET_S)
        t_numpy = best_time(ref, BUDGET_S)
        ratio = t_numpy / t_native
        print(f"{n:>10} {t_native * 1e3:>11.3f} {t_numpy * 1e3:>11.3f} {ratio:>12.1f}x")
        if ratio <= 1.0:
            slower.append(n)
    if slower:
        print(f"native slower than NumPy at {slower} points")


if __name__ == "__main__":
    main()
