"""The binding frame, exercised through a probe extension compiled from the frame's own
sources (tests/frame_probe): array exchange, converters, classes, borrows, errors.

The probe's entries echo what they receive, so each test compares against NumPy or
Python computing the same thing."""
import gc
import importlib.util
import pathlib
import subprocess
import sys
import weakref

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent


def _load_builder():
    spec = importlib.util.spec_from_file_location("frame_probe_build", HERE / "frame_probe" / "build.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


probe_build = _load_builder()


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    so = probe_build.build(tmp_path_factory.mktemp("frame_probe"))
    spec = importlib.util.spec_from_file_location("frame_probe", so)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def notes(exc):
    return getattr(exc, "__notes__", [])


# ---------------------------------------------------------------------------
# Array arguments
# ---------------------------------------------------------------------------

def _structured_field():
    # float64 field at byte offset 4 of a 12-byte record: stride 12, misaligned.
    rec = np.zeros(5, dtype=[("pad", "<f4"), ("x", "<f8")])
    rec["x"] = [1.5, -2.0, 3.25, 1e300, -0.0]
    return rec["x"]


ONE_D = {
    "contiguous": lambda: np.arange(6.0),
    "reversed": lambda: np.arange(6.0)[::-1],
    "step2": lambda: np.arange(10.0)[::2],
    "broadcast_zero_stride": lambda: np.broadcast_to(np.float64(7.0), (4,)),
    "structured_field_stride12": _structured_field,
    "empty": lambda: np.zeros(0),
    "column_of_2d": lambda: np.arange(12.0).reshape(3, 4)[:, 1],
}

TWO_D = {
    "c_order": lambda: np.arange(12.0).reshape(3, 4),
    "fortran": lambda: np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    "transposed": lambda: np.arange(12.0).reshape(3, 4).T,
    "reversed_both": lambda: np.arange(12.0).reshape(3, 4)[::-1, ::-2],
    "broadcast_rows": lambda: np.broadcast_to(np.arange(3.0), (4, 3)),
    "empty_rows": lambda: np.zeros((0, 5)),
}


@pytest.mark.numpy1
@pytest.mark.parametrize("make", ONE_D.values(), ids=ONE_D.keys())
def test_1d_view_reads_logical_order_for_any_strides(probe, make):
    a = make()
    out = probe.echo1(a)
    assert out.dtype == np.float64 and out.shape == a.shape
    assert np.array_equal(out, np.array(a), equal_nan=True)
    assert np.signbit(out).tolist() == np.signbit(np.array(a)).tolist()


@pytest.mark.numpy1
@pytest.mark.parametrize("make", TWO_D.values(), ids=TWO_D.keys())
def test_2d_view_and_copy_read_logical_order(probe, make):
    a = make()
    assert np.array_equal(probe.echo2(a), np.array(a))
    rows, cols, flat = probe.copy2(a)
    assert (rows, cols) == a.shape and flat == np.array(a).ravel().tolist()


@pytest.mark.numpy1
def test_ndarray_subclass_accepted(probe):
    class Sub(np.ndarray):
        pass

    a = np.arange(3.0).view(Sub)
    assert probe.echo1(a).tolist() == [0.0, 1.0, 2.0]


@pytest.mark.numpy1
@pytest.mark.parametrize(
    "bad, shown",
    [
        ([1.0, 2.0], "'list' object is not an instance of 'ndarray'"),
        (np.arange(3, dtype=np.float32), "'ndarray' object is not an instance of 'ndarray'"),
        (np.arange(3), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 2)), "'ndarray' object is not an instance of 'ndarray'"),
        (np.array(1.0), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros(3, dtype=">f8"), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros(3, dtype=complex), "'ndarray' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
    ],
    ids=["list", "float32", "int64", "2d_for_1d", "0d", "big_endian", "complex", "none"],
)
def test_wrong_arrays_refused_without_conversion(probe, bad, shown):
    with pytest.raises(TypeError) as ei:
        probe.echo1(bad)
    assert str(ei.value) == shown
    assert notes(ei.value) == ["while processing 'a'"]


@pytest.mark.numpy1
def test_flat_run_needs_contiguous_aligned_memory(probe):
    assert probe.slice1(np.arange(4.0)) == [0.0, 1.0, 2.0, 3.0]
    assert probe.slice1(np.arange(8.0)[::-2][:0]) == []  # empty passes whatever its strides
    # Fortran order gives memory order: column after column.
    f = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    assert probe.slice2(f) == f.ravel(order="F").tolist()
    for bad in (np.arange(6.0)[::-1], np.arange(6.0)[::2], _structured_field()):
        with pytest.raises(TypeError) as ei:
            probe.slice1(bad)
        assert str(ei.value) == "The given array is not contiguous or is misaligned."
        assert notes(ei.value) == []


