"""shafranov_bv and solve_coil_currents against their closed forms evaluated in Python
floats in the same operation order (bit-exact), plus their argument checks."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd


def shafranov_reference(r_geo, a_min, ip_ma, beta_p=0.5, li=0.8):
    current = ip_ma * 1e6
    term_log = math.log((8.0 * r_geo) / a_min)
    term_physics = (beta_p + li * 0.5) + (-1.5)
    factor = (current * (-1.2566370614359173e-6)) / (r_geo * 12.566370614359172)
    return ((term_log + term_physics) * factor, term_log, term_physics)


def coil_reference(green, target, ridge=0.0):
    g2 = 0.0
    for g in green:
        g2 += g * g
    lam = max(ridge, 0.0)
    denom = max(lam + g2, 1e-12) if lam > 0 else g2
    s = target / denom
    return [g * s for g in green]


@pytest.mark.parametrize(
    "args",
    [(6.2, 2.0, 15.0), (6.2, 2.0, 15.0, 0.5, 0.8), (1.65, 0.5, 1.2, 1.3, 0.7), (3.0, 1.0, 0.01, -2.0, 4.0),
     (1e-3, 1e-4, 1e3, 0.0, 0.0)],
)
def test_shafranov_matches_formula_bit_for_bit(args):
    assert dd.shafranov_bv(*args) == shafranov_reference(*args)


def test_shafranov_iter_like_case():
    bv, term_log, term_physics = dd.shafranov_bv(6.2, 2.0, 15.0)
    assert term_physics == -0.6 and term_log == math.log(24.8) and bv < 0.0
    assert type(bv) is float


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 2.0, 15.0), "analytic r_geo must be finite and > 0"),
        ((-1.0, 2.0, 15.0), "analytic r_geo must be finite and > 0"),
        ((math.inf, 2.0, 15.0), "analytic r_geo must be finite and > 0"),
        ((6.2, 0.0, 15.0), "analytic a_min must be finite and > 0"),
        ((6.2, math.nan, 15.0), "analytic a_min must be finite and > 0"),
        ((6.2, 2.0, -1.0), "analytic ip_ma must be finite and > 0"),
        ((6.2, 2.0, 15.0, math.nan), "analytic beta_p and li must be finite"),
        ((6.2, 2.0, 15.0, 0.5, math.nan), "analytic beta_p and li must be finite"),
        ((6.2, 2.0, 1e303), "analytic Shafranov calculation produced non-finite result"),
        ((1e-300, 1e300, 15.0), "analytic Shafranov calculation produced non-finite result"),
    ],
)
def test_shafranov_checks_in_order(args, message):
    with pytest.raises(ValueError) as ei:
        dd.shafranov_bv(*args)
    assert ei.value.args == ("Configuration error: " + message,)


@pytest.mark.parametrize(
    "green, target, ridge",
    [([3.0, 4.0], 5.0, 0.0), ([1e-11], 1.0, 1e-3), ([0.1, -0.2, 0.3], -2.5, 0.0), ([0.1, -0.2, 0.3], 1.0, 0.7),
     ([2.0], 1.0, -5.0), ([1e-7] * 5, 1.0, 1e-20)],
)
def test_coil_currents_match_formula(green, target, ridge):
    assert dd.solve_coil_currents(green, target, ridge) == coil_reference(green, target, ridge)


def test_coil_currents_are_minimum_norm_solution():
    g = [0.3, -1.2, 0.7, 2.0]
    currents = dd.solve_coil_currents(g, 1.5)
    assert np.dot(g, currents) == pytest.approx(1.5, rel=1e-15)
    assert currents == pytest.approx(list(np.linalg.pinv(np.array([g])) @ [1.5]), rel=1e-14)


def test_coil_currents_accept_any_float_sequence():
    expected = dd.solve_coil_currents([3.0, 4.0], 5.0)
    assert dd.solve_coil_currents((3, 4), 5) == expected
    assert dd.solve_coil_currents(np.array([3.0, 4.0]), 5.0) == expected
    assert dd.solve_coil_currents(green_func=[3.0, 4.0], target_bv=5.0, ridge_lambda=0.0) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (([], 1.0), "analytic green_func must be non-empty"),
        (([1.0, math.nan], 1.0), "analytic green_func must contain only finite values"),
        (([1.0], math.inf), "analytic target_bv must be finite"),
        (([1.0], 1.0, math.nan), "analytic ridge_lambda must be finite"),
        (([1e-11], 1.0), "analytic green_func norm is too small for a stable solve"),
        (([0.0], 1.0), "analytic green_func norm is too small for a stable solve"),
    ],
)
def test_coil_current_checks(args, message):
    with pytest.raises(ValueError) as ei:
        dd.solve_coil_currents(*args)
    assert str(ei.value) == "Configuration error: " + message


def test_coil_currents_regularised_zero_coefficient():
    assert dd.solve_coil_currents([0.0], 1.0, 1e-3) == [0.0]


def test_coil_currents_argument_kinds():
    with pytest.raises(TypeError) as ei:
        dd.solve_coil_currents("12", 1.0)
    assert ei.value.__notes__ == ["while processing 'green_func'"]
    with pytest.raises(TypeError) as ei:
        dd.solve_coil_currents({1: 2}, 1.0)
    assert str(ei.value) == "'dict' object is not an instance of 'Sequence'"
