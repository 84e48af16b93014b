"""Grad-Shafranov solve, coil vacuum flux and power balance of PyFusionKernel.

References: the coil flux of a filament loop with exact elliptic integrals
(SciPy), the target plasma current, the power-balance formulas evaluated in
NumPy, and agreement between the two inner solvers.
"""

import json
import math

import numpy as np
import pytest
from scipy.special import ellipe, ellipk

from davure_dizize_native import PyEquilibriumResult, PyFusionKernel, PyThermodynamicsResult

MU0 = 1.25663706212e-6
COILS = [
    {"name": "upper", "r": 1.5, "z": 1.5, "current": 2.0e4},
    {"name": "lower", "r": 1.5, "z": -1.5, "current": 2.0e4},
    {"name": "outer", "r": 3.5, "z": 0.0, "current": -1.0e4},
]


def config(**changes):
    cfg = {
        "reactor_name": "small",
        "grid_resolution": [17, 17],
        "dimensions": {"R_min": 1.0, "R_max": 3.0, "Z_min": -1.0, "Z_max": 1.0},
        "physics": {"plasma_current_target": 1.0e5, "vacuum_permeability": MU0},
        "coils": COILS,
        "solver": {"max_iterations": 500, "convergence_threshold": 1e-9, "relaxation_factor": 1.0},
    }
    for key, value in changes.items():
        section, _, field = key.partition("__")
        if field:
            cfg[section] = dict(cfg[section], **{field: value})
        else:
            cfg[section] = value
    return cfg


@pytest.fixture
def kernel(tmp_path):
    counter = iter(range(10**6))

    def _kernel(method="sor", **changes):
        path = tmp_path / f"k{next(counter)}.json"
        path.write_text(json.dumps(config(**changes)))
        k = PyFusionKernel(str(path))
        k.set_solver_method(method)
        return k

    return _kernel


def exact_loop_flux(rc, zc, r, z, mu0=MU0):
    """Flux per ampere of a filament loop, exact complete elliptic integrals."""
    m = 4 * r * rc / ((rc + r) ** 2 + (z - zc) ** 2)
    return mu0 / (2 * math.pi) * np.sqrt(rc * r) * ((2 - m) * ellipk(m) - 2 * ellipe(m)) / np.sqrt(m)


def vacuum_flux(k, coils=COILS):
    rr, zz = np.meshgrid(k.get_r(), k.get_z())
    return sum(c["current"] * exact_loop_flux(c["r"], c["z"], rr, zz) for c in coils)


def approximation_bound(k, coils=COILS):
    """Largest flux error of the polynomial K and E (each within 2e-8)."""
    rr, zz = np.meshgrid(k.get_r(), k.get_z())
    total = 0.0
    for c in coils:
        m = 4 * rr * c["r"] / ((c["r"] + rr) ** 2 + (zz - c["z"]) ** 2)
        total = total + abs(c["current"]) * MU0 / (2 * math.pi) * np.sqrt(c["r"] * rr / m) * (2 + 2) * 2e-8
    return total


def edges(a):
    return np.concatenate([a[0], a[-1], a[:, 0], a[:, -1]])


# ---------------------------------------------------------------------------
# Physical properties of the solution


@pytest.mark.parametrize("method", ["sor", "multigrid"])
def test_converged_solution_properties(kernel, method):
    k = kernel(method)
    res = k.solve_equilibrium()
    assert res.converged and 1 < res.iterations < 500 and res.residual < 1e-9
    psi, j_phi, r, z = k.get_psi(), k.get_j_phi(), k.get_r(), k.get_z()
    # The source is renormalised to the target current.
    assert j_phi.sum() * (r[1] - r[0]) * (z[1] - z[0]) == pytest.approx(1.0e5, rel=1e-12)
    # The edges are held at the coils' vacuum flux.
    assert np.all(np.abs(edges(psi) - edges(vacuum_flux(k))) <= edges(approximation_bound(k)))
    # The axis is the flux maximum (found before the last relaxation step).
    i, j = np.unravel_index(np.argmax(psi), psi.shape)
    assert (res.axis_r, res.axis_z) == (r[j], z[i])
    assert res.psi_axis == pytest.approx(psi[i, j], rel=1e-6)
    assert res.x_point_z < 0.5 * -1.0
    assert j_phi.min() >= 0 and j_phi.max() > 0


