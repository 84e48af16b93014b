"""FNO controller: the forward pass against NumPy (and bit for bit against
Python floats where no transform is involved), the random model's
invariants, and weight archives written by numpy.savez, good and broken."""
import io
import math
import os
import zipfile
from pathlib import Path

import numpy as np
import pytest

import davure_dizize_native as dd

LIMIT = 10485760


def make_weights(modes, width, n_layers, seed=0, scale=0.3):
    rng = np.random.default_rng(seed)
    w = {
        "modes": np.array([modes]), "width": np.array([width]), "n_layers": np.array([n_layers]),
        "lift_w": rng.normal(0, 1, width), "lift_b": rng.normal(0, 0.1, width),
        "project_w": rng.normal(0, 1, width), "project_b": np.array([0.25]),
    }
    for i in range(n_layers):
        w[f"layer{i}_wr"] = rng.normal(0, scale, (width, modes, modes))
        w[f"layer{i}_wi"] = rng.normal(0, scale, (width, modes, modes))
        w[f"layer{i}_skip_w"] = np.eye(width) + rng.normal(0, 0.1, (width, width))
        w[f"layer{i}_skip_b"] = rng.normal(0, 0.1, width)
    return w


def save(tmp_path, weights, name="w.npz", compressed=False):
    path = str(tmp_path / name)
    (np.savez_compressed if compressed else np.savez)(path, **weights)
    return path


def load(tmp_path, weights, **kw):
    return dd.PyFnoController.from_npz(save(tmp_path, weights, **kw))


def ref_forward(w, field):
    nx, ny = field.shape
    modes, width, n_layers = int(w["modes"][0]), int(w["width"][0]), int(w["n_layers"][0])
    h = field[:, :, None] * w["lift_w"] + w["lift_b"]
    for i in range(n_layers):
        wr, wi = w[f"layer{i}_wr"], w[f"layer{i}_wi"]
        kx, ky = min(nx, modes), min(ny, modes)
        s = np.empty_like(h)
        for c in range(width):
            x = np.fft.fft2(h[:, :, c])
            y = np.zeros_like(x)
            y[:kx, :ky] = x[:kx, :ky] * (wr[c, :kx, :ky] + 1j * wi[c, :kx, :ky])
            s[:, :, c] = np.fft.ifft2(y).real
        k = w[f"layer{i}_skip_b"] + np.einsum("xyj,ji->xyi", h, w[f"layer{i}_skip_w"])
        z = s + k
        t = (z * z * z * 0.044715 + z) * 0.7978845608028654
        h = (np.tanh(t) + 1.0) * (z * 0.5)
    return w["project_b"][0] + h @ w["project_w"]


# ---------------------------------------------------------------------------
# Forward pass
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("modes, width, n_layers, shape", [
    (3, 4, 2, (8, 6)),
    (5, 3, 1, (6, 4)),    # modes above n/2 and above ny: negative wavenumbers kept, ky = ny
    (12, 2, 1, (16, 16)),  # indices 0..11: wavenumbers 0..8 and -7..-5
    (4, 5, 3, (1, 7)),
])
def test_forward_pass_matches_numpy(tmp_path, modes, width, n_layers, shape):
    w = make_weights(modes, width, n_layers, seed=modes + width)
    field = np.random.default_rng(9).normal(0, 1, shape)
    got = load(tmp_path, w).predict(field)
    assert got.shape == shape and got.dtype == np.float64
    np.testing.assert_allclose(got, ref_forward(w, field), rtol=1e-10, atol=1e-12)


def test_forward_pass_reads_any_strides(tmp_path):
    ctl = load(tmp_path, make_weights(3, 4, 2))
    field = np.random.default_rng(1).normal(0, 1, (10, 12))
    view = field[::2, ::-3]
    assert np.array_equal(ctl.predict(view), ctl.predict(np.ascontiguousarray(view)))
    assert np.array_equal(ctl.predict(field.T), ctl.predict(field.T.copy()))


