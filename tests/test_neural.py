"""PyNeuralTransport: the closed-form fallback against its formulas in Python
floats, the perceptron against a NumPy forward pass of the same weights, and
the weight-archive loader on archives written by NumPy (and damaged ones)."""
import io
import math
import zipfile
from pathlib import Path

import numpy as np
import pytest

import davure_dizize_native as dd

SHAPES = {
    "w1": (10, 64), "b1": (64,), "w2": (64, 32), "b2": (32,), "w3": (32, 3), "b3": (3,),
    "input_mean": (10,), "input_std": (10,), "output_scale": (3,),
}
NPY_ERR = "error reading npy file in npz archive: "


def fmax(x, c):
    return c if math.isnan(x) else max(x, c)


def fallback_ref(x):
    m = len(x)
    a = fmax(x[0] - 4, 0) ** 2 if m >= 1 else 0.0
    b = 0.6 * fmax(x[1] - 3.5, 0) ** 2 if m >= 2 else 0.0
    c = 0.1 + 0.5 * fmax(x[2] - 2.5, 0) ** 2 if m >= 3 else 0.1
    d = 1 + 0.08 * fmax(x[3], 0) if m >= 4 else 1.0
    e = 0.05 * fmax(x[4], 0) if m >= 5 else 0.0
    f = 1 + 0.03 * (fmax(x[5], 1) - 1) if m >= 6 else 1.0
    g = 1.0
    if m >= 7:
        g = 1 + 0.02 * abs(fmax(x[6], 0) - 3)
        if m >= 10:
            g = g + 0.01 * abs(fmax(x[9], 0.1) - 3)
    h = 1 + 0.2 * fmax(x[7], 0) if m >= 8 else 1.0
    v = x[8] if m >= 9 else 0.5
    k = (1 / h) * (1 / d)
    vc = v if math.isnan(v) else min(max(v, 0), 1)
    return [fmax(a * (k * min(g, 2)), 0), fmax(b * (k * f), 0), fmax((1 + 0.1 * vc) * (e + c), 0)]


def softplus(y):
    return np.where(y > 20, y, np.where(y < -20, np.exp(y), np.log(np.exp(y) + 1)))


def forward_ref(w, x):
    z = (np.asarray(x, float) - w["input_mean"]) / np.maximum(np.abs(w["input_std"]), 1e-8)
    h1 = np.maximum(z @ w["w1"] + w["b1"], 0)
    h2 = np.maximum(h1 @ w["w2"] + w["b2"], 0)
    return softplus(h2 @ w["w3"] + w["b3"]) * w["output_scale"]


def random_weights(seed=0):
    rng = np.random.default_rng(seed)
    w = {k: rng.normal(0, 0.4, s) for k, s in SHAPES.items()}
    w["input_std"] = rng.uniform(0.5, 2, 10)
    w["output_scale"] = np.array([1.0, 2.0, 0.5])
    return w


def write_npz(path, arrays, compressed=False):
    (np.savez_compressed if compressed else np.savez)(path, **arrays)
    return str(path)


def write_zip(path, entries, compression=zipfile.ZIP_STORED):
    """Entries under exact names (no .npy added)."""
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, arr in entries.items():
            buf = io.BytesIO()
            np.lib.format.write_array(buf, np.asanyarray(arr), allow_pickle=False)
            z.writestr(name, buf.getvalue())
    return str(path)


def load_error(path):
    with pytest.raises(OSError) as ei:
        dd.PyNeuralTransport.from_npz(str(path))
    return str(ei.value)


# ---------------------------------------------------------------- fallback

