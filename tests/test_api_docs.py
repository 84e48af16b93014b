"""docs/api.md covers the module as it is: one section per name in __all__, call
forms that match the signatures, every method and attribute named in its class's
section, and every key of a returned dict listed."""

import ast
import inspect
import json
import pydoc
import re
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import davure_dizize_native as dd

DOC = (Path(__file__).resolve().parents[1] / "docs" / "api.md").read_text(encoding="utf-8")
ENTRIES = [name for name in dd.__all__ if name != "__version__"]


def _sections():
    """Text under each '### `name`' heading, up to the next heading."""
    out, name = {}, None
    for line in DOC.splitlines():
        if line.startswith(("## ", "### ")):
            m = re.fullmatch(r"### `(\w+)`", line)
            name = m.group(1) if m else None
            if name is not None:
                out[name] = []
        elif name is not None:
            out[name].append(line)
    return {k: "\n".join(v) for k, v in out.items()}


SECTIONS = _sections()


def _call_forms(text, name):
    return [ast.parse(span, mode="eval").body for span in re.findall(rf"`({re.escape(name)}\([^`]*\))`", text)]


def _check_call_forms(text, name, signature):
    calls = _call_forms(text, name)
    assert calls, f"no call form `{name}(...)`"
    params = [p for p in signature.parameters.values() if p.name != "self"]
    required = [p.name for p in params if p.default is p.empty]
    defaulted = [p for p in params if p.default is not p.empty]
    for call in calls:
        form = ast.unparse(call)
        assert [getattr(a, "id", None) for a in call.args] == required, form
        assert [k.arg for k in call.keywords] == [p.name for p in defaulted], form
        for kw, p in zip(call.keywords, defaulted):
            # The module shows "..." where the default is computed; the reference gives the value.
            if p.default is not Ellipsis:
                assert ast.literal_eval(kw.value) == p.default, form


def test_sections_name_exactly_the_modules_entries():
    assert sorted(SECTIONS) == sorted(ENTRIES)
    assert "`__version__`" in DOC and dd.__version__ in DOC


@pytest.mark.parametrize("name", ENTRIES)
def test_entry_is_documented_in_its_section(name):
    text, obj = SECTIONS[name], getattr(dd, name)
    if not isinstance(obj, type):
        _check_call_forms(text, name, inspect.signature(obj))
        return
    if obj.__text_signature__ is not None:  # has a constructor
        _check_call_forms(text, name, inspect.signature(obj))
    for member, value in vars(obj).items():
        if member.startswith("_"):
            continue
        if callable(value) or isinstance(value, staticmethod):
            _check_call_forms(text, member, inspect.signature(getattr(obj, member)))
        else:
            assert f"`{member}`" in text, f"{name}.{member} is not named in its section"


THETA = np.zeros(6)
RHO = np.linspace(0.0, 1.0, 101)
LAYERS = ([0, 3, 6], np.ones((2, 2)), np.zeros((2, 2)), np.zeros(2))


@pytest.mark.parametrize(
    "section, call",
    [
        ("py_kuramoto_step", lambda: dd.py_kuramoto_step(THETA, THETA, 0.01, 1.0)),
        ("py_kuramoto_run", lambda: dd.py_kuramoto_run(THETA, THETA, 2, 0.01, 1.0)),
        ("py_upde_tick", lambda: dd.py_upde_tick(THETA, THETA, *LAYERS, 0.01, 0.0)),
        ("py_upde_run", lambda: dd.py_upde_run(THETA, THETA, *LAYERS, 2, 0.01, 0.0)),
        ("py_solve_frc_equilibrium", lambda: dd.py_solve_frc_equilibrium(RHO, 1e20, 500.0, 500.0, 1e5, 0.5, 0.5)),
        ("py_rotating_frc_bvp_acceptance_status", dd.py_rotating_frc_bvp_acceptance_status),
        ("py_evaluate_design", lambda: dd.py_evaluate_design(6.2, 5.3, 15.0)),
    ],
)
def test_every_returned_key_is_listed(section, call):
    text = SECTIONS[section]
    missing = [key for key in call() if f"`{key}`" not in text and f'`"{key}"`' not in text]
    assert not missing


# ---------------------------------------------------------------- statements of the reference, run

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def _raised(call):
    with pytest.raises(BaseException) as ei:
        call()
    return ei.value