def test_pointwise_path_is_bit_exact_in_python_floats(tmp_path):
    # Zero spectral multipliers leave the skip path and GELU alone: sums from
    # the bias in channel order, GELU in the tanh form, projection from project_b.
    w = make_weights(2, 3, 2, seed=4)
    for i in range(2):
        w[f"layer{i}_wr"][:] = 0.0
        w[f"layer{i}_wi"][:] = 0.0
    field = np.random.default_rng(2).normal(0, 1, (3, 5))
    got = load(tmp_path, w).predict(field)
    for x in range(3):
        for y in range(5):
            h = [float(w["lift_w"][c]) * float(field[x, y]) + float(w["lift_b"][c]) for c in range(3)]
            for i in range(2):
                sw, sb = w[f"layer{i}_skip_w"], w[f"layer{i}_skip_b"]
                new = []
                for o in range(3):
                    z = float(sb[o])
                    for j in range(3):
                        z += h[j] * float(sw[j, o])
                    z = 0.0 + z
                    t = (z * z * z * 0.044715 + z) * 0.7978845608028654
                    new.append((math.tanh(t) + 1.0) * (z * 0.5))
                h = new
            out = 0.25
            for c in range(3):
                out += h[c] * float(w["project_w"][c])
            assert got[x, y] == out


def pointwise_ref(w, field, n_layers):
    """The forward pass without its spectral path, in Python floats."""
    width = len(w["lift_w"])
    out = np.empty(field.shape)
    for x in range(field.shape[0]):
        for y in range(field.shape[1]):
            h = [float(w["lift_w"][c]) * float(field[x, y]) + float(w["lift_b"][c]) for c in range(width)]
            for i in range(n_layers):
                sw, sb = w[f"layer{i}_skip_w"], w[f"layer{i}_skip_b"]
                zs = []
                for o in range(width):
                    z = float(sb[o])
                    for j in range(width):
                        z += h[j] * float(sw[j, o])
                    zs.append(0.0 + z)
                h = [(math.tanh((z * z * z * 0.044715 + z) * 0.7978845608028654) + 1.0) * (z * 0.5) for z in zs]
            v = 0.25
            for c in range(width):
                v += h[c] * float(w["project_w"][c])
            out[x, y] = v
    return out


@pytest.mark.parametrize("width, shape", [(8, (3, 3)), (19, (4, 5)), (16, (1, 17))])
def test_channel_mix_at_vector_widths_is_bit_exact(tmp_path, width, shape):
    # Widths that fill whole vectors of eight channels (and leave some over),
    # point counts that leave a partial vector.
    w = make_weights(3, width, 2, seed=6)
    for i in range(2):
        w[f"layer{i}_wr"][:] = 0.0
        w[f"layer{i}_wi"][:] = 0.0
    field = np.random.default_rng(4).normal(0, 1, shape)
    assert np.array_equal(load(tmp_path, w).predict(field), pointwise_ref(w, field, 2))


def test_model_without_layers_is_lift_then_projection(tmp_path):
    w = make_weights(4, 3, 0)
    field = np.arange(6.0).reshape(2, 3)
    expect = 0.25 + (field[:, :, None] * w["lift_w"] + w["lift_b"]) @ w["project_w"]
    np.testing.assert_allclose(load(tmp_path, w).predict(field), expect, rtol=1e-15)


def test_width_zero_predicts_the_bias_everywhere(tmp_path):
    w = make_weights(3, 0, 2)
    assert np.all(load(tmp_path, w).predict(np.ones((4, 3))) == 0.25)


# ---------------------------------------------------------------------------
# predict_and_suppress and the random model
# ---------------------------------------------------------------------------


def test_suppression_is_tanh_of_mean_square_and_array_equals_predict(tmp_path):
    ctl = load(tmp_path, make_weights(3, 4, 2))
    field = np.random.default_rng(3).normal(0, 1, (8, 8))
    s, pred = ctl.predict_and_suppress(field)
    assert isinstance(s, float) and np.array_equal(pred, ctl.predict(field))
    m = 0.0
    for v in pred.ravel():
        m += v * v
    assert s == min(1.0, max(0.0, math.tanh(10.0 * (m / 64))))


def test_zero_prediction_has_zero_suppression(tmp_path):
    w = make_weights(3, 4, 1)
    w["project_w"][:] = 0.0
    w["project_b"][:] = 0.0
    assert load(tmp_path, w).predict_and_suppress(np.ones((5, 5)))[0] == 0.0
    # The random model maps a zero field to exact zeros (no biases are drawn).
    s, pred = dd.PyFnoController().predict_and_suppress(np.zeros((6, 6)))
    assert s == 0.0 and not pred.any()


def test_random_model_is_fixed_per_instance_and_differs_between_instances():
    field = np.random.default_rng(4).normal(0, 1, (16, 16))
    a, b = dd.PyFnoController(), dd.PyFnoController()
    pa = a.predict(field)
    assert np.array_equal(pa, a.predict(field))
    assert not np.array_equal(pa, b.predict(field))
    s = a.predict_and_suppress(field)[0]
    assert 0.0 <= s <= 1.0


