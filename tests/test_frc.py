"""Rigid-rotor FRC equilibria against the analytic forms they are built from.

Reference throughout: B_z = -B_ext tanh(x), x = (r^2 - R_s^2) / (2 R_s delta);
psi = -B_ext R_s delta (ln cosh x - ln cosh x_0); mu0 J = -dB_z/dr;
p = max(B_ext^2 - B_z^2, 0) / (2 mu0) (times the rigid-rotor density factor
exp(m_D omega^2 r^2 / (2 T)) when rotating); the diagnostics recomputed with
NumPy (np.gradient with edge_order=2, np.interp, trapezoid integrals).
"""

import math

import numpy as np
import pytest

import davure_dizize_native as dd
from frc_reference import E, HALF_M_D, M_D, MU0, ROTATING, STATIC, TWO_M_D, TWO_MU0, numpy_frc

KEYS = [
    "rho", "psi", "psi_normalized", "B_z", "B_theta", "J_theta", "p", "density_m3", "beta",
    "R_null", "target_separatrix_radius_m", "separatrix_radius_error_m", "separatrix_index",
    "field_reversal_passed", "s_parameter", "energy_J", "converged", "residual", "delta",
    "psi_axis_Wb", "psi_separatrix_Wb", "psi_normalized_axis_error", "psi_normalized_separatrix",
    "psi_normalized_separatrix_error", "psi_normalized_residual_linf",
    "psi_normalized_monotonic_passed", "psi_normalized_bounds_passed", "pressure_balance_ratio",
    "pressure_balance_residual", "pressure_balance_residual_linf", "pressure_balance_residual_l2",
    "pressure_gradient_analytic_Pa_m", "pressure_gradient_residual",
    "pressure_gradient_residual_linf", "pressure_gradient_residual_l2", "peak_pressure_pa",
    "density_peak_m3", "input_density_m3", "central_density_residual_m3",
    "central_density_relative_error", "beta_peak", "beta_separatrix_average",
    "particle_line_density_m1", "separatrix_pressure_energy_J_m",
    "separatrix_magnetic_deficit_energy_J_m", "separatrix_energy_closure_relative_error",
    "input_thermal_pressure_pa", "thermal_pressure_ratio", "flux_derivative_residual",
    "flux_derivative_residual_linf", "flux_derivative_residual_l2", "ampere_residual",
    "ampere_residual_linf", "ampere_residual_l2", "peak_j_theta_A_m2",
    "separatrix_bz_gradient_T_m", "separatrix_expected_bz_gradient_T_m",
    "separatrix_gradient_relative_error", "separatrix_current_density_A_m2",
    "separatrix_expected_current_density_A_m2", "separatrix_current_density_relative_error",
    "sheet_current_integral_A_m", "expected_sheet_current_integral_A_m",
    "sheet_current_integral_relative_error", "force_balance_residual",
    "force_balance_residual_linf", "force_balance_residual_l2", "model", "theta_dot",
    "rotation_reference", "centrifugal_source_Pa_m", "rotation_force_balance_residual",
    "rotation_force_balance_residual_linf", "rotation_force_balance_residual_l2",
    "rotation_mach_number", "rotation_pressure_peak_radius_m", "pressure_clipped_fraction",
]

STATUS_KEYS = [
    "status", "accepted_contract", "rotating_bvp_implemented", "rotating_closure_reference",
    "solver_action", "required_reference", "reduces_to_no_rotation_contract",
    "steinhauer_figure3_parity_claimed", "non_closing_references", "claim_boundary",
]

BASE = dict(n0=1.0e19, t_i_ev=200.0, t_e_ev=100.0, theta_dot=0.0, r_s=0.5, b_ext=0.8)


def solve(rho, **kw):
    args = dict(BASE)
    args.update(kw)
    return dd.py_solve_frc_equilibrium(rho, **args)


def grid(n=201, outer=1.0):
    return np.linspace(0.0, outer, n)