@pytest.mark.parametrize("x, expected", [
    ([], [0, 0, 0.105]),
    ([5], [1, 0, 0.105]),
    ([3, 3, 3], [0, 0, 0.23625]),
    ([5, 4.5, 3.5, 1, 2, 1.5, 4, 1, 0.5, 2], [0.794753, 0.469907, 0.735]),
])
def test_fallback_documented_values(x, expected):
    out = dd.PyNeuralTransport().predict(x)
    assert out.shape == (3,) and out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize("x", [
    [5, 4.5, 3.5, 1, 2, 1.5, 4, 1, 0.5, 2],
    [6, 7, 8, -1, 3, 0.2, -5, 2, 3, -4],
    [4.5, 3.9, 2.7, 10, 0, 30, 9, 0, -2],
    [1, 2, 3, 4, 5, 6, 7],
    [float("nan")] * 10,
    [5, float("nan"), 9, 1, float("nan"), 2, 3, 4, float("nan"), 1],
])
def test_fallback_matches_formulas_and_never_nan(x):
    out = dd.PyNeuralTransport().predict(x)
    assert list(out) == fallback_ref(x)
    assert not np.isnan(out).any()


def test_fallback_ignores_values_after_the_tenth():
    m = dd.PyNeuralTransport()
    x = [5, 4.5, 3.5, 1, 2, 1.5, 4, 1, 0.5, 2]
    assert list(m.predict(x + [123.0])) == list(m.predict(x))
    assert m.is_neural() is False


def test_predict_accepts_sequences_and_refuses_str():
    m = dd.PyNeuralTransport()
    assert list(m.predict((5.0,))) == list(m.predict(np.array([5.0])))
    with pytest.raises(TypeError):
        m.predict("12")


# ---------------------------------------------------------------- network

@pytest.mark.parametrize("compressed", [False, True])
def test_network_matches_numpy_forward_pass(tmp_path, compressed):
    w = random_weights()
    m = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "w.npz", w, compressed))
    assert m.is_neural() is True
    rng = np.random.default_rng(1)
    for x in rng.normal(0, 2, (5, 10)):
        np.testing.assert_allclose(m.predict(list(x)), forward_ref(w, x), rtol=1e-12, atol=1e-14)
    # Nine or eleven values take the fallback although weights are loaded.
    for n in (9, 11):
        x = list(rng.normal(3, 1, n))
        assert list(m.predict(x)) == fallback_ref(x)


def test_fortran_order_and_big_endian_load_the_same_values(tmp_path):
    w = random_weights(3)
    plain = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "a.npz", w))
    odd = {k: (np.asfortranarray(v) if v.ndim == 2 else v).astype(">f8" if k in ("w2", "b3") else "<f8",
                                                                     order="K")
           for k, v in w.items()}
    assert np.isfortran(odd["w1"]) and odd["b3"].dtype.byteorder == ">"
    other = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "b.npz", odd))
    x = np.linspace(-1, 2, 10)
    assert list(other.predict(list(x))) == list(plain.predict(list(x)))


def test_zero_weights_give_scaled_log_two(tmp_path):
    w = {k: np.zeros(s) for k, s in SHAPES.items()}
    w["output_scale"] = np.array([1.0, 2.0, 3.0])
    m = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "z.npz", w))
    ln2 = math.log(2)
    assert list(m.predict([7.0] * 10)) == [ln2, 2 * ln2, 3 * ln2]
    # A NaN feature is cut by the first ReLU: same outputs as a zero layer.
    assert list(m.predict([float("nan")] + [1.0] * 9)) == [ln2, 2 * ln2, 3 * ln2]


def test_nan_feature_zeroes_the_whole_first_layer(tmp_path):
    # With non-zero biases a NaN feature still leaves every first-layer unit
    # at 0 (not at ReLU of its bias): the second layer sees zeros.
    w = random_weights(5)
    m = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "n.npz", w))
    h2 = np.maximum(w["b2"], 0)
    want = softplus(h2 @ w["w3"] + w["b3"]) * w["output_scale"]
    x = [1.0] * 10
    x[4] = float("nan")
    out = m.predict(x)
    assert not np.isnan(out).any()
    np.testing.assert_allclose(out, want, rtol=1e-12)


def test_softplus_branches(tmp_path):
    # Output bias alone drives y: 0 -> ln 2, 21 -> 21, -21 -> exp(-21), 20 -> log form.
    w = {k: np.zeros(s) for k, s in SHAPES.items()}
    w["output_scale"] = np.ones(3)
    for b3, expected in [([0, 21, -21], [math.log(2), 21.0, math.exp(-21)]),
                         ([20, -20, 1], [math.log(math.exp(20) + 1), math.log(math.exp(-20) + 1), math.log(math.e + 1)])]:
        w["b3"] = np.array(b3, float)
        m = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "s.npz", w))
        assert list(m.predict([0.0] * 10)) == expected