def test_nan_spreads_over_the_whole_prediction():
    field = np.zeros((8, 8))
    field[3, 5] = np.nan
    s, pred = dd.PyFnoController().predict_and_suppress(field)
    assert np.all(np.isnan(pred)) and math.isnan(s)


@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (0, 0)])
def test_empty_field_gives_empty_prediction_and_nan_suppression(shape):
    ctl = dd.PyFnoController()
    assert ctl.predict(np.zeros(shape)).shape == shape
    s, pred = ctl.predict_and_suppress(np.zeros(shape))
    assert math.isnan(s) and pred.shape == shape


@pytest.mark.parametrize("bad", [np.zeros(4), np.zeros((2, 2), np.float32), [[0.0]], np.zeros((2, 2, 2))])
def test_field_must_be_a_2d_float64_array(bad):
    with pytest.raises(TypeError) as ei:
        dd.PyFnoController().predict(bad)
    assert ei.value.__notes__ == ["while processing 'field'"]


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        dd.PyFnoController(1)


# ---------------------------------------------------------------------------
# Weight archives
# ---------------------------------------------------------------------------


def predicts_like(ctl, w):
    field = np.random.default_rng(7).normal(0, 1, (6, 5))
    np.testing.assert_allclose(ctl.predict(field), ref_forward(w, field), rtol=1e-10, atol=1e-12)


def test_compressed_and_suffixless_archives_load_alike(tmp_path):
    w = make_weights(3, 4, 2)
    predicts_like(load(tmp_path, w, compressed=True), w)
    plain = save(tmp_path, w, "plain.npz")
    bare = str(tmp_path / "bare.npz")
    with zipfile.ZipFile(plain) as src, zipfile.ZipFile(bare, "w", zipfile.ZIP_DEFLATED) as dst:
        for name in src.namelist():
            dst.writestr(name[:-4], src.read(name))
    predicts_like(dd.PyFnoController.from_npz(bare), w)


def test_fortran_order_and_big_endian_arrays_load_the_same_values(tmp_path):
    w = make_weights(3, 4, 2)
    odd = dict(w)
    odd["layer0_wr"] = np.asfortranarray(w["layer0_wr"])
    odd["layer1_skip_w"] = np.asfortranarray(w["layer1_skip_w"])
    odd["lift_w"] = w["lift_w"].astype(">f8")
    odd["layer1_wi"] = w["layer1_wi"].astype(">f8")
    field = np.random.default_rng(8).normal(0, 1, (7, 7))
    assert np.array_equal(load(tmp_path, odd, name="odd.npz").predict(field), load(tmp_path, w).predict(field))


@pytest.mark.parametrize("n_layers, expect_layers", [
    (np.array([4.7]), 4), (np.array([-3]), 0), (np.array([2], np.int32), 2), (np.array([2, 99]), 2),
])
def test_scalar_keys_accept_int64_int32_float64_vectors(tmp_path, n_layers, expect_layers):
    w = make_weights(3, 2, 5)
    w["n_layers"] = n_layers
    ref = {k: v for k, v in w.items() if not k.startswith("layer") or int(k[5]) < expect_layers}
    ref["n_layers"] = np.array([expect_layers])
    predicts_like(load(tmp_path, w), ref)


def test_project_b_keeps_its_first_element(tmp_path):
    w = make_weights(3, 0, 0)
    w["project_b"] = np.array([0.5, 9.0])
    assert np.all(load(tmp_path, w).predict(np.ones((2, 2))) == 0.5)


def msg_of(tmp_path, w, name="bad.npz"):
    path = save(tmp_path, w, name)
    with pytest.raises(OSError) as ei:
        dd.PyFnoController.from_npz(path)
    return str(ei.value)


def test_zero_dimensional_scalar_is_refused(tmp_path):
    w = make_weights(3, 2, 1)
    w["modes"] = np.array(3)
    assert msg_of(tmp_path, w) == "Configuration error: Failed to read scalar key 'modes' from NPZ"
    for bad in (np.array([], np.int64), np.array([3], np.uint8), np.array([[3]])):
        w["modes"] = bad
        assert msg_of(tmp_path, w) == "Configuration error: Failed to read scalar key 'modes' from NPZ"


def test_empty_project_b_fails_before_any_layer_is_read(tmp_path):
    w = make_weights(3, 2, 2)
    w["project_b"] = np.array([])
    del w["layer0_wr"]
    assert msg_of(tmp_path, w) == "Configuration error: project_b array is empty"