@pytest.mark.numpy1
def test_adjacent_run_or_internal_failure(probe):
    assert probe.run1(np.arange(4.0)) == [0.0, 1.0, 2.0, 3.0]
    assert probe.run1(np.arange(8.0)[::-2][:0]) == []
    assert probe.run1(np.arange(8.0)[5::7]) == [5.0]  # one element: its stride does not matter
    misaligned = np.frombuffer(bytearray(33), dtype=np.float64, offset=1, count=4)
    for bad in (np.arange(6.0)[::-1], np.arange(6.0)[::2], _structured_field(), misaligned):
        with pytest.raises(BaseException) as ei:
            probe.run1(bad)
        assert type(ei.value).__name__ == "InternalFailure"


# ---------------------------------------------------------------------------
# Array results
# ---------------------------------------------------------------------------

@pytest.mark.numpy1
def test_result_adopts_buffer_through_base_owner(probe):
    src = np.arange(5.0)
    out = probe.echo1(src)
    assert out.flags.writeable and out.flags.c_contiguous and out.flags.aligned
    assert not out.flags.owndata and out.base is not None
    assert type(out.base).__name__ == "ArrayBufferOwner"
    out[0] = 99.0  # writing changes neither the source nor a second result
    again = probe.echo1(src)
    assert src[0] == 0.0 and again[0] == 0.0
    view = out[1:]
    del out
    gc.collect()
    assert view.tolist() == [1.0, 2.0, 3.0, 4.0]  # the buffer lives as long as a view


@pytest.mark.numpy1
def test_empty_and_strided_results(probe):
    e = probe.empty2(3)
    assert e.shape == (0, 3) and e.dtype == np.float64 and e.size == 0
    s = probe.strided(4, 3)
    assert s.strides == (24,) and s.tolist() == [0.0, 3.0, 6.0, 9.0]
    assert probe.strided(0, 1).shape == (0,)


@pytest.mark.numpy1
@pytest.mark.parametrize(
    "make",
    [
        lambda: (np.arange(24.0) + 1j * np.arange(24.0)[::-1]).reshape(2, 3, 4),
        lambda: (np.arange(24.0) - 2j).reshape(2, 3, 4)[:, ::-1, ::2],
        lambda: np.zeros((2, 0, 3), dtype=complex),
        lambda: np.arange(64.0).astype(complex).reshape(2, 2, 2, 2, 2, 2).transpose(5, 4, 3, 2, 1, 0),
        lambda: np.array(1 + 2j),
    ],
    ids=["rank3", "rank3_strided", "empty", "rank6_transposed", "rank0"],
)
def test_complex_arrays_round_trip_any_rank(probe, make):
    z = make()
    out = probe.echo_c(z)
    assert out.dtype == np.complex128 and out.shape == z.shape
    assert np.array_equal(out, z)


@pytest.mark.numpy1
def test_complex_argument_refuses_float64(probe):
    with pytest.raises(TypeError, match="'ndarray' object is not an instance of 'ndarray'"):
        probe.echo_c(np.zeros(3))


# ---------------------------------------------------------------------------
# Scalar and sequence converters
# ---------------------------------------------------------------------------

class Index:
    def __index__(self):
        return 3


class FloatLike:
    def __float__(self):
        return 2.5


def test_scalar_converters_accept_numbers_and_protocols(probe):
    assert probe.scalars(1.5, 2) == (1.5, 2, False, "sor", None, None)
    assert probe.scalars(7, True, np.True_, "mg", 0, 1) == (7.0, 1, True, "mg", 0, 1.0)
    assert probe.scalars(np.float32(0.5), np.int64(4), flag=np.bool_(False)) == (0.5, 4, False, "sor", None, None)
    assert probe.scalars(FloatLike(), Index(), seed=2**64 - 1, extra=None)[:5:4] == (2.5, 2**64 - 1)
    assert probe.scalars(Index(), 0)[0] == 3.0