def test_sor_and_multigrid_reach_the_same_equilibrium(kernel):
    a, b = kernel("sor"), kernel("multigrid")
    ra, rb = a.solve_equilibrium(), b.solve_equilibrium()
    assert ra.converged and rb.converged and rb.iterations < ra.iterations
    psi_a = a.get_psi()
    np.testing.assert_allclose(b.get_psi(), psi_a, rtol=0, atol=1e-6 * np.abs(psi_a).max())
    np.testing.assert_allclose(b.get_j_phi(), a.get_j_phi(), rtol=0, atol=1e-5 * a.get_j_phi().max())
    assert (rb.axis_r, rb.axis_z, rb.x_point_r, rb.x_point_z) == (ra.axis_r, ra.axis_z, ra.x_point_r, ra.x_point_z)


@pytest.mark.parametrize("method", ["sor", "multigrid"])
def test_repeated_solves_restart_from_scratch(kernel, method):
    k = kernel(method, solver__max_iterations=7)
    first = k.solve_equilibrium()
    psi, j_phi = k.get_psi(), k.get_j_phi()
    second = k.solve_equilibrium()
    np.testing.assert_array_equal(k.get_psi(), psi)
    np.testing.assert_array_equal(k.get_j_phi(), j_phi)
    fields = ["converged", "iterations", "residual", "axis_r", "axis_z", "x_point_r", "x_point_z", "psi_axis", "psi_boundary"]
    assert [getattr(first, f) for f in fields] == [getattr(second, f) for f in fields]
    assert first.solve_time_ms > 0


def test_no_coils_gives_zero_boundary(kernel):
    k = kernel(coils=[], solver__max_iterations=20)
    k.solve_equilibrium()
    assert not edges(k.get_psi()).any()
    assert k.get_psi().max() > 0


@pytest.mark.parametrize("limit", [1, 3])
def test_iteration_limit(kernel, limit):
    k = kernel(solver__max_iterations=limit)
    res = k.solve_equilibrium()
    assert res.iterations == limit and not res.converged and res.residual > 1e-9


def test_loose_threshold_converges_in_one_iteration(kernel):
    res = kernel(solver__convergence_threshold=1e3).solve_equilibrium()
    assert res.converged and res.iterations == 1


# ---------------------------------------------------------------------------
# Coil vacuum flux


def test_vacuum_flux_matches_exact_loop_formula(kernel):
    k = kernel(solver__max_iterations=1)
    k.solve_equilibrium()
    error = np.abs(edges(k.get_psi()) - edges(vacuum_flux(k)))
    bound = edges(approximation_bound(k))
    assert np.all(error <= bound) and error.max() > 0


def test_vacuum_flux_is_linear_in_current_and_mu0(kernel):
    def edge_flux(**changes):
        k = kernel(solver__max_iterations=1, **changes)
        k.solve_equilibrium()
        return edges(k.get_psi())

    base = edge_flux(coils=COILS[:1])
    double = edge_flux(coils=[dict(COILS[0], current=4.0e4)])
    np.testing.assert_allclose(double, 2 * base, rtol=1e-14)
    half_mu = edge_flux(coils=COILS[:1], physics__vacuum_permeability=MU0 / 2)
    np.testing.assert_allclose(half_mu, base / 2, rtol=1e-14)


def test_grid_point_on_a_coil_gets_no_flux_from_it(kernel):
    # The coil sits exactly on the bottom-left corner (R=1, Z=-1).
    k = kernel(coils=[{"r": 1.0, "z": -1.0, "current": 1e4}], solver__max_iterations=1)
    k.solve_equilibrium()
    psi = k.get_psi()
    assert psi[0, 0] == 0.0 and psi[0, 1] > 0


@pytest.mark.parametrize(
    "coils, message",
    [
        ([{"r": 0.0, "z": 0.0, "current": 1.0}], "coil radius must be finite and > 0, got 0"),
        ([{"r": 2.0, "z": 0.0, "current": 1.0}, {"r": -1.5, "z": 0.0, "current": 1.0}],
         "coil radius must be finite and > 0, got -1.5"),
    ],
)
def test_bad_coil_fails_and_leaves_kernel_untouched(kernel, coils, message):
    k = kernel(coils=coils)
    with pytest.raises(RuntimeError) as info:
        k.solve_equilibrium()
    assert str(info.value) == "Configuration error: " + message
    assert not k.get_psi().any() and not k.get_j_phi().any()


def test_negative_radius_grid_fails_in_the_green_function(kernel):
    k = kernel(dimensions={"R_min": -1.0, "R_max": 1.0, "Z_min": -1.0, "Z_max": 1.0})
    with pytest.raises(RuntimeError, match=r"^Configuration error: vacuum field coil flux contribution became non-finite$"):
        k.solve_equilibrium()