def test_array_key_errors_report_the_bare_key_reason(tmp_path):
    w = make_weights(3, 2, 1)
    w["lift_w"] = w["lift_w"].astype(np.float32)
    msg = msg_of(tmp_path, w)
    # The entry exists only as lift_w.npy: the bare-key attempt's reason is shown.
    assert msg == ("Configuration error: Failed to read key 'lift_w' from NPZ: "
                   "zip file error: specified file not found in archive")


def test_array_key_stored_bare_with_wrong_type_reports_the_array_text(tmp_path):
    w = make_weights(3, 2, 1)
    plain = save(tmp_path, w, "plain.npz")
    bare = str(tmp_path / "bare.npz")
    with zipfile.ZipFile(plain) as src, zipfile.ZipFile(bare, "w") as dst:
        for name in src.namelist():
            if name == "lift_b.npy":
                buf = io.BytesIO()
                np.save(buf, w["lift_b"].astype(np.int64))
                dst.writestr("lift_b", buf.getvalue())
            else:
                dst.writestr(name, src.read(name))
    with pytest.raises(OSError) as ei:
        dd.PyFnoController.from_npz(bare)
    assert str(ei.value) == ("Configuration error: Failed to read key 'lift_b' from NPZ: error reading npy file "
                             "in npz archive: incorrect descriptor ('<i8') for this type")


def test_missing_layer_is_reported_by_its_first_key(tmp_path):
    w = make_weights(3, 2, 3)
    for k in ("layer2_wr", "layer2_wi", "layer2_skip_w", "layer2_skip_b"):
        del w[k]
    w["layer7_wr"] = np.zeros((2, 3, 3))  # layers beyond n_layers are never read
    assert msg_of(tmp_path, w).startswith("Configuration error: Failed to read key 'layer2_wr' from NPZ: ")


@pytest.mark.parametrize("edit, msg", [
    (lambda w: w.update(layer1_wr=np.zeros((32, 12, 10))),
     "Layer 1 spectral shape mismatch: wr=(32, 12, 10), wi=(32, 12, 12), expected (32, 12, 12)"),
    (lambda w: w.update(layer0_skip_b=np.zeros(31)),
     "Layer 0 skip shape mismatch: skip_w=(32, 32), skip_b=31, expected (32, 32) and 32"),
    (lambda w: w.update(lift_b=np.zeros(30)), "Invalid lift shapes lift_w=32, lift_b=30, width=32"),
    (lambda w: w.update(project_w=np.zeros(33)), "Invalid project_w length 33, expected 32"),
    # Layer 0's skip error comes before layer 1's spectral one.
    (lambda w: w.update(layer0_skip_w=np.zeros((32, 31)), layer1_wi=np.zeros((1, 1, 1))),
     "Layer 0 skip shape mismatch: skip_w=(32, 31), skip_b=32, expected (32, 32) and 32"),
])
def test_shape_errors(tmp_path, edit, msg):
    w = make_weights(12, 32, 2)
    edit(w)
    assert msg_of(tmp_path, w) == "Configuration error: " + msg


def test_missing_file_and_not_an_archive(tmp_path):
    with pytest.raises(OSError) as ei:
        dd.PyFnoController.from_npz(str(tmp_path / "nope.npz"))
    assert str(ei.value).startswith("IO error: ")
    junk = tmp_path / "junk.npz"
    junk.write_bytes(b"not a zip archive at all")
    with pytest.raises(OSError) as ei:
        dd.PyFnoController.from_npz(str(junk))
    assert str(ei.value) == (f"Configuration error: Failed to open FNO weight archive '{junk}': "
                             "zip file error: invalid Zip archive: Could not find EOCD")


def test_size_limit_is_inclusive(tmp_path):
    w = make_weights(3, 2, 1)
    path = str(tmp_path / "big.npz")

    def write(pad):
        np.savez(path, **w)
        with zipfile.ZipFile(path, "a", zipfile.ZIP_STORED) as z:
            z.writestr("padding", b"\0" * pad)
        return os.path.getsize(path)

    exact = 1000 + LIMIT - write(1000)  # stored padding: the size grows byte for byte
    assert write(exact) == LIMIT
    predicts_like(dd.PyFnoController.from_npz(path), w)
    assert write(exact + 1) == LIMIT + 1
    with pytest.raises(OSError) as ei:
        dd.PyFnoController.from_npz(path)
    assert str(ei.value) == f"Configuration error: NPZ archive exceeds 10485760 byte limit: {path}"