def _config(tmp_path, change=None, text=None):
    """examples/iter_like.json, changed in place by `change`, or `text` as it stands."""
    path = tmp_path / "reactor.json"
    if text is None:
        config = json.loads((EXAMPLES / "iter_like.json").read_text())
        if change is not None:
            change(config)
        text = json.dumps(config, indent=2)
    path.write_text(text)
    return str(path)


def _tomography_count_mismatch():
    tomo = dd.PyTomography([((4.0, -1.0), (8.0, 1.0))], (4.0, 8.0), (-2.0, 2.0), 4)
    tomo.reconstruct([1.0, 2.0])


def _huge_current(config):
    config["physics"]["plasma_current_target"] = 1e200


@pytest.mark.parametrize(
    "call, kind",
    [
        (lambda _: dd.shafranov_bv("6.2", 2.0, 15.0), TypeError),
        (lambda _: dd.py_kuramoto_step(np.zeros(8)[::2], np.zeros(4), 0.01, 1.0), TypeError),
        (lambda tmp: dd.PyFusionKernel(_config(tmp, text="{}")), OSError),
        (lambda _: dd.PyTomography([((4.0, -1.0), (8.0, 1.0))], (4.0, 8.0), (-2.0, 2.0), 1), BaseException),
        (lambda _: _tomography_count_mismatch(), BaseException),
        (lambda _: dd.PyFusionKernel(str(EXAMPLES / "missing.json")), FileNotFoundError),
        (lambda tmp: dd.PyFusionKernel(_config(tmp, _huge_current)).solve_equilibrium(), RuntimeError),
    ],
    ids=["float_from_str", "strided_phase", "missing_field", "one_pixel", "signal_count", "no_file", "huge_current"],
)
def test_quoted_messages_are_the_raised_ones(tmp_path, call, kind):
    err = _raised(lambda: call(tmp_path))
    assert isinstance(err, kind)
    for line in str(err).splitlines():
        assert line in DOC, line


def _fno_archive(tmp_path, n_layers):
    path = tmp_path / "fno.npz"
    w = np.ones(4)
    np.savez(path, modes=np.array([2]), width=np.array([4]), n_layers=np.array([n_layers]),
             lift_w=w, lift_b=w, project_w=w, project_b=w[:1])
    return str(path)


FP_RUN = (1e-3, 0.0, 1e20, 1000.0, 1.0)
N_SPECTRAL = 759_250_125  # the first n whose n x n complex grid overflows the address range (2^63 bytes)
GRID_TEXT = "spectral grid of n x n values exceeds the address range"
RUN_TEXT = "result buffer for n_steps exceeds the address range"
GK_PHI = np.zeros((16, 16, 64), complex)
E03 = np.zeros((0, 3))
EMPTY_BAND = dd.PyRmfAotCertificate(max_freq_hz=1e5, min_freq_hz=5e6)
NUMPY1 = np.lib.NumpyVersion(np.__version__) < "2.0.0"