@pytest.mark.parametrize(
    "kwargs, exc, text, arg",
    [
        ({"x": "1"}, TypeError, "must be real number, not str", "x"),
        ({"n": -1}, OverflowError, None, "n"),
        ({"n": 2**64}, OverflowError, None, "n"),
        ({"n": 2.0}, TypeError, "'float' object cannot be interpreted as an integer", "n"),
        ({"flag": 1}, TypeError, "'int' object is not an instance of 'bool'", "flag"),
        ({"name": 1}, TypeError, "'int' object is not an instance of 'str'", "name"),
        ({"seed": -2}, OverflowError, None, "seed"),
        ({"extra": "a"}, TypeError, "must be real number, not str", "extra"),
    ],
)
def test_scalar_conversion_failures_keep_class_and_name_the_argument(probe, kwargs, exc, text, arg):
    args = {"x": 1.0, "n": 1}
    args.update(kwargs)
    with pytest.raises(exc) as ei:
        probe.scalars(**args)
    if text:
        assert str(ei.value) == text
    assert notes(ei.value) == [f"while processing '{arg}'"]


def test_first_failing_conversion_in_parameter_order_wins(probe):
    with pytest.raises(TypeError) as ei:
        probe.scalars(n="bad", x="bad")
    assert notes(ei.value) == ["while processing 'x'"]


def test_sequences_of_floats(probe):
    assert probe.floats((1, 2.5)) == [1.0, 2.5]
    assert probe.floats(range(3)) == [0.0, 1.0, 2.0]
    assert probe.floats(np.array([0.5, 1.5])) == [0.5, 1.5]
    assert probe.floats([]) == []
    with pytest.raises(TypeError) as ei:
        probe.floats("12")
    assert "str" in str(ei.value) and notes(ei.value) == ["while processing 'values'"]
    for bad, name in (({}, "dict"), ({1.0}, "set"), ((x for x in [1.0]), "generator"), (3.0, "float")):
        with pytest.raises(TypeError) as ei:
            probe.floats(bad)
        assert str(ei.value) == f"'{name}' object is not an instance of 'Sequence'"
    with pytest.raises(TypeError) as ei:
        probe.floats([1.0, "x"])
    assert notes(ei.value) == ["while processing 'values'"]