def assert_matches_numpy(res, ref):
    scales = ref.pop("_scales")
    for key in KEYS:
        got, want = res[key], ref[key]
        if key == "rotation_reference":
            continue
        if isinstance(want, np.ndarray):
            assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == want.shape, key
            atol = 1e-11 * max(float(np.max(np.abs(want))), scales.get(key, 0.0))
            np.testing.assert_allclose(got, want, rtol=1e-10, atol=atol, err_msg=key)
        elif isinstance(want, (bool, str, int)):
            assert type(got) is type(want) and got == want, key
        elif key.endswith(("_linf", "_l2", "_error")) and "separatrix_radius" not in key:
            # Ratios of residuals: rounding of the two gradients shows in absolute terms.
            assert got == pytest.approx(want, rel=1e-7, abs=1e-10), key
        else:
            assert type(got) is float and got == pytest.approx(want, rel=1e-10, abs=1e-300), key


@pytest.mark.parametrize(
    "case",
    [
        dict(),
        dict(delta=0.03),
        dict(b_ext=-1.3, delta=0.04, r_s=0.37),
        dict(theta_dot=2.0e5, delta=0.05),
        dict(theta_dot=-3.0e5, t_i_ev=500.0, b_ext=-0.5),
    ],
    ids=["default-width", "given-width", "reversed-field", "rotating", "counter-rotating"],
)
def test_profiles_and_diagnostics_match_numpy(case):
    rho = np.concatenate([np.linspace(0.0, 0.3, 40, endpoint=False), np.linspace(0.3, 1.1, 301)])
    args = dict(BASE)
    args.update(case)
    res = dd.py_solve_frc_equilibrium(rho, **args)
    assert list(res) == KEYS
    assert_matches_numpy(res, numpy_frc(rho, **args))
    # Field reversal across R_s: B_z = -B_ext tanh(x) has the sign of B_ext on
    # the axis (x < 0) and the opposite sign outside.
    assert np.sign(res["B_z"][0]) == np.sign(args["b_ext"])
    assert np.sign(res["B_z"][-1]) == -np.sign(args["b_ext"])
    assert res["field_reversal_passed"]


def test_exact_identities_of_the_profiles():
    """Quantities that are a single IEEE operation on returned values match bit for bit."""
    res = solve(grid(), theta_dot=1.0e5)
    p, bz, t = res["p"], res["B_z"], BASE["t_i_ev"] + BASE["t_e_ev"]
    p_ext = (0.8 * 0.8) / TWO_MU0
    np.testing.assert_array_equal(res["density_m3"], p / (E * t))
    np.testing.assert_array_equal(res["beta"], p / p_ext)
    np.testing.assert_array_equal(res["pressure_balance_residual"], ((bz * bz) / TWO_MU0 + p) - p_ext)
    rho_m = res["density_m3"] * M_D
    np.testing.assert_array_equal(res["centrifugal_source_Pa_m"], ((rho_m * 1.0e5) * 1.0e5) * res["rho"])
    np.testing.assert_array_equal(
        res["rotation_force_balance_residual"], res["force_balance_residual"] - res["centrifugal_source_Pa_m"])
    assert res["delta"] == math.sqrt((TWO_M_D * 200.0) * E) / (0.8 * E)
    assert res["input_thermal_pressure_pa"] == (t * 1.0e19) * E
    assert res["rotation_mach_number"] == (1.0e5 * 0.5) / math.sqrt((E * t) / M_D)
    assert res["residual"] == 0.0
    assert res["converged"] is True and res["pressure_clipped_fraction"] == 0.0
    np.testing.assert_array_equal(res["B_theta"], np.zeros(201))
    assert res["psi_normalized_axis_error"] == 0.0 and res["psi_normalized_residual_linf"] == 0.0


@pytest.mark.parametrize("b_ext, sign", [(0.8, True), (-0.8, False)])
def test_flux_on_axis_is_a_signed_zero(b_ext, sign):
    psi = solve(grid(), b_ext=b_ext)["psi"]
    assert psi[0] == 0.0 and math.copysign(1.0, psi[0]) == (-1.0 if sign else 1.0)


