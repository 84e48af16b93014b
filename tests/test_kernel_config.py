"""Loading the reactor configuration through PyFusionKernel.

Every loading failure is OSError. The reader's texts and byte positions are
part of the interface: "JSON error: <message> at line L column C", where the
column counts bytes since the last line feed.
"""

import json
import os

import numpy as np
import pytest

from davure_dizize_native import PyFusionKernel

LIMIT = 10485760

BASE = {
    "reactor_name": "test",
    "grid_resolution": [9, 9],
    "dimensions": {"R_min": 1.0, "R_max": 3.0, "Z_min": -1.0, "Z_max": 1.0},
    "physics": {"plasma_current_target": 1.0e5, "vacuum_permeability": 1.25663706212e-6},
    "coils": [{"name": "PF", "r": 1.5, "z": 1.5, "current": 1.0e4}],
    "solver": {"max_iterations": 50, "convergence_threshold": 1e-9, "relaxation_factor": 1.0},
}


@pytest.fixture
def write(tmp_path):
    """Writes text or bytes to a fresh file and returns its path as str."""
    counter = iter(range(10**6))

    def _write(content):
        path = tmp_path / f"config{next(counter)}.json"
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
        return str(path)

    return _write


def one_line(**changes):
    cfg = dict(BASE)
    cfg.update(changes)
    return json.dumps(cfg, separators=(",", ":"))


def load_error(write, content):
    with pytest.raises(OSError) as info:
        PyFusionKernel(write(content))
    return str(info.value)


def test_valid_file_builds_grid_and_zero_fields(write):
    cfg = dict(BASE, grid_resolution=[65, 129])
    cfg["dimensions"] = {"R_min": 1.0, "R_max": 9.0, "Z_min": -5.0, "Z_max": 5.0}
    k = PyFusionKernel(write(json.dumps(cfg, indent=2)))
    assert k.grid_shape() == (65, 129)
    np.testing.assert_array_equal(k.get_r(), 1.0 + 0.125 * np.arange(65))
    np.testing.assert_array_equal(k.get_z(), -5.0 + 0.078125 * np.arange(129))
    assert k.get_psi().shape == (129, 65)
    assert not k.get_psi().any() and not k.get_j_phi().any()
    assert k.solver_method() == "sor"


def test_keyword_argument_and_array_record_forms(write):
    text = '["arrays", [3, 4], [1, 2, -1, 1], [1e6, 1.2566370614359173e-6], [["CS1", 1.0, 0.0, 1.0e6]], [5, 0.001, 0.5]]'
    k = PyFusionKernel(config_path=write(text))
    assert k.grid_shape() == (3, 4)


def test_unknown_keys_are_skipped_whatever_their_nesting_depth(write):
    deep = "[" * 1_000_000 + "]" * 1_000_000
    text = '{"comment": ' + deep + ', "note": {"a": [1, {"b": null}], "c": "x"},' + one_line()[1:]
    assert PyFusionKernel(write(text)).grid_shape() == (9, 9)


@pytest.mark.parametrize(
    "content, message",
    [
        ("", "JSON error: EOF while parsing a value at line 1 column 0"),
        ("{}", "JSON error: missing field `reactor_name` at line 1 column 2"),
        ("\ufeff{}", "JSON error: expected value at line 1 column 1"),
        ("{\n", "JSON error: EOF while parsing an object at line 2 column 0"),
        ('{"reactor_name": "a", "reactor_name": "a"}', "JSON error: duplicate field `reactor_name` at line 1 column 36"),
        ('{\n  "reactor_name": 5\n}', "JSON error: invalid type: integer `5`, expected a string at line 2 column 19"),
        ('{"reactor_name": "\u00e9", 5}', "JSON error: key must be a string at line 1 column 24"),
        ('{"reactor_name": "a\u0001"}', "JSON error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"),
        ('{"reactor_name": "\\ud800x"}', "JSON error: unexpected end of hex escape at line 1 column 25"),
        (one_line() + "\n{}", "JSON error: trailing characters at line 2 column 1"),
        (one_line().replace("1.0,", "1e400,", 1), "JSON error: number out of range at line 1 column 74"),
    ],
)
def test_document_errors_and_positions(write, content, message):
    assert load_error(write, content) == message


# grid_resolution values; the value starts at byte 41 of the one-line file.
@pytest.mark.parametrize(
    "value, message",
    [
        ("[64]", "invalid length 1, expected an array of length 2 at line 1 column 45"),
        ("[64, 64, 3]", "trailing characters at line 1 column 51"),
        ("[64.0, 64]", "invalid type: floating point `64.0`, expected u64 at line 1 column 46"),
        ("[-1, 64]", "invalid value: integer `-1`, expected u64 at line 1 column 44"),
        ("[-0, 64]", "invalid type: floating point `-0.0`, expected u64 at line 1 column 44"),
        ('"64"', 'invalid type: string "64", expected an array of length 2 at line 1 column 45'),
    ],
)
def test_grid_resolution_kinds(write, value, message):
    text = one_line(grid_resolution="@").replace('"@"', value)
    assert load_error(write, text) == "JSON error: " + message


