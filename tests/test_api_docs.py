"""docs/api.md covers the module as it is: one section per name in __all__, call
forms that match the signatures, every method and attribute named in its class's
section, and every key of a returned dict listed."""

import ast
import inspect
import re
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