def test_reversed_field_flips_signed_profiles_only():
    up, down = solve(grid(), delta=0.05), solve(grid(), delta=0.05, b_ext=-0.8)
    for key in ["psi", "B_z", "J_theta"]:
        np.testing.assert_array_equal(down[key], -up[key])
    for key in ["p", "psi_normalized", "ampere_residual_linf", "separatrix_gradient_relative_error"]:
        np.testing.assert_array_equal(down[key], up[key])
    assert down["separatrix_expected_bz_gradient_T_m"] == -up["separatrix_expected_bz_gradient_T_m"]
    assert down["separatrix_expected_current_density_A_m2"] == -up["separatrix_expected_current_density_A_m2"]


def test_explicit_default_width_is_bit_identical_to_omitted():
    rho = grid()
    omitted = solve(rho)
    given = solve(rho, delta=omitted["delta"])
    as_none = solve(rho, delta=None)
    for other in (given, as_none):
        for key in KEYS:
            if isinstance(omitted[key], np.ndarray):
                np.testing.assert_array_equal(other[key], omitted[key], err_msg=key)
            else:
                assert other[key] == omitted[key], key


def test_reference_density_changes_no_profile():
    a, b = solve(grid(), n0=1e19), solve(grid(), n0=3e20)
    for key in ["rho", "psi", "B_z", "J_theta", "p", "density_m3", "beta"]:
        np.testing.assert_array_equal(a[key], b[key])
    assert b["input_density_m3"] == 3e20


def test_rotation_weighting_follows_the_tolerance_but_the_label_follows_theta_dot():
    rho = grid()
    still = solve(rho)
    slow = solve(rho, theta_dot=1e-12)
    assert slow["model"] == ROTATING and still["model"] == STATIC
    assert still["rotation_reference"] == "" and len(slow["rotation_reference"]) > 0
    np.testing.assert_array_equal(slow["p"], still["p"])
    # theta_dot equal to the tolerance: no weighting and no cap, even for a drive
    # far above it (a large device keeps the flux span above this tolerance).
    big = dict(rho=np.linspace(0.0, 2000.0, 201), r_s=1000.0, b_ext=1.0e7, delta=50.0, tolerance=5.0e6)
    huge = solve(theta_dot=5.0e6, **big)
    unspun = solve(theta_dot=0.0, **big)
    np.testing.assert_array_equal(huge["p"], unspun["p"])
    assert huge["model"] == ROTATING
    # Kinetic energy is counted even when the pressure was left unweighted.
    ref = numpy_frc(big["rho"], **dict(BASE, r_s=1000.0, b_ext=1.0e7, delta=50.0, theta_dot=5.0e6, tolerance=5.0e6))
    assert huge["energy_J"] == pytest.approx(ref["energy_J"], rel=1e-12)
    assert huge["energy_J"] > unspun["energy_J"]


def test_no_rotation_diagnostics_reduce_to_static_force_balance():
    res = solve(grid(), theta_dot=-0.0)
    assert res["model"] == STATIC and res["rotation_reference"] == ""
    np.testing.assert_array_equal(res["centrifugal_source_Pa_m"], np.zeros(201))
    np.testing.assert_array_equal(res["rotation_force_balance_residual"], res["force_balance_residual"])
    assert res["rotation_force_balance_residual_linf"] == res["force_balance_residual_linf"]
    assert res["rotation_force_balance_residual_l2"] == res["force_balance_residual_l2"]
    assert res["rotation_mach_number"] == 0.0


def test_rigid_rotor_weighting_matches_the_density_closure():
    rho = grid()
    still, spun = solve(rho, delta=0.05), solve(rho, delta=0.05, theta_dot=3.0e5)
    factor = np.exp(HALF_M_D * 3.0e5**2 * rho**2 / (300.0 * E))
    np.testing.assert_allclose(spun["p"], still["p"] * factor, rtol=1e-14, atol=0)
    assert spun["rotation_pressure_peak_radius_m"] == rho[int(np.argmax(spun["p"]))]
    # Clipped points stay exactly zero.
    assert np.array_equal(spun["p"] == 0.0, still["p"] == 0.0)


