"""A short tour of four model families, written against the type stubs.

`make test-stubs` checks this file with `mypy --strict` and with pyright in
strict mode against the stubs installed with the module; it also runs as a
plain script.
"""

# pyright: strict

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

import davure_dizize_native as dd

if TYPE_CHECKING:
    # The dict results' types exist for type checkers only, not in the module.
    from davure_dizize_native import KuramotoRun

HERE = Path(__file__).resolve().parent


def equilibrium_probes() -> NDArray[np.float64]:
    """Solve the ITER-like equilibrium and sample its flux at the 20 magnetic probes."""
    kernel = dd.PyFusionKernel(str(HERE / "iter_like.json"))
    kernel.set_solver_method("multigrid")
    result = kernel.solve_equilibrium()
    print(result, f"axis at R = {result.axis_r:.3f} m, Z = {result.axis_z:+.3f} m")
    psi = kernel.get_psi()  # [nz, nr], Wb/rad
    r, z = kernel.get_r(), kernel.get_z()
    nr, nz = kernel.grid_shape()
    return dd.measure_magnetics(psi, nr, nz, float(r[0]), float(r[-1]), float(z[0]), float(z[-1]))


def final_order(run: KuramotoRun) -> float:
    """Order parameter R entering the last step of a Kuramoto run."""
    return float(run["R_hist"][-1])


def synchronisation(n: int = 256) -> float:
    """Order parameter R after 200 Kuramoto steps from random phases."""
    rng = np.random.default_rng(0)
    theta = rng.uniform(-np.pi, np.pi, n)
    omega = rng.normal(0.0, 0.1, n)
    return final_order(dd.py_kuramoto_run(theta, omega, n_steps=200, dt=0.05, k=2.0))


def alpha_population() -> dd.PyPopulationSummary:
    """Seed 3.5 MeV alphas on the magnetic axis and gyrate them in 5.3 T."""
    alphas = dd.py_seed_alpha_particles(64, r0=6.2, z0=0.0, energy_mev=3.5, pitch=0.3, weight=1.0e12)
    pushed = dd.py_advance_boris(alphas, (0.0, 0.0, 0.0), (0.0, 0.0, 5.3), dt=1.0e-10, steps=100)
    return dd.py_particle_population_summary(pushed, threshold_mev=1.0)


def design_margin() -> tuple[float, bool]:
    """Gain Q of an ITER-sized design point and whether it meets the limits."""
    point = dd.py_evaluate_design(r=6.2, b=5.3, i_p=15.0)
    return point["Q"], point["Constraint_OK"]


def main() -> None:
    probes = equilibrium_probes()
    print(f"probe flux {probes.min():.4f} .. {probes.max():.4f} Wb/rad")
    print(f"Kuramoto order parameter R = {synchronisation():.3f}")
    print(alpha_population())
    q, ok = design_margin()
    print(f"design Q = {q:.2f}, within limits: {ok}")


if __name__ == "__main__":
    main()