# Each documented InternalFailure, with the size just below it where the entry names one
# (just below the grid sizes, the constructors fill axes of n values first: not cheap).
@pytest.mark.parametrize(
    "section, call, text, below",
    [
        ("PyFnoController", lambda tmp: dd.PyFnoController.from_npz(_fno_archive(tmp, 2**56)), "capacity overflow",
         lambda tmp: dd.PyFnoController.from_npz(_fno_archive(tmp, 2**40))),
        ("PySnnPool", lambda _: dd.PySnnPool(n_neurons=2**62), "capacity overflow", None),
        ("PyNativeFlightSim", lambda _: dd.PyNativeFlightSim(control_hz=1e-20).run_shot(1e20),
         "cannot convert float seconds to Duration: value is either too big or NaN", None),
        ("PyNativeFlightSim", lambda _: dd.PyNativeFlightSim(control_hz=1e-18).run_shot(1e19),
         "overflow when adding duration to instant", None),
        ("PyHallMHD", lambda _: dd.PyHallMHD(N_SPECTRAL), GRID_TEXT, None),
        ("PyDriftWave", lambda _: dd.PyDriftWave(N_SPECTRAL), GRID_TEXT, None),
        ("PyDriftWave", lambda _: dd.PyDriftWave(0).step(), None, None),
        ("PyHallMHD", lambda _: dd.PyHallMHD(4, seed=1).run(2**59), RUN_TEXT,
         lambda _: dd.PyHallMHD(4, seed=1).run(2**59 - 1)),
        ("PyReducedMHD", lambda _: dd.PyReducedMHD().run(2**59), RUN_TEXT, lambda _: dd.PyReducedMHD().run(2**59 - 1)),
        ("PyFokkerPlanckSolver", lambda _: dd.PyFokkerPlanckSolver(4).run(2**59, *FP_RUN), RUN_TEXT,
         lambda _: dd.PyFokkerPlanckSolver(4).run(2**59 - 1, *FP_RUN)),
        ("PyFokkerPlanckSolver", lambda _: dd.PyFokkerPlanckSolver(np_grid=0).step(*FP_RUN),
         "Fokker-Planck step on an empty momentum grid", None),
        pytest.param("PyNonlinearGKSolver",
                     lambda _: dd.PyNonlinearGKSolver().step(np.zeros((1,) * 33, complex), GK_PHI, 0.0, 0.1),
                     "array rank above 32", None,
                     marks=pytest.mark.skipif(NUMPY1, reason="NumPy 1 has no arrays of more than 32 dimensions")),
        ("multigrid_vcycle", lambda _: dd.multigrid_vcycle(E03, E03, 1.0, 2.0, -1.0, 1.0, 3, 0), None, None),
        ("measure_magnetics", lambda _: dd.measure_magnetics(np.ones((3, 3)), 0, 3, 4.0, 8.0, -7.0, 7.0), None, None),
        ("PyRmfController", lambda _: dd.PyRmfController(dd.PyRmfConfig(aot_safety=EMPTY_BAND)).step(0.1), None, None),
    ],
    ids=["fno_layers", "snn_neurons", "flight_period", "flight_schedule", "hall_grid", "drift_grid", "drift_empty",
         "hall_run", "sawtooth_run", "fokker_planck_run", "fokker_planck_empty", "gk_rank", "multigrid_empty",
         "magnetics_empty", "rmf_empty_band"],
)
def test_internal_failures_are_listed_under_their_entry(tmp_path, section, call, text, below):
    err = _raised(lambda: call(tmp_path))
    assert type(err).__name__ == "InternalFailure" and not isinstance(err, Exception)
    assert "`InternalFailure" in SECTIONS[section]
    if text is not None:
        assert str(err) == text and text in SECTIONS[section]
    if below is not None:  # the figure in the text is the first size that fails so
        assert not type(_raised(lambda: below(tmp_path))).__name__ == "InternalFailure"


class _Index:
    def __index__(self):
        return 3


class _Float:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "value, as_float",
    [(6, 6.0), (True, 1.0), (np.float32(0.5), 0.5), (np.int64(7), 7.0), (np.array(2.0), 2.0),
     (_Index(), 3.0), (_Float(), 2.5), (Decimal("1.5"), 1.5), (Fraction(1, 4), 0.25)],
)
def test_float_parameters_take_numbers(value, as_float):
    assert dd.shafranov_bv(value, 1.0, 1.0) == dd.shafranov_bv(as_float, 1.0, 1.0)


@pytest.mark.parametrize("value, kind", [("6.2", TypeError), (10**400, OverflowError), (None, TypeError)])
def test_float_parameters_refuse_other_things(value, kind):
    with pytest.raises(kind):
        dd.shafranov_bv(value, 1.0, 1.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda: dd.measure_magnetics(np.ones((9, 9)), 9, 9, 4.0, 8.0, -4.0, 4.0),
        lambda: dd.multigrid_vcycle(np.zeros((9, 9)), np.zeros((9, 9)), 1.0, 2.0, -1.0, 1.0, 9, 9)[0],
        lambda: dd.py_kuramoto_run(THETA, THETA, 3, 0.01, 1.0)["R_hist"],
        lambda: dd.py_upde_run(THETA, THETA, *LAYERS, 3, 0.01, 0.0)["V_layer_hist"],
        lambda: dd.PyNeuralTransport().predict_profile(np.ones((4, 10))),
        lambda: dd.PyDriftWave(16, seed=1).step(),
    ],
    ids=["magnetics", "multigrid", "kuramoto_hist", "upde_2d", "neural_2d", "drift_wave"],
)
def test_results_are_independent_copies_without_owndata(call):
    first = call()
    assert first.flags.c_contiguous and first.flags.writeable
    assert not first.flags.owndata and first.base is not None
    expected = call()
    first[...] = -1.0
    np.testing.assert_array_equal(call(), expected)