def _cap_case():
    """theta_dot and an outer radius whose drive m_D w^2 r^2 / (2T) is exactly 300."""
    temp = (200.0 + 100.0) * E
    for theta_dot in np.linspace(1.0e6, 3.0e6, 200):
        c = (HALF_M_D * theta_dot) * theta_dot
        r = math.sqrt(300.0 * temp / c)
        for cand in (r, np.nextafter(r, 0), np.nextafter(r, np.inf)):
            if ((c * cand) * cand) / temp == 300.0:
                above = np.nextafter(cand, np.inf)
                if ((c * above) * above) / temp > 300.0:
                    return float(theta_dot), float(cand), float(above)
    raise AssertionError("no exact cap case found")


def test_rotation_cap_is_inclusive_at_300():
    theta_dot, edge, above = _cap_case()
    ok = solve(np.linspace(0.0, edge, 50), theta_dot=theta_dot, r_s=0.5 * edge, delta=0.1 * edge)
    assert ok["model"] == ROTATING
    with pytest.raises(ValueError) as err:
        solve(np.linspace(0.0, above, 50), theta_dot=theta_dot, r_s=0.5 * edge, delta=0.1 * edge)
    assert err.value.args == ("rotation drive exceeds the rotating-closure validity cap",)


def _with(**kw):
    args = dict(BASE, rho=grid(11))
    args.update(kw)
    return args


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "args, message",
    [
        (_with(tolerance=NAN, n0=-1.0), "tolerance must be positive"),
        (_with(tolerance=0.0), "tolerance must be positive"),
        (_with(n0=INF), "n0 must be positive"),
        (_with(n0=-0.0), "n0 must be positive"),
        (_with(t_e_ev=0.0), "ion and electron temperatures must be positive"),
        (_with(t_i_ev=INF), "ion and electron temperatures must be positive"),
        (_with(t_i_ev=NAN, r_s=-1.0), "ion and electron temperatures must be positive"),
        (_with(r_s=0.0, b_ext=0.0), "R_s must be positive"),
        (_with(b_ext=-0.0), "B_ext must be non-zero"),
        (_with(b_ext=NAN), "B_ext must be non-zero"),
        (_with(delta=0.0, theta_dot=NAN), "delta must be positive when provided"),
        (_with(delta=-INF), "delta must be positive when provided"),
        (_with(theta_dot=INF, rho=grid(3)), "theta_dot must be finite"),
        (_with(rho=grid(3)), "rho_grid must contain at least four points"),
        (_with(rho=np.array([0.0, 0.1, NAN, 1.0])), "rho_grid must contain finite values"),
        (_with(rho=np.array([1e-300, 0.1, 0.2, 1.0])), "rho_grid must start at the magnetic axis radius 0"),
        (_with(rho=np.array([0.0, 0.3, 0.2, 1.0])), "rho_grid must be strictly increasing"),
        (_with(rho=np.array([0.0, 0.3, 1.0, 1.0])), "rho_grid must be strictly increasing"),
        (_with(rho=np.array([0.0, 0.1, 0.2, 0.5])), "rho_grid must include radii outside the separatrix radius R_s"),
        (_with(theta_dot=5.0e6), "rotation drive exceeds the rotating-closure validity cap"),
        (_with(tolerance=1e6), "psi separatrix span must be non-zero"),
    ],
)
def test_invalid_inputs_report_the_first_failure(args, message):
    with pytest.raises(ValueError) as err:
        dd.py_solve_frc_equilibrium(**args)
    assert err.value.args == (message,)


@pytest.mark.parametrize(
    "rho", [np.array([-0.0, 0.2, 0.6, 1.0]), np.array([0.0, 0.2, 0.4, 0.50000001])], ids=["minus-zero", "just-outside"]
)
def test_grid_edge_cases_that_pass(rho):
    res = solve(rho, delta=0.1)
    assert res["rho"].shape == (4,)