@pytest.mark.parametrize("n_layers", [
    np.array([1e30]), np.array([1e300]), np.array([np.inf]),  # saturate to 2^64 - 1
    np.array([2**62], dtype=np.int64),  # 2^62 layer records overflow the byte count
])
def test_layer_count_beyond_memory_fails_cleanly(tmp_path, n_layers):
    w = make_weights(3, 2, 0)
    w["n_layers"] = n_layers  # the reservation's byte count overflows
    path = save(tmp_path, w)
    with pytest.raises(BaseException) as ei:
        dd.PyFnoController.from_npz(path)
    assert type(ei.value).__name__ == "InternalFailure" and "capacity overflow" in str(ei.value)
    # A count that fits the arithmetic but no archive: the missing first layer is reported.
    w["n_layers"] = np.array([2**40])
    assert msg_of(tmp_path, w, "many.npz").startswith("Configuration error: Failed to read key 'layer0_wr' from NPZ")


def npy_entry(shape, n_values, descr="<f8"):
    """An .npy entry whose header declares `shape` and holds n_values zeros."""
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": descr, "fortran_order": False, "shape": shape})
    return buf.getvalue() + bytes(8 * n_values)


def raw_msg(tmp_path, w, raw, damage=None):
    """Error of an archive holding `w` with some entries replaced by raw bytes;
    `damage` names an entry whose last byte is flipped (a checksum error)."""
    entries = {}
    for k, v in w.items():
        buf = io.BytesIO()
        np.save(buf, v)
        entries[k + ".npy"] = buf.getvalue()
    entries.update({k + ".npy": v for k, v in raw.items()})
    path = str(tmp_path / "raw.npz")
    with zipfile.ZipFile(path, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)
    if damage is not None:
        blob = bytearray(Path(path).read_bytes())
        with zipfile.ZipFile(path) as z:
            info = z.getinfo(damage + ".npy")
        off = info.header_offset
        start = off + 30 + int.from_bytes(blob[off + 26:off + 28], "little") + int.from_bytes(blob[off + 28:off + 30], "little")
        blob[start + info.compress_size - 1] ^= 0x40
        Path(path).write_bytes(bytes(blob))
    with pytest.raises(OSError) as ei:
        dd.PyFnoController.from_npz(path)
    return str(ei.value)


READ_ERR = "Failed to read key '{}' from NPZ: "
# Under the .npy name a failing entry falls back to the bare name, which is absent.
ABSENT = "zip file error: specified file not found in archive"


# A key whose declared shape already fails is still read to its end: reading
# failures of later keys, and the empty project_b, win over the shape checks.
@pytest.mark.parametrize("raw, drop, damage, msg", [
    ({"lift_w": npy_entry((5,), 5)}, "layer1_skip_b", None, READ_ERR.format("layer1_skip_b") + ABSENT),
    ({"lift_w": npy_entry((5,), 5), "project_b": npy_entry((0,), 0)}, None, None, "project_b array is empty"),
    ({"lift_w": npy_entry((5,), 4)}, None, None, READ_ERR.format("lift_w") + ABSENT),
    ({"layer0_wr": npy_entry((4, 3, 2), 24)}, None, "layer1_wi", READ_ERR.format("layer1_wi") + ABSENT),
    ({"lift_w": npy_entry((5,), 5), "lift_b": npy_entry((6,), 6)}, None, None,
     "Invalid lift shapes lift_w=5, lift_b=6, width=4"),
    ({"project_w": npy_entry((7,), 7), "layer0_wr": npy_entry((4, 3, 2), 24)}, None, None,
     "Invalid project_w length 7, expected 4"),
    ({"layer1_wr": npy_entry((4, 3, 2), 24), "layer0_skip_w": npy_entry((4, 5), 20)}, None, None,
     "Layer 0 skip shape mismatch: skip_w=(4, 5), skip_b=4, expected (4, 4) and 4"),
])
def test_wrong_shapes_keep_the_order_of_errors(tmp_path, raw, drop, damage, msg):
    w = make_weights(3, 4, 2)
    if drop:
        del w[drop]
    assert raw_msg(tmp_path, w, raw, damage) == "Configuration error: " + msg


def test_only_the_first_element_of_long_scalar_and_project_b_entries_matters(tmp_path):
    w = make_weights(3, 2, 1)
    w["project_b"] = np.concatenate([[0.75], np.full(100000, np.nan)])
    w["width"] = np.concatenate([[2], np.arange(100000)])
    ref = dict(w, project_b=np.array([0.75]), width=np.array([2]))
    predicts_like(load(tmp_path, w, compressed=True), ref)