@pytest.mark.parametrize(
    "changes, prefix",
    [
        ({"coils": {}}, "invalid type: map, expected a sequence"),
        ({"coils": [[1.0, 0.0, 1.0e6]]}, "invalid type: floating point `1.0`, expected a string"),
        ({"coils": [[]]}, "invalid length 1, expected struct CoilConfig with 4 elements"),
        ({"physics": {"plasma_current_target": 1, "vacuum_permeability": 1, "profiles": {}}}, "missing field `mode`"),
        ({"dimensions": {"r_min": 1.0, "R_max": 3.0, "Z_min": -1.0, "Z_max": 1.0}}, "missing field `R_min`"),
        ({"solver": {"max_iterations": 1.5, "convergence_threshold": 1, "relaxation_factor": 1}},
         "invalid type: floating point `1.5`, expected u64"),
        ({"dimensions": [1.0, 2.0, 3.0]}, "invalid length 3, expected struct GridDimensions with 4 elements"),
        ({"reactor_name": None}, "invalid type: null, expected a string"),
    ],
)
def test_record_shape_errors(write, changes, prefix):
    message = load_error(write, one_line(**changes))
    assert message.startswith("JSON error: " + prefix + " at line 1 column ")


@pytest.mark.parametrize(
    "changes",
    [
        {"physics": {"plasma_current_target": 1e5, "vacuum_permeability": 1e-6, "profiles": None}},
        {"physics": [1e5, 1e-6]},
        {"physics": {"plasma_current_target": 1e5, "vacuum_permeability": -1, "profiles": {"mode": "h"}}},
        {"coils": []},
        {"coils": [["CS1", 1.0, 0.0, 1.0e6]]},
        {"grid_resolution": [0, 5]},
        {"solver": {"max_iterations": 0, "convergence_threshold": -1, "relaxation_factor": 7, "sor_omega": 2.5}},
    ],
)
def test_values_are_not_checked_when_loading(write, changes):
    PyFusionKernel(write(one_line(**changes)))


def test_empty_grid_loads_and_fails_only_at_solve(write):
    k = PyFusionKernel(write(one_line(grid_resolution=[0, 5])))
    assert k.grid_shape() == (0, 5)
    assert k.get_r().shape == (0,) and k.get_psi().shape == (5, 0)
    with pytest.raises(RuntimeError, match=r"^Configuration error: grid dimensions must be >= 2 in both axes, got nz=5, nr=0$"):
        k.solve_equilibrium()


def test_one_point_grid_sits_at_the_minimum(write):
    cfg = dict(BASE, grid_resolution=[1, 1], dimensions={"R_min": 1.0, "R_max": 2.0, "Z_min": -1.0, "Z_max": 1.0})
    k = PyFusionKernel(write(json.dumps(cfg)))
    assert k.grid_shape() == (1, 1)
    assert k.get_r().tolist() == [1.0] and k.get_z().tolist() == [-1.0]
    assert k.get_psi().shape == (1, 1)
    with pytest.raises(RuntimeError, match=r"^Configuration error: grid dimensions must be >= 2 in both axes, got nz=1, nr=1$"):
        k.solve_equilibrium()


def test_file_system_errors(tmp_path):
    with pytest.raises(OSError, match=r"^IO error: No such file or directory \(os error 2\)$"):
        PyFusionKernel(str(tmp_path / "missing.json"))
    with pytest.raises(OSError, match=r"^IO error: Is a directory \(os error 21\)$"):
        PyFusionKernel(str(tmp_path))
    with pytest.raises(OSError, match=r"^IO error: file name contained an unexpected NUL byte$"):
        PyFusionKernel(str(tmp_path / "a\0b.json"))


def test_invalid_utf8_is_an_io_error(write):
    text = one_line().replace('"test"', '"t\xffst"').encode("latin-1")
    assert load_error(write, text) == "IO error: stream did not contain valid UTF-8"


def test_size_limit_is_inclusive(write):
    exact = one_line().encode()
    exact += b" " * (LIMIT - len(exact))
    assert PyFusionKernel(write(exact)).grid_shape() == (9, 9)

    path = write(b"x" * (LIMIT + 1))
    with pytest.raises(OSError) as info:
        PyFusionKernel(path)
    assert str(info.value) == f"Configuration error: configuration file exceeds 10485760 byte limit: {path}"


def test_endless_device_is_refused_before_reading():
    # /dev/zero reports size 0 and never ends: it is no regular file.
    if not os.path.exists("/dev/zero"):
        pytest.skip("no /dev/zero")
    with pytest.raises(OSError, match=r"^IO error: not a regular file$"):
        PyFusionKernel("/dev/zero")


@pytest.mark.parametrize("arg", [None, 5, b"config.json"])
def test_path_must_be_a_str(arg):
    with pytest.raises(TypeError):
        PyFusionKernel(arg)


def test_path_object_is_refused(tmp_path):
    with pytest.raises(TypeError):
        PyFusionKernel(tmp_path / "config.json")


@pytest.mark.parametrize(
    "resolution",
    [[100000, 100000], [4294967296, 4294967296], [2**63, 3], [18446744073709551615, 18446744073709551615]],
)
def test_impossible_grid_is_a_memory_error(write, resolution):
    with pytest.raises(MemoryError):
        PyFusionKernel(write(one_line(grid_resolution=resolution)))