def test_flux_span_equal_to_tolerance_fails_and_just_below_passes():
    res = solve(grid(), delta=0.05)
    span = abs(res["psi_separatrix_Wb"] - res["psi_axis_Wb"])
    with pytest.raises(ValueError, match="^psi separatrix span must be non-zero$"):
        solve(grid(), delta=0.05, tolerance=span)
    solve(grid(), delta=0.05, tolerance=float(np.nextafter(span, 0.0)))


@pytest.mark.parametrize(
    "r_s, passed", [(0.5, True), (0.507, True), (0.503, False)], ids=["on-point", "nearer-outer", "nearer-inner"]
)
def test_flux_shape_checks_depend_on_where_the_separatrix_falls(r_s, passed):
    # The flux peaks at R_s; linear interpolation there undershoots the inner
    # grid point's flux when R_s lies closer to it.
    res = solve(grid(101), r_s=r_s, delta=0.05)
    assert res["psi_normalized_monotonic_passed"] is passed
    assert res["psi_normalized_bounds_passed"] is passed


def test_separatrix_on_a_grid_point():
    rho = grid(101)
    res = solve(rho, r_s=0.5, delta=0.05)
    assert res["psi_normalized_separatrix"] == pytest.approx(1.0, abs=1e-15)
    assert res["separatrix_index"] == 50 and type(res["separatrix_index"]) is int
    assert res["R_null"] == pytest.approx(0.5, abs=1e-4)
    # Field reversal compares the neighbours 49 and 51.
    assert res["B_z"][49] > 0 > res["B_z"][51]


@pytest.mark.parametrize(
    "view",
    [
        lambda r: r[::-1].copy()[::-1],
        lambda r: np.repeat(r, 3)[::3],
        lambda r: np.asfortranarray(r),
        "stride12",
        "misaligned",
    ],
    ids=["reversed", "stride-3", "fortran", "byte-stride-12", "byte-offset-4"],
)
def test_any_strided_grid_is_read_in_logical_order(view):
    rho = grid(41)
    if view == "stride12":
        rec = np.zeros(41, dtype=[("r", "<f8"), ("pad", "<i4")])
        rec["r"] = rho
        arg = rec["r"]
        assert arg.strides == (12,)
    elif view == "misaligned":
        buf = np.zeros(41 * 8 + 4, dtype=np.uint8)
        arg = np.ndarray((41,), dtype=np.float64, buffer=buf, offset=4)
        arg[:] = rho
        assert not arg.flags.aligned
    else:
        arg = view(rho)
    before = arg.copy()
    res = solve(arg, delta=0.05)
    ref = solve(rho, delta=0.05)
    np.testing.assert_array_equal(res["rho"], rho)
    assert res["rho"] is not arg and not np.shares_memory(res["rho"], arg)
    for key in ["psi", "B_z", "p", "ampere_residual"]:
        np.testing.assert_array_equal(res[key], ref[key])
    np.testing.assert_array_equal(arg, before)


@pytest.mark.parametrize(
    "bad", [[0.0, 0.5, 1.0, 1.5], np.linspace(0, 1, 11, dtype=np.float32), np.zeros((4, 4))],
    ids=["list", "float32", "2-d"],
)
def test_grid_of_the_wrong_kind_is_a_type_error(bad):
    with pytest.raises(TypeError):
        solve(bad)


def test_float_arguments_use_the_float_protocol_and_none_tolerance_is_refused():
    class Half:
        def __float__(self):
            return 0.5

    a = dd.py_solve_frc_equilibrium(grid(), 10**19, 200, 100, 0, Half(), np.float64(0.8))
    b = solve(grid())
    np.testing.assert_array_equal(a["psi"], b["psi"])
    with pytest.raises(TypeError):
        solve(grid(), tolerance=None)
    with pytest.raises(TypeError):
        solve(grid(), r_s="0.5")
    with pytest.raises(TypeError):
        dd.py_solve_frc_equilibrium(grid(), 1e19, 200.0, 100.0, 0.0, 0.5)