def test_probe_19_equals_probe_0_only_to_rounding():
    psi = np.random.default_rng(3).normal(size=(129, 129))
    out = dd.measure_magnetics(psi, 129, 129, 2.0, 10.0, -7.0, 7.0)
    assert out[19] != out[0]
    assert out[19] == pytest.approx(out[0], rel=1e-10)


def test_zero_thickness_blanket_has_nan_flux_ratio():
    for thickness in (0.0, 1e-155):
        _, _, ratio, _ = dd.PyBreedingBlanket(thickness_cm=thickness).solve_transport(1e14)
        assert np.isnan(ratio)
    assert 1e-12 <= dd.PyBreedingBlanket().solve_transport(1e14)[2] <= 1.0


def _set_profiles(value):
    def change(config):
        if value == "absent":
            del config["physics"]["profiles"]
        else:
            config["physics"]["profiles"] = value
    return change


@pytest.mark.parametrize(
    "profiles, refusal",
    [
        ("absent", None),
        (None, None),
        ({"mode": "anything", "other": [1, {"x": 2}]}, None),
        ({"mode": "l", "p_prime": {"ped_top": 0.9}}, None),
        ({}, "missing field `mode`"),
        ({"mode": 3}, "invalid type: integer `3`, expected a string"),
        ({"mode": "h", "ff_prime": 1}, "expected struct PedestalParams"),
        ("h-mode", "expected struct ProfileConfig"),
    ],
)
def test_profiles_are_read_though_unused(tmp_path, profiles, refusal):
    path = _config(tmp_path, _set_profiles(profiles))
    if refusal is None:
        dd.PyFusionKernel(path)
    else:
        assert refusal in str(_raised(lambda: dd.PyFusionKernel(path)))


def test_missing_field_position_is_the_closing_brace_of_its_object(tmp_path):
    path = _config(tmp_path, lambda c: c["dimensions"].pop("R_max"))
    message = str(_raised(lambda: dd.PyFusionKernel(path)))
    line, column = map(int, re.search(r"missing field `R_max` at line (\d+) column (\d+)$", message).groups())
    text = Path(path).read_text().splitlines()
    assert text[line - 1][column - 1] == "}" and '"Z_max"' in text[line - 2]


def _scale_current(config):
    config["physics"]["plasma_current_target"] /= 1e6


def _pf2_times_100(config):
    config["coils"][1]["current"] *= 100


@pytest.mark.parametrize(
    "change, shown, found",
    [
        (None, "EquilibriumResult(converged=true, iters=258, residual=9.51e-7)", True),
        (_scale_current, "EquilibriumResult(converged=true, iters=17, residual=9.20e-7)", False),
        (_pf2_times_100, "EquilibriumResult(converged=true, iters=23, residual=9.84e-7)", False),
    ],
    ids=["as_shipped", "current_in_ma", "pf2_x100"],
)
def test_converged_is_checked_against_the_grid_as_documented(tmp_path, change, shown, found):
    kernel = dd.PyFusionKernel(_config(tmp_path, change))
    kernel.set_solver_method("multigrid")
    res = kernel.solve_equilibrium()
    assert repr(res) == shown and shown in DOC
    snippet = re.search(r"```python\n(.*?)```", SECTIONS["PyEquilibriumResult"], re.S).group(1)
    scope = {"kernel": kernel, "res": res}
    exec(snippet, scope)
    assert scope["plasma_found"] == found and scope["diverted"] == found


def test_axis_and_x_point_are_read_before_the_last_relaxed_update(tmp_path):
    kernel = dd.PyFusionKernel(str(EXAMPLES / "iter_like.json"))  # the README example
    kernel.set_solver_method("multigrid")
    res = kernel.solve_equilibrium()
    shown = f"`psi_axis` is {res.psi_axis:.9f} and `get_psi().max()` {kernel.get_psi().max():.9f}"
    assert shown in " ".join(SECTIONS["PyEquilibriumResult"].split())

    def one_less(config):
        config["solver"]["max_iterations"] = res.iterations - 1

    earlier = dd.PyFusionKernel(_config(tmp_path, one_less))
    earlier.set_solver_method("multigrid")
    earlier.solve_equilibrium()
    psi, r, z = earlier.get_psi(), earlier.get_r(), earlier.get_z()
    i, j = np.unravel_index(psi.argmax(), psi.shape)
    assert (res.psi_axis, res.axis_r, res.axis_z) == (psi.max(), r[j], z[i])
    assert res.psi_boundary == psi[list(z).index(res.x_point_z), list(r).index(res.x_point_r)]


