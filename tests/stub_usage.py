"""What the type stubs promise a caller; checked by `make test-stubs` under
`mypy --strict` and pyright in strict mode.

Each assert_type pins a result type. Each "type: ignore[code]" marks a call the
stubs must reject; both checkers report an ignore that no error needs (mypy
through --strict, pyright through the setting below), so a stub that grew too
permissive, or was not found, fails the check. mypy also holds the error to the
code in brackets; pyright takes any error on the line. Never executed.
"""

# pyright: strict
# pyright: reportUnnecessaryTypeIgnoreComment=error

from typing import assert_type

import numpy as np
from numpy.typing import NDArray

import davure_dizize_native as dd

F64 = NDArray[np.float64]


def results(kernel: dd.PyFusionKernel, theta: F64, gk: dd.PyNonlinearGKSolver, f: NDArray[np.complex128]) -> None:
    assert_type(kernel.get_psi(), F64)
    assert_type(kernel.grid_shape(), tuple[int, int])
    assert_type(kernel.solve_equilibrium().iterations, int)
    assert_type(dd.multigrid_vcycle(theta, theta, 1.0, 2.0, -1.0, 1.0, 8, 8), tuple[F64, float, int, bool])
    assert_type(dd.py_kuramoto_step(theta, theta, 0.01, 1.0), dd.KuramotoStep)
    assert_type(dd.py_kuramoto_run(theta, theta, 10, 0.01, 1.0)["R_hist"], F64)
    assert_type(dd.py_solve_frc_equilibrium(theta, 1e20, 500.0, 500.0, 0.0, 0.5, 0.5)["separatrix_index"], int)
    assert_type(dd.py_run_design_scan(4), list[dd.DesignPoint])
    assert_type(dd.py_run_design_scan(4)[0]["Constraint_OK"], bool)
    assert_type(dd.PyNativeFlightSim().run_shot(0.1).r_history, list[float])
    assert_type(gk.step(f, f, 0.0, 0.01), tuple[NDArray[np.complex128], NDArray[np.complex128]])
    assert_type(dd.PyPacingMode.Spin, dd.PyPacingMode)


def wrong_calls(kernel: dd.PyFusionKernel, theta: F64, eq: dd.PyEquilibriumResult) -> None:
    kernel.calculate_thermodynamics("50")  # type: ignore[arg-type]
    dd.py_kuramoto_step(theta, theta, 0.01)  # type: ignore[call-arg]
    dd.PyHallMHD(n=64, sed=1)  # type: ignore[call-arg]
    dd.solve_coil_currents("3, 4", 5.0)  # type: ignore[arg-type]
    eq.residual = 0.0  # type: ignore[misc]
    _ = dd.py_evaluate_design(6.2, 5.3, 15.0)["q"]  # type: ignore[typeddict-item]


def no_constructor() -> None:
    dd.PyEquilibriumResult()  # type: ignore[call-arg]
    dd.PyThermodynamicsResult()  # type: ignore[call-arg]
    dd.PyInverseResult()  # type: ignore[call-arg]
    dd.PyFlightState()  # type: ignore[call-arg]
    dd.PyStepMetrics()  # type: ignore[call-arg]
    dd.PySimulationReport()  # type: ignore[call-arg]
    dd.PyParticle()  # type: ignore[call-arg]
    dd.PyPopulationSummary()  # type: ignore[call-arg]
    dd.PyPacingMode()  # type: ignore[call-arg]


class Derived(dd.PyFusionKernel):  # type: ignore[misc]
    pass