# ---------------------------------------------------------------------------
# Configuration checks of the solve, in order


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"physics__vacuum_permeability": 0.0}, "physics.vacuum_permeability must be finite and > 0"),
        ({"physics__vacuum_permeability": -1.0}, "physics.vacuum_permeability must be finite and > 0"),
        ({"solver__max_iterations": 0}, "solver.max_iterations must be >= 1"),
        ({"solver__convergence_threshold": 0.0}, "solver.convergence_threshold must be finite and > 0"),
        ({"solver__relaxation_factor": 0.0}, "solver.relaxation_factor must be finite and in (0,1], got 0"),
        ({"solver__relaxation_factor": 1.0000001}, "solver.relaxation_factor must be finite and in (0,1], got 1.0000001"),
        ({"solver__sor_omega": 2.0}, "solver.sor_omega must be finite and in [1,2), got 2"),
        ({"solver__sor_omega": 0.9}, "solver.sor_omega must be finite and in [1,2), got 0.9"),
        ({"grid_resolution": [1, 5]}, "grid dimensions must be >= 2 in both axes, got nz=5, nr=1"),
        ({"dimensions": {"R_min": -1e308, "R_max": 1e308, "Z_min": -1.0, "Z_max": 1.0}},
         "grid axes must contain only finite coordinates"),
        ({"dimensions": {"R_min": 3.0, "R_max": 1.0, "Z_min": -1.0, "Z_max": 1.0}},
         "grid spacing must be finite and > 0, got dr=-0.125, dz=0.125"),
        ({"dimensions": {"R_min": 1.0, "R_max": 3.0, "Z_min": 1.0, "Z_max": 1.0}},
         "grid spacing must be finite and > 0, got dr=0.125, dz=0"),
        ({"dimensions": {"R_min": 1.0, "R_max": 3.0, "Z_min": 0.0, "Z_max": 1.0}},
         "x-point search region is empty for provided z_min threshold"),
    ],
)
def test_configuration_checks(kernel, changes, message):
    k = kernel(**changes)
    with pytest.raises(RuntimeError) as info:
        k.solve_equilibrium()
    assert str(info.value) == "Configuration error: " + message


def test_failure_inside_the_loop_keeps_warm_start_and_seed(kernel):
    # Z_min = 0 leaves the X-point search empty in the first iteration: the
    # kernel then holds the warm-started flux and the seed current, and the
    # fields written only on success keep their initial values.
    k = kernel(dimensions={"R_min": 1.0, "R_max": 3.0, "Z_min": 0.0, "Z_max": 1.0})
    with pytest.raises(RuntimeError, match=r"x-point search region is empty"):
        k.solve_equilibrium()
    r, z = k.get_r(), k.get_z()
    rr, zz = np.meshgrid(r, z)
    dr, dz = r[1] - r[0], z[1] - z[0]
    seed = np.exp(-0.5 * (zz**2 + (rr - 2.0) ** 2))
    seed *= 1.0e5 / (seed.sum() * dr * dz)
    np.testing.assert_allclose(k.get_j_phi(), seed, rtol=1e-13, atol=0)

    psi = vacuum_flux(k)
    rhs = rr * -MU0 * seed
    for _ in range(50):
        nxt = psi.copy()
        nxt[1:-1, 1:-1] = (psi[:-2, 1:-1] + psi[2:, 1:-1] + psi[1:-1, :-2] + psi[1:-1, 2:] - dr**2 * rhs[1:-1, 1:-1]) * 0.25
        psi = nxt
    assert np.all(np.abs(k.get_psi() - psi) <= approximation_bound(k).max() + 1e-15)
    with pytest.raises(ValueError, match=r"denominator must be finite and non-zero"):
        k.calculate_thermodynamics(10.0)


def test_first_failing_check_is_reported(kernel):
    k = kernel(physics__vacuum_permeability=-1.0, solver__max_iterations=0, solver__sor_omega=3.0, grid_resolution=[1, 1])
    with pytest.raises(RuntimeError, match=r"vacuum_permeability"):
        k.solve_equilibrium()
    k = kernel(solver__max_iterations=0, solver__sor_omega=3.0, grid_resolution=[1, 1])
    with pytest.raises(RuntimeError, match=r"max_iterations"):
        k.solve_equilibrium()
    k = kernel(solver__relaxation_factor=0.0, solver__sor_omega=3.0)
    with pytest.raises(RuntimeError, match=r"relaxation_factor"):
        k.solve_equilibrium()
    k = kernel(solver__sor_omega=3.0, grid_resolution=[1, 1])
    with pytest.raises(RuntimeError, match=r"sor_omega"):
        k.solve_equilibrium()