class RaisingSequence:
    """A sequence whose iterator fails midway, and which claims an absurd length."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        return float(i)

    def __iter__(self):
        yield 1
        yield 2
        raise KeyError("midway")


def test_offsets_converter(probe):
    assert probe.offsets([0, 1, 2]) == [0, 1, 2]
    assert probe.offsets((np.int64(3), True, np.uint64(2**64 - 1))) == [3, 1, 2**64 - 1]
    assert probe.offsets([]) == []
    for bad, exc in (([-1], OverflowError), ([1.0], TypeError), ([2**64], OverflowError)):
        with pytest.raises(exc) as ei:
            probe.offsets(bad)
        assert notes(ei.value) == ["while processing 'offsets'"]
    with pytest.raises(KeyError) as ei:
        probe.offsets(RaisingSequence())  # the absurd length is only a hint
    assert notes(ei.value) == ["while processing 'offsets'"]


def test_sequence_of_fixed_rows(probe):
    assert probe.rows([(1, 2), [3.0, 4.0]]) == [(1.0, 2.0), (3.0, 4.0)]
    assert probe.rows(np.arange(4.0).reshape(2, 2)) == [(0.0, 1.0), (2.0, 3.0)]
    with pytest.raises(ValueError, match=r"expected a sequence of length 2 \(got 3\)") as ei:
        probe.rows([(1, 2), (1, 2, 3)])
    assert notes(ei.value) == ["while processing 'rows'"]


def test_no_argument_entry_rejects_arguments_itself(probe):
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        probe.dict_result(1)


def test_triple_needs_exactly_three_numbers(probe):
    assert probe.triple([1, 2, 3.5]) == (1.0, 2.0, 3.5)
    assert probe.triple(np.array([0.0, 1.0, 2.0])) == (0.0, 1.0, 2.0)
    with pytest.raises(ValueError) as ei:
        probe.triple((1.0, 2.0))
    assert str(ei.value) == "expected a sequence of length 3 (got 2)"
    assert notes(ei.value) == ["while processing 't'"]
    with pytest.raises(TypeError):
        probe.triple("abc")


def test_impossible_count_is_memory_error(probe):
    for n in (2**62, 2**64 - 1):
        with pytest.raises(MemoryError):
            probe.huge_list(n)


# ---------------------------------------------------------------------------
# Classes, attributes, borrows
# ---------------------------------------------------------------------------

def test_class_surface(probe):
    C = probe.ProbeCounter
    assert C.__module__ == "builtins" and C.__qualname__ == "ProbeCounter"
    assert C.__doc__ == "A counter." and C.__text_signature__ == "(start=0.0)"
    assert probe.ProbeCert.__doc__ is None
    assert C.add.__text_signature__ == "($self, x)" and C.add.__doc__ == "Add x."
    c = C(start=1.0)
    assert repr(c) == str(c) == "Counter(value=1.00)"
    assert C(2).get() == 2.0 and C().get() == 0.0
    with pytest.raises(TypeError):
        weakref.ref(c)
    with pytest.raises(AttributeError):
        c.other = 1
    with pytest.raises(TypeError):
        type("Sub", (C,), {})
    with pytest.raises(TypeError, match="cannot create 'builtins.ProbeCert' instances"):
        probe.ProbeCert()
    assert c != C(1.0) and c == c


def test_constructor_failure_creates_no_instance(probe):
    with pytest.raises(ValueError) as ei:
        probe.ProbeCounter(float("nan"))
    assert ei.value.args == ("Configuration error: start is NaN",)


def test_attributes_are_copies_and_setters_convert(probe):
    c = probe.ProbeCounter()
    c.add(1.0)
    c.add(2.0)
    h1, h2 = c.history, c.history
    assert h1.tolist() == [1.0, 3.0] and h1 is not h2
    h1[0] = -5.0
    assert c.history[0] == 1.0
    c.value = 2  # int stored as float
    assert c.value == 2.0 and type(c.value) is float
    c.count = True
    assert c.count == 1
    for value, exc in ((-1, OverflowError), (2.0, TypeError)):
        with pytest.raises(exc) as ei:
            c.count = value
        assert notes(ei.value) == ["while processing 'count'"]
    with pytest.raises(TypeError) as ei:
        c.value = "2"
    assert notes(ei.value) == ["while processing 'value'"]
    with pytest.raises(AttributeError, match="property has no deleter"):
        del c.value
    with pytest.raises(AttributeError, match="not writable"):
        c.history = [1.0]


def test_reentrant_use_of_a_borrowed_instance(probe):
    c = probe.ProbeCounter()

    class CallsAdd:
        def __float__(self):
            return c.add(1.0)

    class CallsGet:
        def __float__(self):
            return c.get()

    with pytest.raises(RuntimeError) as ei:
        c.add(CallsAdd())  # exclusive inside exclusive
    assert str(ei.value) == "Already borrowed" and notes(ei.value)[-1] == "while processing 'x'"
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        c.add(CallsGet())
    c.value = CallsGet()  # a setter converts before it borrows
    assert c.value == 0.0
    assert c.peek(c) == 0.0  # two shared borrows of one instance
    assert c.add(1.5) == 1.5  # every borrow was released


def test_instance_arguments(probe):
    cert = probe.make_cert(5.0)
    assert type(cert) is probe.ProbeCert and cert.hi == 5.0
    assert probe.take_cert(cert) == "5" and probe.take_cert() == "default"
    with pytest.raises(TypeError) as ei:
        probe.take_cert(None)  # None is no certificate, even for a defaulted parameter
    assert str(ei.value) == "'None' is not an instance of 'ProbeCert'"
    assert notes(ei.value) == ["while processing 'cert'"]
    copies = probe.take_certs((cert, cert))
    assert [c.hi for c in copies] == [5.0, 5.0] and all(c is not cert for c in copies)
    cert.hi = 1.0
    assert copies[0].hi == 5.0
    assert probe.take_certs(np.array([cert], dtype=object))[0].hi == 1.0
    with pytest.raises(TypeError) as ei:
        probe.take_certs([cert, cert, 1.0])
    assert str(ei.value) == "'float' object is not an instance of 'ProbeCert'"
    with pytest.raises(TypeError, match="'generator' object is not an instance of 'Sequence'"):
        probe.take_certs(c for c in [cert])
    with pytest.raises(TypeError, match="'ProbeCounter' object is not an instance of 'ProbeCert'"):
        probe.take_cert(probe.ProbeCounter())


def test_class_attribute_singletons(probe):
    M = probe.ProbeMode
    assert M.Sleep is M.Sleep and M.Spin is not M.Sleep
    assert int(M.Sleep) == 0 and int(M.Spin) == 1
    assert repr(M.Spin) == "ProbeMode.Spin"
    assert M.Spin != 1 and M.Sleep != 0
    assert probe.mode_of(M.Spin) == 1
    with pytest.raises(TypeError):
        M()


def test_dict_keeps_insertion_order_and_replaces_in_place(probe):
    d = probe.dict_result()
    assert list(d) == ["b", "a", "flag", "text", "separatrix_index", "non_closing_references"]
    assert d["separatrix_index"] == 5 and type(d["separatrix_index"]) is int
    refs = d["non_closing_references"]
    assert len(refs) == 3 and all(isinstance(r, str) and r for r in refs)
    assert d["a"].tolist() == [1.0, 2.0] and d["flag"] is True


def test_dicts_from_a_key_template_are_independent_and_ordered(probe):
    rows = probe.keyed_rows(3)
    assert [list(r) for r in rows] == [["x", "label", "positive", "n", "extra"]] * 3
    assert [(r["x"], r["positive"], r["n"]) for r in rows] == [(-1.0, False, 0), (0.0, False, 1), (1.0, True, 2)]
    assert all(r["label"] == "shared-label" and r["extra"].tolist() == [r["x"]] for r in rows)
    # Keys are interned: the same objects as Python's own interned strings.
    assert all(k is sys.intern(k) for k in rows[0])
    rows[0]["x"] = 99.0
    del rows[1]["label"]
    again = probe.keyed_rows(2)
    assert again[0]["x"] == -1.0 and list(again[1]) == ["x", "label", "positive", "n", "extra"]
    assert probe.keyed_rows(0) == []


def test_key_template_naming_a_key_twice_is_internal_failure(probe):
    for _ in range(2):  # a failed template is not kept half-built
        with pytest.raises(BaseException) as ei:
            probe.repeated_keys()
        assert type(ei.value).__name__ == "InternalFailure"
        assert str(ei.value) == "a dict key template names a key twice"


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kind, exc, text",
    [
        (0, ValueError, "Configuration error: bad"),
        (1, ValueError, "Grid index out of bounds: row=3, col=12"),
        (2, ValueError, "own text"),
        (3, RuntimeError, "runtime text"),
    ],
)
def test_model_errors_become_the_entry_exception(probe, kind, exc, text):
    with pytest.raises(exc) as ei:
        probe.config_error(kind)
    assert type(ei.value) is exc and ei.value.args == (text,)
    assert notes(ei.value) == [] and ei.value.__cause__ is None


def test_method_error_class_is_per_entry(probe):
    with pytest.raises(RuntimeError) as ei:
        probe.ProbeCounter().solve()
    assert str(ei.value) == "Solver diverged at iteration 7: NaN"


def test_internal_failure_is_base_exception_and_releases_borrows(probe, capfd):
    c = probe.ProbeCounter()
    with pytest.raises(BaseException) as ei:
        try:
            c.fail()
        except Exception:  # must not catch it
            pytest.fail("InternalFailure was caught as Exception")
    err = ei.value
    assert type(err).__name__ == "InternalFailure"
    assert not isinstance(err, Exception) and err.args == ("probe precondition violated",)
    assert type(err).__module__ != "frame_probe"
    assert c.add(1.0) == 1.0  # borrow released
    report = capfd.readouterr().err
    assert "probe precondition violated" in report and "probe.cpp:" in report
    with pytest.raises(BaseException) as ei2:
        probe.check_fails()
    assert type(ei2.value) is type(err) and str(ei2.value) == "probe check failed"


def test_internal_failure_from_nested_call_is_resumed(probe, capfd):
    c = probe.ProbeCounter()

    class Nested:
        def __float__(self):
            probe.check_fails()

    with pytest.raises(BaseException) as ei:
        c.add(Nested())
    assert type(ei.value).__name__ == "InternalFailure"
    assert str(ei.value) == "probe check failed"
    err = capfd.readouterr().err
    assert "resumed" in err and "Traceback" in err
    assert c.get() == 0.0


def test_internal_failure_inside_an_ignored_length_hint_is_not_swallowed(probe, capfd):
    class LengthFails:
        def __len__(self):
            probe.check_fails()

        def __getitem__(self, i):
            if i < 2:
                return float(i)
            raise IndexError

    class LengthRaises(LengthFails):
        def __len__(self):
            raise ValueError("no length")

    assert probe.floats(LengthRaises()) == [0.0, 1.0]  # an ordinary failure is only a lost hint
    with pytest.raises(BaseException) as ei:
        probe.floats(LengthFails())
    assert type(ei.value).__name__ == "InternalFailure" and str(ei.value) == "probe check failed"
    assert "resumed" in capfd.readouterr().err


def test_numpy_that_cannot_load_is_internal_failure(probe):
    so = probe.__file__
    code = f"""
import importlib.util, sys
sys.modules['numpy'] = None
spec = importlib.util.spec_from_file_location('frame_probe', {so!r})
m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)
try:
    m.echo1([1.0])
except BaseException as e:
    print(type(e).__name__, '|', e)
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.startswith("InternalFailure | Failed to access NumPy array API capsule"), r.stdout + r.stderr
    assert "Failed to access NumPy array API capsule" in r.stderr