STUB = Path(__file__).resolve().parents[1] / "src" / "python" / "davure_dizize_native.pyi"


def _stub_classes_without_constructor():
    """Classes whose stub __new__ takes a positional argument typed Never."""
    out = set()
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == "__new__":
                    if any(a.annotation is not None and ast.unparse(a.annotation) == "Never"
                           for a in item.args.posonlyargs):
                        out.add(node.name)
    return out


def test_classes_without_constructor_agree_in_module_stubs_and_reference():
    module = {name for name in ENTRIES if isinstance(getattr(dd, name), type)
              and getattr(dd, name).__text_signature__ is None}
    listed = re.search(r"Result classes without a\s+constructor \(([^)]*)\)", DOC).group(1)
    assert set(re.findall(r"`(\w+)`", listed)) == module
    assert _stub_classes_without_constructor() == module
    for name in module:
        with pytest.raises(TypeError):
            getattr(dd, name)()


def test_computed_defaults_show_as_ellipsis_and_are_not_a_value():
    objs = [getattr(dd, name) for name in ENTRIES]
    objs += [getattr(o, m) for o in objs if isinstance(o, type) for m in vars(o) if not m.startswith("_")]
    shown = [f for f in objs if "=..." in (getattr(f, "__text_signature__", None) or "")]
    assert shown
    for f in shown:
        params = inspect.signature(f).parameters.values()
        computed = [p.name for p in params if p.default is Ellipsis]
        assert computed and all(f"{name}=Ellipsis" in pydoc.render_doc(f) for name in computed), f
        with pytest.raises(TypeError, match="ellipsis"):  # 1 is a fine float or int argument
            f(*[1] * sum(p.default is p.empty for p in params), **{computed[0]: ...})


# ---------------------------------------------------------------- the Petri-net products' summation order