def test_boundary_values_of_checks_are_accepted(kernel):
    res = kernel(solver__relaxation_factor=1.0, solver__sor_omega=1.0, solver__max_iterations=2).solve_equilibrium()
    assert res.iterations == 2


# ---------------------------------------------------------------------------
# Power balance


def power_balance_reference(k, eq, p_aux):
    psi = k.get_psi()
    r, z = k.get_r(), k.get_z()
    rr = np.broadcast_to(r, psi.shape)
    psi_n = (psi - eq.psi_axis) / (eq.psi_boundary - eq.psi_axis)
    inside = (psi_n >= 0) & (psi_n < 1)
    u = np.maximum(1 - psi_n[inside] ** 2, 0)
    t = 20 * u
    n = 1e20 * np.sqrt(u)
    sv = 3.68e-18 / t ** (2 / 3) * np.exp(-19.94 / t ** (1 / 3))
    dv = rr[inside] * (2 * math.pi * (r[1] - r[0]) * (z[1] - z[0]))
    w = np.sum(dv * 3 * n * t * 1.602e-16) / 1e6
    p = np.sum(dv * (0.5 * n) ** 2 * sv * 2.81952e-12) / 1e6
    return {"p_fusion_mw": p, "w_thermal_mj": w, "p_loss_mw": w / 3, "p_alpha_mw": 0.2 * p,
            "q_factor": p / p_aux if p_aux > 1e-9 else 0.0, "net_mw": p_aux + 0.2 * p - w / 3,
            "t_peak_kev": t.max(initial=0.0), "p_aux_mw": p_aux}


@pytest.mark.parametrize("p_aux", [0.0, 25.0])
def test_power_balance_matches_numpy(kernel, p_aux):
    k = kernel()
    eq = k.solve_equilibrium()
    th = k.calculate_thermodynamics(p_aux)
    for name, value in power_balance_reference(k, eq, p_aux).items():
        assert getattr(th, name) == pytest.approx(value, rel=1e-12, abs=1e-300), name
    assert th.p_fusion_mw > 0 and th.t_peak_kev == pytest.approx(20.0, rel=1e-3)
    if p_aux == 0.0:
        assert th.q_factor == 0.0 and th.net_mw == th.p_alpha_mw - th.p_loss_mw


def test_power_balance_is_independent_of_method_and_repeat(kernel):
    results = []
    for method in ["sor", "multigrid"]:
        k = kernel(method)
        k.solve_equilibrium()
        a, b = k.calculate_thermodynamics(10.0), k.calculate_thermodynamics(10.0)
        assert a.p_fusion_mw == b.p_fusion_mw and a.w_thermal_mj == b.w_thermal_mj
        results.append(a.p_fusion_mw)
    assert results[0] == pytest.approx(results[1], rel=1e-4)


def test_power_balance_errors(kernel):
    k = kernel()
    with pytest.raises(ValueError, match=r"^Configuration error: ignition flux normalization denominator must be finite and non-zero$"):
        k.calculate_thermodynamics(10.0)
    k.solve_equilibrium()
    for bad in [-1.0, float("nan"), float("inf")]:
        with pytest.raises(ValueError, match=r"^Configuration error: ignition p_aux_mw must be finite and >= 0$"):
            k.calculate_thermodynamics(bad)
    with pytest.raises(TypeError) as info:
        k.calculate_thermodynamics("10")
    assert info.value.__notes__ == ["while processing 'p_aux_mw'"]


def test_flux_outside_the_plasma_gives_zero_power(kernel):
    # No coils and no current: psi stays 0 everywhere. Every point ties for the
    # maximum (the first one is the axis), psi_axis is lifted to 1e-6 and the
    # boundary becomes a tenth of it, so every point has psi_n = 10/9 >= 1.
    k = kernel(coils=[], physics__plasma_current_target=0.0, solver__max_iterations=5)
    res = k.solve_equilibrium()
    assert res.converged and res.iterations == 1 and res.residual == 0.0
    r, z = k.get_r(), k.get_z()
    assert (res.axis_r, res.axis_z) == (r[0], z[0]) == (res.x_point_r, res.x_point_z)
    assert (res.psi_axis, res.psi_boundary) == (1e-6, 0.1 * 1e-6)
    assert not k.get_psi().any() and not k.get_j_phi().any()
    th = k.calculate_thermodynamics(7.5)
    zero = ["p_fusion_mw", "p_alpha_mw", "p_loss_mw", "q_factor", "t_peak_kev", "w_thermal_mj"]
    assert [getattr(th, name) for name in zero] == [0.0] * 6
    assert th.net_mw == th.p_aux_mw == 7.5