def test_rotating_entry_takes_its_own_argument_order_and_gives_the_same_dict():
    rho = grid()
    kw = dict(BASE, theta_dot=2.0e5)
    a = dd.solve_rotating_frc_equilibrium_native(
        kw["n0"], kw["t_i_ev"], kw["t_e_ev"], kw["theta_dot"], kw["r_s"], kw["b_ext"], rho, 1e-10, 0.05)
    b = dd.py_solve_frc_equilibrium(rho, **kw, delta=0.05)
    assert list(a) == KEYS
    for key in KEYS:
        if isinstance(a[key], np.ndarray):
            np.testing.assert_array_equal(a[key], b[key])
        else:
            assert a[key] == b[key]


GUARD = "solve_rotating_frc_equilibrium requires nonzero theta_dot"


@pytest.mark.parametrize(
    "theta_dot, tolerance, extra, message",
    [
        (0.0, 1e-10, {}, GUARD),
        (0.0, 0.0, {}, GUARD),
        (0.0, 1e-10, {"n0": -1.0}, GUARD),
        (1e-12, 1e-10, {}, GUARD),
        (0.0, -1.0, {}, "tolerance must be positive"),
        (NAN, 1e-10, {}, "theta_dot must be finite"),
    ],
)
def test_rotating_entry_guard_precedes_the_solver_checks(theta_dot, tolerance, extra, message):
    kw = dict(BASE, theta_dot=theta_dot, rho_grid=grid(), tolerance=tolerance)
    kw.update(extra)
    with pytest.raises(ValueError) as err:
        dd.solve_rotating_frc_equilibrium_native(**kw)
    assert err.value.args == (message,)


def test_signatures():
    assert dd.py_solve_frc_equilibrium.__text_signature__ == (
        "(rho, n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta=None, tolerance=1.0e-10)")
    assert dd.solve_rotating_frc_equilibrium_native.__text_signature__ == (
        "(n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, rho_grid, tolerance=1e-10, delta=None)")
    assert dd.py_rotating_frc_bvp_acceptance_status.__doc__ == (
        "Python-accessible Steinhauer no-rotation FRC analytical solver.")


def test_acceptance_status_is_a_fresh_fixed_dict():
    a = dd.py_rotating_frc_bvp_acceptance_status()
    assert list(a) == STATUS_KEYS
    assert a["status"] == "implemented_rostoker_qerushi_1d_rotating_closure"
    assert a["solver_action"] == "solve_outer_anchored_centrifugal_force_balance_for_nonzero_theta_dot"
    assert a["rotating_bvp_implemented"] is True and a["reduces_to_no_rotation_contract"] is True
    assert a["steinhauer_figure3_parity_claimed"] is False
    refs = a["non_closing_references"]
    assert type(refs) is list and len(refs) == 3 and all(type(s) is str and s for s in refs)
    for key in ["rotating_closure_reference", "required_reference", "claim_boundary"]:
        assert type(a[key]) is str and a[key].isprintable()
    assert "exp[(m_j omega_j^2 r^2/2 - e_j phi + e_j omega_j psi)/T_j]" in a["rotating_closure_reference"]
    refs.append("changed")
    b = dd.py_rotating_frc_bvp_acceptance_status()
    assert b is not a and b["non_closing_references"] is not refs and len(b["non_closing_references"]) == 3
    with pytest.raises(TypeError):
        dd.py_rotating_frc_bvp_acceptance_status(1)


def test_literature_texts_have_their_fixed_lengths():
    s = dd.py_rotating_frc_bvp_acceptance_status()
    closure, claim = s["rotating_closure_reference"], s["claim_boundary"]
    assert len(closure) == 140 and "\n" not in closure
    assert len(s["required_reference"]) == 120
    assert [len(label) for label in s["non_closing_references"]] == [11, 42, 18]
    assert len(claim) == 507 and claim.endswith(".") and claim.count(". ") == 1  # two sentences


def test_acceptance_texts_match_the_solver_labels():
    status = dd.py_rotating_frc_bvp_acceptance_status()
    assert status["accepted_contract"] == solve(grid())["model"] == STATIC
    for theta_dot in (1e-300, -4.0e5):
        assert solve(grid(), theta_dot=theta_dot)["rotation_reference"] == status["rotating_closure_reference"]