def test_predict_profile_rows_equal_predict(tmp_path):
    m = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "w.npz", random_weights()))
    x = np.random.default_rng(2).normal(0, 1, (4, 10))
    out = m.predict_profile(x[:, ::-1].copy()[:, ::-1])  # a negative-stride view works too
    assert out.shape == (4, 3)
    for r in range(4):
        assert list(out[r]) == list(m.predict(list(x[r])))
    assert m.predict_profile(np.zeros((0, 10))).shape == (0, 3)
    small = np.array([[5.0, 4.5, 3.5], [1.0, 2.0, 3.0]])
    prof = m.predict_profile(small)
    assert [list(r) for r in prof] == [fallback_ref(list(r)) for r in small]
    with pytest.raises(TypeError):
        m.predict_profile(np.zeros(10))


@pytest.mark.parametrize("bad", [np.inf, np.nan])
def test_predict_profile_keeps_non_finite_weights_of_idle_units(tmp_path, bad):
    # Many rows at once, with a non-finite second-layer weight on a unit the
    # first ReLU mostly switches off: 0 * inf is NaN (which the next ReLU
    # turns into 0), so that product must not be left out.
    w = random_weights(7)
    w["b1"][3] = -1.0
    w["w2"][3, 5] = 0.0
    finite = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "f.npz", w))
    w["w2"][3, 5] = bad
    m = dd.PyNeuralTransport.from_npz(write_npz(tmp_path / "w.npz", w))
    x = np.random.default_rng(3).normal(0, 1, (13, 10))
    out = m.predict_profile(x)
    for r in range(13):
        assert np.array_equal(out[r], m.predict(list(x[r])), equal_nan=True)
    assert not np.array_equal(out, finite.predict_profile(x), equal_nan=True)


# ---------------------------------------------------------------- loader

def test_plain_names_load_and_suffixed_name_wins(tmp_path):
    w = random_weights(4)
    m = dd.PyNeuralTransport.from_npz(write_zip(tmp_path / "plain.npz", w))
    x = list(np.linspace(0, 1, 10))
    np.testing.assert_allclose(m.predict(x), forward_ref(w, x), rtol=1e-12)
    entries = {k + ".npy": v for k, v in w.items()}
    entries["w1"] = np.zeros((10, 64))
    both = dd.PyNeuralTransport.from_npz(write_zip(tmp_path / "both.npz", entries))
    assert list(both.predict(x)) == list(m.predict(x))


def mutate(w, **changes):
    out = dict(w)
    for k, v in changes.items():
        if v is None:
            del out[k]
        else:
            out[k] = v
    return out


CFG = "Configuration error: "


@pytest.mark.parametrize("changes, plain, message", [
    ({"w1": np.zeros((64, 10))}, False, "Invalid w1 shape (64, 10), expected (10, 64)"),
    ({"b2": np.zeros(31)}, False, "Invalid b2 length 31, expected 32"),
    ({"w3": np.zeros((3, 32))}, False, "Invalid w3 shape (3, 32), expected (32, 3)"),
    ({"input_mean": np.zeros(9)}, False, "Invalid input normalization lengths mean=9, std=10, expected 10"),
    ({"output_scale": np.zeros(4)}, False, "Invalid output_scale length 4, expected 3"),
    ({"output_scale": None, "w1": np.zeros((64, 10))}, False,
     "Failed to read output_scale from npz: zip file error: specified file not found in archive"),
    ({"w1": np.zeros((10, 64), dtype=np.int64)}, False,
     "Failed to read w1 from npz: zip file error: specified file not found in archive"),
    ({"w1": np.zeros(640)}, True,
     "Failed to read w1 from npz: " + NPY_ERR + "ndim 1 of array did not match Dimension type with NDIM = Some(2)"),
    ({"b1": np.zeros(64, dtype=np.float32)}, True,
     "Failed to read b1 from npz: " + NPY_ERR + "incorrect descriptor ('<f4') for this type"),
    ({"b1": np.zeros(64, dtype=np.int64)}, True,
     "Failed to read b1 from npz: " + NPY_ERR + "incorrect descriptor ('<i8') for this type"),
])
def test_loader_messages(tmp_path, changes, plain, message):
    w = mutate(random_weights(), **changes)
    path = write_zip(tmp_path / "w.npz", w) if plain else write_npz(tmp_path / "w.npz", w)
    assert load_error(path) == CFG + message