# ---------------------------------------------------------------------------
# Solver selection, accessors and result objects


@pytest.mark.parametrize(
    "method, name",
    [("sor", "sor"), ("picard_sor", "sor"), ("PICARD_SOR", "sor"), ("mg", "multigrid"), ("MG", "multigrid"),
     ("MultiGrid", "multigrid"), ("picard_multigrid", "multigrid")],
)
def test_solver_method_names(kernel, method, name):
    k = kernel("multigrid" if name == "sor" else "sor")
    assert k.set_solver_method(method) is None
    assert k.solver_method() == name


@pytest.mark.parametrize("method", [" sor", "sor ", "", "multigrid\n", "s\u00f6r", "SOR\u0130"])
def test_unknown_solver_method_changes_nothing(kernel, method):
    k = kernel("multigrid")
    with pytest.raises(ValueError) as info:
        k.set_solver_method(method)
    assert str(info.value) == f"Unknown solver method '{method}'. Use 'sor' or 'multigrid'."
    assert k.solver_method() == "multigrid"
    with pytest.raises(TypeError):
        k.set_solver_method(1)


def test_kernel_in_use_refuses_mutation_before_converting_arguments(kernel):
    # A conversion method that calls back into the kernel: the outer call holds
    # the kernel (shared for calculate_thermodynamics), so an exclusive use
    # fails with the borrow error, even for a method argument of the wrong kind.
    k = kernel(solver__max_iterations=3)
    k.solve_equilibrium()
    seen = []

    class Reenters:
        def __float__(self):
            seen.append((k.solver_method(), k.grid_shape()))  # shared uses coexist
            for arg in (123, "multigrid"):
                with pytest.raises(RuntimeError, match="^Already borrowed$"):
                    k.set_solver_method(arg)
            k.solve_equilibrium()
            return 50.0

    with pytest.raises(RuntimeError) as info:
        k.calculate_thermodynamics(Reenters())
    assert str(info.value) == "Already borrowed"
    assert info.value.__notes__ == ["while processing 'p_aux_mw'"]
    assert seen == [("sor", (17, 17))] and k.solver_method() == "sor"
    # Every borrow was released; position, keyword and int give the same result.
    by_position, by_keyword, by_int = (k.calculate_thermodynamics(50.0), k.calculate_thermodynamics(p_aux_mw=50.0),
                                       k.calculate_thermodynamics(50))
    assert by_position.p_fusion_mw == by_keyword.p_fusion_mw == by_int.p_fusion_mw


def test_accessors_return_independent_copies(kernel):
    k = kernel(solver__max_iterations=3)
    k.solve_equilibrium()
    a, b = k.get_psi(), k.get_psi()
    assert a is not b and a.dtype == np.float64 and a.flags.c_contiguous
    a[:] = 0.0
    np.testing.assert_array_equal(k.get_psi(), b)
    r = k.get_r()
    r[0] = -5
    assert k.get_r()[0] == 1.0


def test_result_objects(kernel):
    k = kernel(solver__max_iterations=2)
    eq = k.solve_equilibrium()
    assert isinstance(eq, PyEquilibriumResult)
    assert repr(eq) == f"EquilibriumResult(converged=false, iters=2, residual={eq.residual:.2e})".replace("e-0", "e-")
    with pytest.raises(AttributeError):
        eq.residual = 0.0
    th = k.calculate_thermodynamics(50.0)
    assert isinstance(th, PyThermodynamicsResult)
    assert repr(th) == f"ThermodynamicsResult(Q={th.q_factor:.2f}, P_fusion={th.p_fusion_mw:.1f} MW)"
    with pytest.raises(TypeError):
        PyEquilibriumResult()
    with pytest.raises(TypeError):
        PyThermodynamicsResult()


def test_docstrings_and_signatures():
    assert PyFusionKernel.__doc__ == "Python-accessible Grad-Shafranov equilibrium solver."
    assert PyFusionKernel.__text_signature__ == "(config_path)"
    assert PyFusionKernel.calculate_thermodynamics.__text_signature__ == "($self, p_aux_mw)"
    assert PyFusionKernel.solve_equilibrium.__doc__ == "Solve Grad-Shafranov equilibrium. Returns PyEquilibriumResult."
    assert PyFusionKernel.set_solver_method.__doc__ == 'Set inner linear solver: "sor" (default) or "multigrid".'
    assert PyEquilibriumResult.__doc__ == "Equilibrium solve result."
    assert PyThermodynamicsResult.__doc__ == "Thermodynamics result."
