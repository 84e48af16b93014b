"""Breeding blanket, design surrogate and design scan.

References: the blanket's diffusion system solved densely by numpy.linalg.solve
and its production integral evaluated with NumPy; the design surrogate
re-evaluated step by step in Python floats in the same grouping (bit for bit).
"""

import math

import numpy as np
import pytest

import davure_dizize_native as dd

# ---------------------------------------------------------------------------
# Reference implementations


def _div(x, y):
    with np.errstate(all="ignore"):
        return float(np.float64(x) / np.float64(y))


def _pow(x, y):
    # C pow semantics for the cases Python refuses.
    try:
        return math.pow(x, y)
    except (ValueError, OverflowError):
        if x == 0.0 and y < 0:
            return math.inf
        with np.errstate(all="ignore"):
            return float(np.float64(x) ** np.float64(y))


def _fmax(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return max(a, b)


def _clamp(x, lo, hi):
    # min(hi, max(lo, x)) with NaN passing through
    if x < lo:
        x = lo
    if x > hi:
        x = hi
    return x


def _mul(*xs):
    with np.errstate(all="ignore"):
        acc = np.float64(xs[0])
        for v in xs[1:]:
            acc = acc * np.float64(v)
        return float(acc)


def _add(x, y):
    with np.errstate(all="ignore"):
        return float(np.float64(x) + np.float64(y))


def _tanh(x):
    return math.tanh(x)


def surrogate_reference(R, B, Ip, div_cap=45.0, zeff_cap=0.4, hts_cap=21.0):
    a = _div(R, 3.0)
    beta = _div(_mul(_div(Ip, _mul(a, B)), 2.97472), 100.0)
    p = _div(_mul(_mul(B, B), beta), 2.5132741228718346e-06)
    p_fus = _mul(19.739208802178716, R, a, a, 2.5e-11, p, p)
    p_heat = _add(_mul(0.2, p_fus), 50.0)
    d = _add(_mul(0.6, B), 12.0)
    lam = _pow(B, -1.19)
    dlb = _mul(_div(_div(p_heat, _mul(_mul(6.283185307179586, R), _mul(lam, 0.63), 0.001)), d), 1e-4)
    x = _fmax(_mul(0.22, B), 0.4)
    s = _add(_mul(-0.00024135033178771873, R), 0.05697139161198549)
    s = _add(_mul(x, -0.0023352533875437044), s)
    s = _add(_mul(p_heat, -6.16945482916233e-05), s)
    for c in (-0.004912129963549095, 0.16155273731656014, 0.020567627621944414, -0.00022673685861264743):
        s = _add(s, c)
    s = _add(s, _mul(x, 10.0, 0.00036217007855476576))
    s = _add(_mul(_div(p_heat, 10.0), 0.0011767645885520982), s)
    s = _add(s, -0.0003130454297512388)
    s = _add(s, 0.07682260696697751)
    s = _add(_mul(_tanh(_mul(_add(p_heat, -70.0), 0.02)), -0.18099692837559578), s)
    raw = _add(_mul(_tanh(_mul(_add(x, -1.3), 0.65)), 0.2296279168453285), s)
    sf = _clamp(raw, 0.0, 0.85)
    dlo = _fmax(_mul(_add(_mul(-0.58, sf), 1.0), dlb), 1e-6)
    bpk = _add(_mul(1.72, B), 0.6)
    zeff = _clamp(_add(_add(_mul(dlo, 0.0035), 0.18), _mul(_fmax(_add(1.6, -R), 0.0), 0.015)), 0.15, 0.8)
    return {
        "R": R,
        "B": B,
        "Ip": Ip,
        "Model_Regime": "physics_scaling_surrogate",
        "P_fus": p_fus,
        "Q": _div(p_fus, 50.0),
        "Wall_Load": _div(_mul(0.8, p_fus), _mul(39.47841760435743, R, a)),
        "Div_Load_Baseline": dlb,
        "Shadow_Fraction": sf,
        "Div_Load_Optimized": dlo,
        "Div_Load": dlo,
        "B_peak_HTS_T": bpk,
        "Zeff_Est": zeff,
        # The floor and the clips hide a NaN, so a design with non-finite inputs
        # or a NaN figure is never feasible.
        "Constraint_OK": all(map(math.isfinite, (R, B, Ip)))
        and not any(map(math.isnan, (p_fus, _div(_mul(0.8, p_fus), _mul(39.47841760435743, R, a)), dlb, sf)))
        and dlo <= div_cap
        and zeff <= zeff_cap
        and hts_cap >= bpk,
        "beta_N_eff": 2.97472,
        "Cost": _mul(R, R, R, B),
    }


def assert_same_dict(got, want):
    assert list(got) == list(want)
    for key, w in want.items():
        g = got[key]
        assert type(g) is type(w), key
        if isinstance(w, float):
            assert (math.isnan(g) and math.isnan(w)) or (g == w and math.copysign(1, g) == math.copysign(1, w)), (
                key,
                g,
                w,
            )
        else:
            assert g == w, key


def blanket_flux_reference(thickness_cm, enrichment, phi0):
    """Dense solve of the blanket's diffusion system: front flux phi0, back 0."""
    e = min(1.0, max(0.0, enrichment))
    dx = thickness_cm / 99.0
    s = 0.02 + e * 0.15
    diff = 1.0 / ((s + 0.2 + 0.08) * 3.0)
    a = diff / (dx * dx)
    m = 98
    mat = np.diag(np.full(m, 2 * a + (s - 0.064))) - a * np.eye(m, k=1) - a * np.eye(m, k=-1)
    rhs = np.zeros(m)
    rhs[0] = a * phi0
    return np.concatenate(([phi0], np.linalg.solve(mat, rhs), [0.0]))


def blanket_reference(thickness_cm, enrichment, phi0):
    """(T, P, A, H) with the production integral evaluated by NumPy."""
    e = min(1.0, max(0.0, enrichment))
    own = blanket_flux_reference(thickness_cm, enrichment, phi0)
    ref = blanket_flux_reference(80.0, 0.9, max(phi0, 1.0))
    sigma = e * 0.15
    depth = max(thickness_cm * 0.01, 1e-9)
    dr = depth / 24
    r = (np.arange(24) + 0.5) * dr
    t = np.minimum(1.0, r / depth) * 99
    k = np.floor(t).astype(int)
    k1 = np.minimum(99, k + 1)
    u = t - k
    f = u * ref[k1] + (1 - u) * ref[k]
    rho = r + 2.0
    vb = rho * 1.7 * dr * (2 * np.pi / 72) * (2 * np.pi / 48)
    c = np.cos((np.arange(72) + 0.5) * 2 * np.pi / 72)
    ct = np.cos((np.arange(48) + 0.5) * 2 * np.pi / 48)
    w = np.maximum(c * c * 0.4 + 0.6, 0.2)[None, :] * f[:, None]
    vol = np.maximum(rho[:, None] * c[None, :] + 6.2, 0.1) * vb[:, None]
    h = float(np.sum((ct * 0.05 + 1.0)[None, None, :] * (w * vol)[:, :, None]) * sigma * 1e6)
    t_ratio = min(2.0, max(0.5, (1 - math.exp(e * thickness_cm / -80)) * 1.5 + 0.5))
    h_pos = h if h > 0 else 0.0
    a_ratio = min(1.0, max(1e-12, np.mean(np.abs(own)) / phi0))
    return t_ratio, 2.82e-12 * h_pos, a_ratio, h_pos


# ---------------------------------------------------------------------------
# Breeding blanket


@pytest.mark.parametrize(
    "thickness_cm, enrichment, phi0",
    [
        (80.0, 0.6, 1e14),
        (80.0, 0.9, 1.0),
        (30.0, 0.2, 2.5e12),
        (150.0, 1.0, 7.0),
        (5.0, 0.05, 1e18),
    ],
)
def test_blanket_matches_dense_solve_and_numpy_integral(thickness_cm, enrichment, phi0):
    got = dd.PyBreedingBlanket(thickness_cm, enrichment).solve_transport(phi0)
    want = blanket_reference(thickness_cm, enrichment, phi0)
    assert isinstance(got, tuple) and len(got) == 4
    assert got[0] == want[0]  # closed form, same operations
    assert got[1:] == pytest.approx(want[1:], rel=1e-10, abs=0.0)


def test_default_blanket_breeding_ratio():
    t_ratio = dd.PyBreedingBlanket().solve_transport(1e14)[0]
    assert t_ratio == (1 - math.exp(0.6 * 80.0 / -80)) * 1.5 + 0.5
    assert t_ratio == pytest.approx(1.177, abs=1e-3)


@pytest.mark.parametrize("stored, given", [(1.0, 1.7), (0.0, -0.3), (0.35, 0.35)])
def test_enrichment_is_clamped_to_unit_interval(stored, given):
    assert dd.PyBreedingBlanket(60.0, given).solve_transport(3e13) == dd.PyBreedingBlanket(60.0, stored).solve_transport(
        3e13
    )


def test_no_lithium6_breeds_nothing():
    t_ratio, p, a_ratio, h = dd.PyBreedingBlanket(80.0, 0.0).solve_transport(1e14)
    assert (t_ratio, p, h) == (0.5, 0.0, 0.0)
    assert 1e-12 <= a_ratio <= 1.0


def test_mean_flux_ratio_is_scale_free_and_production_saturates_below_unit_flux():
    b = dd.PyBreedingBlanket(80.0, 0.6)
    lo, half, one, big = (b.solve_transport(x) for x in (1e-3, 0.5, 1.0, 1e15))
    # The production integral uses the reference flux at max(phi0, 1).
    assert lo[1] == half[1] == one[1] and lo[3] == half[3] == one[3]
    assert big[3] == pytest.approx(1e15 * one[3], rel=1e-12)
    # The problem is linear in phi0.
    assert lo[2] == pytest.approx(big[2], rel=1e-12)


@pytest.mark.parametrize(
    "flux, text",
    [
        (0.0, "0"),
        (-0.0, "-0"),
        (-2.5, "-2.5"),
        (math.nan, "NaN"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_incident_flux_must_be_finite_and_positive(flux, text):
    with pytest.raises(ValueError) as info:
        dd.PyBreedingBlanket().solve_transport(flux)
    assert info.value.args == (f"incident_flux must be finite and > 0, got {text}",)


def test_zero_thickness_is_not_validated_and_propagates_nan():
    t_ratio, p, a_ratio, h = dd.PyBreedingBlanket(0.0, 0.6).solve_transport(1e14)
    assert t_ratio == 0.5
    assert math.isnan(a_ratio)
    assert h >= 0.0 and p == 2.82e-12 * h


def test_blanket_arguments_by_keyword_and_signatures():
    b = dd.PyBreedingBlanket(enrichment=0.6, thickness_cm=80.0)
    assert b.solve_transport(incident_flux=1e14) == dd.PyBreedingBlanket().solve_transport(1e14)
    assert dd.PyBreedingBlanket.__text_signature__ == "(thickness_cm=80.0, enrichment=0.6)"
    assert dd.PyBreedingBlanket.solve_transport.__text_signature__ == "($self, incident_flux)"


def test_blanket_argument_errors_name_the_argument():
    with pytest.raises(TypeError) as info:
        dd.PyBreedingBlanket(80.0, "rich")
    assert any("enrichment" in n for n in getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError):
        dd.PyBreedingBlanket().solve_transport()


# ---------------------------------------------------------------------------
# Design evaluation

DESIGN_KEYS = [
    "R",
    "B",
    "Ip",
    "Model_Regime",
    "P_fus",
    "Q",
    "Wall_Load",
    "Div_Load_Baseline",
    "Shadow_Fraction",
    "Div_Load_Optimized",
    "Div_Load",
    "B_peak_HTS_T",
    "Zeff_Est",
    "Constraint_OK",
    "beta_N_eff",
    "Cost",
]


def test_reference_design_point():
    d = dd.py_evaluate_design(3.0, 10.0, 10.0)
    assert list(d) == DESIGN_KEYS
    assert d["Model_Regime"] == "physics_scaling_surrogate"
    assert d["Q"] == pytest.approx(41.48, abs=5e-3)
    assert d["P_fus"] == 50 * d["Q"]
    assert d["Wall_Load"] == pytest.approx(14.01, abs=5e-3)
    assert d["Div_Load_Baseline"] == pytest.approx(3.368, abs=5e-4)
    assert d["Shadow_Fraction"] == pytest.approx(0.2784, abs=5e-5)
    assert d["Div_Load_Optimized"] == pytest.approx(2.824, abs=5e-4)
    assert d["Div_Load"] == d["Div_Load_Optimized"]
    assert d["B_peak_HTS_T"] == 17.8
    assert d["Zeff_Est"] == pytest.approx(0.1899, abs=5e-5)
    assert d["Cost"] == 270.0
    assert d["beta_N_eff"] == 2.97472
    assert d["Constraint_OK"] is True


@pytest.mark.parametrize(
    "args",
    [
        (3.0, 10.0, 10.0),
        (2.0, 4.0, 5.0),
        (8.9, 11.9, 24.9),
        (1.2, 5.3, 0.7),  # R < 1.6 raises Zeff
        (6.2, 5.3, 15.0, 10.0, 0.2, 12.0),
        (0.5, 30.0, 40.0),  # large P_heat: shadow fraction hits its limits
        (4.0, 0.1, 3.0),  # x held at 0.4
        (0.0, 5.0, 10.0),
        (3.0, 0.0, 10.0),
        (3.0, -5.0, 10.0),
        (math.nan, 5.0, 10.0),
        (3.0, math.inf, 10.0),
        (3.0, 5.0, math.nan, math.nan, math.nan, math.nan),
    ],
)
def test_surrogate_matches_reference_bit_for_bit(args):
    assert_same_dict(dd.py_evaluate_design(*args), surrogate_reference(*args))


def test_surrogate_limits_hold_over_random_inputs():
    rng = np.random.default_rng(5)
    for r, b, ip in zip(rng.uniform(0.1, 20, 300), rng.uniform(0.1, 30, 300), rng.uniform(0.1, 60, 300)):
        d = dd.py_evaluate_design(float(r), float(b), float(ip))
        assert 0.0 <= d["Shadow_Fraction"] <= 0.85
        assert 0.15 <= d["Zeff_Est"] <= 0.8
        assert d["Div_Load_Optimized"] >= 1e-6


@pytest.mark.parametrize(
    "kwargs, ok",
    [
        ({}, True),
        ({"hts_peak_cap_t": 17.79}, False),
        ({"hts_peak_cap_t": 17.8}, True),
        ({"zeff_cap": 0.15}, False),
        ({"divertor_flux_cap_mw_m2": 2.0}, False),
        ({"divertor_flux_cap_mw_m2": math.nan}, False),
    ],
)
def test_constraint_flag_follows_each_limit(kwargs, ok):
    assert dd.py_evaluate_design(r=3.0, b=10.0, i_p=10.0, **kwargs)["Constraint_OK"] is ok


NO_LIMITS = (math.inf, math.inf, math.inf)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("where", [0, 1, 2], ids=["R", "B", "Ip"])
@pytest.mark.parametrize("limits", [(), NO_LIMITS], ids=["default_limits", "no_limits"])
def test_non_finite_design_is_never_feasible(bad, where, limits):
    args = [6.2, 5.3, 15.0]
    args[where] = bad
    d = dd.py_evaluate_design(*args, *limits)
    assert d["Constraint_OK"] is False
    # The figures stay as computed; the floor and the clip leave finite-looking ones.
    assert_same_dict(d, surrogate_reference(*args, *limits))
    assert d["Div_Load_Optimized"] == 1e-6 and 0.15 <= d["Zeff_Est"] <= 0.8
    for key in ("P_fus", "Q", "Wall_Load", "Div_Load_Baseline", "Shadow_Fraction"):
        assert not math.isfinite(d[key]), key


@pytest.mark.parametrize("point", [(0.0, 5.0, 10.0), (3.0, 0.0, 10.0), (3.0, -5.0, 10.0)],
                         ids=["zero_R", "zero_B", "negative_B"])
@pytest.mark.parametrize("limits", [(), NO_LIMITS], ids=["default_limits", "no_limits"])
def test_design_with_a_nan_figure_is_never_feasible(point, limits):
    d = dd.py_evaluate_design(*point, *limits)
    assert d["Constraint_OK"] is False
    assert any(math.isnan(d[k]) for k in ("P_fus", "Wall_Load", "Div_Load_Baseline", "Shadow_Fraction"))
    assert_same_dict(d, surrogate_reference(*point, *limits))


@pytest.mark.parametrize(
    "point, limit, cap",
    [
        ((3.0, 12.0, 10.0), "hts_peak_cap_t", 21.0),  # coil field 21.24 T
        ((3.0, 10.0, 10.0), "divertor_flux_cap_mw_m2", 2.0),
        ((3.0, 10.0, 10.0), "zeff_cap", 0.15),
    ],
)
def test_an_infinite_limit_is_switched_off(point, limit, cap):
    assert dd.py_evaluate_design(*point, **{limit: cap})["Constraint_OK"] is False
    assert dd.py_evaluate_design(*point, **{limit: math.inf})["Constraint_OK"] is True


def test_design_argument_errors_in_parameter_order():
    with pytest.raises(TypeError) as info:
        dd.py_evaluate_design("3", None, 10.0)
    assert any("'r'" in n for n in getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError):
        dd.py_evaluate_design(3.0, 10.0)
    with pytest.raises(TypeError, match=r"^py_evaluate_design\(\) takes from 3 to 6 positional arguments but 7 were given$"):
        dd.py_evaluate_design(*[1.0] * 7)
    assert dd.py_evaluate_design.__text_signature__ == (
        "(r, b, i_p, divertor_flux_cap_mw_m2=45.0, zeff_cap=0.4, hts_peak_cap_t=21.0)"
    )


# ---------------------------------------------------------------------------
# Design scan


def test_scan_of_zero_samples_is_empty():
    assert dd.py_run_design_scan(0) == []


def test_scan_points_are_in_range_pass_the_filter_and_match_the_surrogate():
    points = dd.py_run_design_scan(n_samples=400)
    # About half the draws pass, so 4000 attempts give 400 points.
    assert len(points) == 400
    for d in points:
        r, b, ip = d["R"], d["B"], d["Ip"]
        assert 2.0 <= r < 9.0 and 4.0 <= b < 12.0 and 5.0 <= ip < 25.0
        a = r / 3
        q = (a * 5 * a * b) / (r * ip)
        assert q + q >= 3.0
        assert_same_dict(d, surrogate_reference(r, b, ip))


def test_scan_draws_reach_both_ends_of_each_range():
    points = dd.py_run_design_scan(3000)
    r = np.array([d["R"] for d in points])
    b = np.array([d["B"] for d in points])
    # The filter favours large R and B, but both ranges are reached end to end.
    assert r.min() < 2.5 and r.max() > 8.5
    assert b.min() < 5.0 and b.max() > 11.5


def test_two_scans_differ():
    assert dd.py_run_design_scan(5) != dd.py_run_design_scan(5)


@pytest.mark.parametrize("bad, exc", [(-1, OverflowError), (2.0, TypeError), (None, TypeError), (2**64, OverflowError)])
def test_scan_count_must_be_a_non_negative_int(bad, exc):
    with pytest.raises(exc) as info:
        dd.py_run_design_scan(bad)
    assert any("n_samples" in n for n in getattr(info.value, "__notes__", []))