def _lanes(a, b):
    """Eight lanes over the complete blocks, combined 0 + (p0 + p4), + (p1 + p5), ..., then the rest in order."""
    p = [0.0] * 8
    for j in range(len(a) // 8 * 8):
        p[j % 8] += a[j] * b[j]
    s = 0.0 + (p[0] + p[4])
    for k in (1, 2, 3):
        s += p[k] + p[k + 4]
    for j in range(len(a) // 8 * 8, len(a)):
        s += a[j] * b[j]
    return s


def _index_order(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s += x * y
    return s


def _reversed_view(x):
    """The same values in a view of negative stride."""
    return x[::-1].copy()[::-1]


def _spaced(x):
    """The same values, every other element of a wider array."""
    wide = np.zeros(x.shape[:-1] + (2 * x.shape[-1],))
    wide[..., ::2] = x
    return wide[..., ::2]


RNG = np.random.default_rng(11)
MATRIX = RNG.normal(size=(8, 19)) * 10.0 ** RNG.uniform(-3, 3, size=(8, 19))
VECTOR = RNG.normal(size=19)


@pytest.mark.parametrize(
    "m, v, order",
    [
        (MATRIX, VECTOR, _lanes),
        (np.ascontiguousarray(MATRIX[:, :7]), VECTOR[:7].copy(), _index_order),  # fewer than eight columns: no lanes
        (MATRIX, _reversed_view(VECTOR), _index_order),
        (MATRIX, _spaced(VECTOR), _index_order),
        (np.asfortranarray(MATRIX), VECTOR, _index_order),
        (MATRIX[:, ::-1].copy()[:, ::-1], VECTOR, _index_order),
        (_spaced(MATRIX), VECTOR, _index_order),
        (_reversed_view(MATRIX), VECTOR, _lanes),  # the rows in reverse, each still unit-stride
        (np.vstack([MATRIX, MATRIX])[::2], VECTOR, _lanes),  # rows apart but each unit-stride, read from a copy
    ],
    ids=["c_order", "seven_columns", "reversed_vector", "strided_vector", "fortran", "reversed_columns",
         "strided_columns", "reversed_rows", "row_step"],
)
def test_dense_activations_sum_in_the_order_the_layout_fixes(m, v, order):
    assert m.shape[1] < 8 or any(_lanes(row, v) != _index_order(row, v) for row in m)  # the orders tell apart
    expected = [order(row, v) for row in m]
    assert dd.korvel_dense_activations(m, v).tolist() == expected
    assert dd.korvel_dense_activations(v, m).tolist() == expected


def test_layout_example_differs_in_the_last_bit():
    m, v = np.full((1, 9), 0.1), np.ones(9)
    lanes, index = dd.korvel_dense_activations(m, v)[0], dd.korvel_dense_activations(m, _reversed_view(v))[0]
    assert (lanes, index) == (_lanes(m[0], v), _index_order(m[0], v))
    assert np.nextafter(lanes, 0.0) == index
    text = " ".join(SECTIONS["korvel_dense_activations"].split())
    assert f"the result is {float(lanes)!r}, and {float(index)!r} for `v[::-1].copy()[::-1]`" in text


# Every sum below 1, so nothing is clipped; a draw in which each column's two orders differ.
_DRAW = np.random.default_rng(33)
W_IN = _DRAW.uniform(0.0, 0.05, size=(19, 3))
FIRING = _DRAW.uniform(0.0, 1.0, size=19)


@pytest.mark.parametrize(
    "w_in, w_out, consumed, produced",
    [
        (W_IN, np.ascontiguousarray(W_IN.T), _index_order, _lanes),
        (np.asfortranarray(W_IN), np.asfortranarray(W_IN.T), _lanes, _index_order),
        (W_IN[:, :1].copy(), W_IN.T[:1].copy(), _lanes, _lanes),  # one place: a column's elements adjacent
    ],
    ids=["c_order", "fortran", "one_place"],
)
def test_marking_update_sums_w_in_by_its_columns(w_in, w_out, consumed, produced):
    p = w_in.shape[1]
    assert all(_lanes(c, FIRING) != _index_order(c, FIRING) for c in w_in.T)  # the orders tell apart here
    got = dd.korvel_marking_update(np.ones(p), w_in, np.zeros_like(w_out), FIRING)
    assert got.tolist() == [1.0 - consumed(w_in[:, j], FIRING) for j in range(p)]
    got = dd.korvel_marking_update(np.zeros(p), np.zeros_like(w_in), w_out, FIRING)
    assert got.tolist() == [produced(w_out[j], FIRING) for j in range(p)]


def test_marking_update_example():
    text = " ".join(SECTIONS["korvel_marking_update"].split())
    w_in, f = np.full((9, 2), 0.1), np.ones(9)
    c = dd.korvel_marking_update(np.ones(2), w_in, np.zeros((2, 9)), f)
    fortran = dd.korvel_marking_update(np.ones(2), np.asfortranarray(w_in), np.zeros((2, 9)), f)
    assert c[0] == c[1] and fortran[0] == fortran[1] and c[0] != fortran[0]
    shown = f"the result is {float(c[0])!r} in each place, and {float(fortran[0])!r} for `np.asfortranarray(w_in)`"
    assert shown in text


# ---------------------------------------------------------------- what Constraint_OK does not check


@pytest.mark.parametrize(
    "r, b, i_p, sign",
    [(-1.0, 5.3, 15.0, -1.0), (-6.2, 5.3, 15.0, -1.0), (6.2, 5.3, 0.0, 0.0)],
    ids=["radius_minus_1", "radius_minus_6_2", "no_current"],
)
def test_unphysical_finite_designs_can_pass(r, b, i_p, sign):
    d = dd.py_evaluate_design(r, b, i_p)
    assert d["Constraint_OK"] is True
    assert all(np.sign(d[key]) == sign for key in ("P_fus", "Q", "Wall_Load"))
    assert np.sign(d["Cost"]) == np.sign(r)


def test_negative_current_gives_the_figures_of_its_magnitude():
    plus, minus = dd.py_evaluate_design(6.2, 5.3, 15.0), dd.py_evaluate_design(6.2, 5.3, -15.0)
    assert {k: v for k, v in plus.items() if k != "Ip"} == {k: v for k, v in minus.items() if k != "Ip"}