def flip(data, at, mask=0x40):
    return data[:at] + bytes([data[at] ^ mask]) + data[at + 1:]


def test_damaged_archives(tmp_path):
    w = random_weights(5)
    # Plain entry names: the damaged entry's own reason is the one reported.
    good = Path(write_zip(tmp_path / "g.npz", w)).read_bytes()
    at = good.index(w["b1"].tobytes()) + 5
    (tmp_path / "crc.npz").write_bytes(flip(good, at))
    assert load_error(tmp_path / "crc.npz") == CFG + "Failed to read b1 from npz: " + NPY_ERR + "I/O error: Invalid checksum"
    # Under "b1.npy" the bad checksum is dropped and the plain-name lookup reports.
    suffixed = Path(write_npz(tmp_path / "s.npz", w)).read_bytes()
    (tmp_path / "crc2.npz").write_bytes(flip(suffixed, suffixed.index(w["b1"].tobytes()) + 5))
    assert load_error(tmp_path / "crc2.npz") == (
        CFG + "Failed to read b1 from npz: zip file error: specified file not found in archive")
    # A refused descriptor stops the read before the damaged values are reached.
    w_int = mutate(w, b1=np.arange(64, dtype=np.int64) + 1000)
    raw = Path(write_zip(tmp_path / "i.npz", w_int)).read_bytes()
    (tmp_path / "crc3.npz").write_bytes(flip(raw, raw.index(w_int["b1"].tobytes()) + 9))
    assert load_error(tmp_path / "crc3.npz") == (
        CFG + "Failed to read b1 from npz: " + NPY_ERR + "incorrect descriptor ('<i8') for this type")
    # Truncated: the end-of-directory record is gone.
    (tmp_path / "cut.npz").write_bytes(good[: len(good) // 2])
    p = str(tmp_path / "cut.npz")
    assert load_error(p) == CFG + f"Failed to open npz '{p}': zip file error: invalid Zip archive: Could not find EOCD"
    # Compressed stream scribbled over.
    cpath = write_zip(tmp_path / "c.npz", w, zipfile.ZIP_DEFLATED)
    comp = bytearray(Path(cpath).read_bytes())
    with zipfile.ZipFile(cpath) as z:
        off = z.getinfo("w2").header_offset
    start = off + 30 + int.from_bytes(comp[off + 26:off + 28], "little") + int.from_bytes(comp[off + 28:off + 30], "little")
    comp[start + 10:start + 74] = bytes(64)
    (tmp_path / "bad.npz").write_bytes(bytes(comp))
    msg = load_error(tmp_path / "bad.npz")
    assert msg.startswith(CFG + "Failed to read w2 from npz: " + NPY_ERR + "I/O error: "), msg
    assert msg.endswith("corrupt deflate stream") or msg.endswith("Invalid checksum")


def test_file_level_failures(tmp_path):
    assert load_error(tmp_path / "missing.npz") == "IO error: No such file or directory (os error 2)"
    assert load_error("a\0b.npz") == "IO error: file name contained an unexpected NUL byte"
    text = tmp_path / "text.npz"
    text.write_text("not a zip archive")
    assert load_error(text) == CFG + f"Failed to open npz '{text}': zip file error: invalid Zip archive: Could not find EOCD"
    big = tmp_path / "big.npz"
    big.write_bytes(b"\0" * 10485761)
    assert load_error(big) == CFG + f"NPZ archive exceeds 10485760 byte limit: {big}"
    big.write_bytes(b"\0" * 10485760)
    assert "Could not find EOCD" in load_error(big)
    # A directory opens but cannot be read as an archive.
    assert load_error(tmp_path) == (
        CFG + f"Failed to open npz '{tmp_path}': zip file error: i/o error: Is a directory (os error 21)")


def test_endless_device_is_refused_before_reading():
    assert load_error("/dev/zero") == "IO error: not a regular file"


def npy_entry(shape, n_values, descr="<f8"):
    """An .npy entry whose header declares `shape` and holds n_values zeros."""
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": descr, "fortran_order": False, "shape": shape})
    return buf.getvalue() + bytes(8 * n_values)


def write_raw_zip(path, entries, compression=zipfile.ZIP_STORED, damage=None):
    """Entries as raw bytes under exact names; `damage` names one whose last
    stored byte is flipped (a checksum error, or a broken deflate stream)."""
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    if damage is not None:
        raw = bytearray(Path(path).read_bytes())
        with zipfile.ZipFile(path) as z:
            info = z.getinfo(damage)
        off = info.header_offset
        start = off + 30 + int.from_bytes(raw[off + 26:off + 28], "little") + int.from_bytes(raw[off + 28:off + 30], "little")
        if compression == zipfile.ZIP_STORED:
            raw[start + info.compress_size - 1] ^= 0x40
        else:
            raw[start + 2:start + info.compress_size] = bytes(info.compress_size - 2)
        Path(path).write_bytes(bytes(raw))
    return str(path)


def raw_weights(**changes):
    entries = {k: npy_entry(s, math.prod(s)) for k, s in SHAPES.items()}
    entries.update(changes)
    return entries


# An entry whose declared shape already fails is still read to its end: every
# reading failure of any key wins over the shape checks, in key order.
@pytest.mark.parametrize("changes, damage, message", [
    ({"w1": npy_entry((64, 10), 639)}, None,
     "Failed to read w1 from npz: " + NPY_ERR + "reached EOF before reading all data"),
    ({"w1": npy_entry((64, 10), 641)}, None,
     "Failed to read w1 from npz: " + NPY_ERR + "file had 8 extra bytes before EOF"),
    ({"w1": npy_entry((64, 10), 640)}, "w1", "Failed to read w1 from npz: " + NPY_ERR + "I/O error: Invalid checksum"),
    ({"w1": npy_entry((64, 10), 640)}, "w3", "Failed to read w3 from npz: " + NPY_ERR + "I/O error: Invalid checksum"),
    ({"w1": npy_entry((64, 10), 640), "output_scale": npy_entry((3,), 3, "<f4")}, None,
     "Failed to read output_scale from npz: " + NPY_ERR + "incorrect descriptor ('<f4') for this type"),
    ({"w1": npy_entry((64, 10), 640), "b1": npy_entry((65,), 65)}, None,
     "Invalid w1 shape (64, 10), expected (10, 64)"),
    ({"b3": npy_entry((4,), 4), "w2": npy_entry((64, 33), 64 * 33)}, None,
     "Invalid w2 shape (64, 33), expected (64, 32)"),
    ({"input_std": npy_entry((11,), 11), "output_scale": npy_entry((2,), 2)}, None,
     "Invalid input normalization lengths mean=10, std=11, expected 10"),
])
def test_wrong_shapes_keep_the_order_of_errors(tmp_path, changes, damage, message):
    path = write_raw_zip(tmp_path / "w.npz", raw_weights(**changes), damage=damage)
    assert load_error(path) == CFG + message


def test_wrong_shape_in_a_broken_deflate_stream_is_a_read_error(tmp_path):
    path = write_raw_zip(tmp_path / "w.npz", raw_weights(w1=npy_entry((64, 100), 6400)), zipfile.ZIP_DEFLATED,
                         damage="w1")
    msg = load_error(path)
    assert msg.startswith(CFG + "Failed to read w1 from npz: " + NPY_ERR + "I/O error: "), msg
    assert msg.endswith("corrupt deflate stream") or msg.endswith("Invalid checksum")
