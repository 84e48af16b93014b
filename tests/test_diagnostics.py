"""measure_magnetics against a direct evaluation of the probe formula, and
PyTomography against a NumPy construction of the same geometry matrix and the
same projected-gradient iteration, plus reconstruction of a known image."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd


def internal_failure(call):
    with pytest.raises(BaseException) as ei:
        call()
    assert type(ei.value).__name__ == "InternalFailure"
    return str(ei.value)


# ---------------------------------------------------------------- magnetics

def probe_positions():
    out = []
    for i in range(20):
        th = i * (2 * math.pi) / 19
        out.append((3.5 * math.cos(th) + 6.0, 6.3 * math.sin(th)))
    return out


def trunc_i64(v):
    if math.isnan(v):
        return 0
    return int(max(min(v, 9.2e18), -9.2e18))


def magnetics_ref(psi, nr, nz, r_min, r_max, z_min, z_max):
    with np.errstate(divide="ignore", invalid="ignore"):
        dr = np.float64(r_max - r_min) / np.float64(nr - 1.0)
        dz = np.float64(z_max - z_min) / np.float64(nz - 1.0)
    out = []
    for r, z in probe_positions():
        with np.errstate(divide="ignore", invalid="ignore"):
            a, b = trunc_i64(float((r - r_min) / dr)), trunc_i64(float((z - z_min) / dz))
        if 0 <= a < nr - 1 and 0 <= b < nz - 1:
            tr = (r - (a * dr + r_min)) / dr
            tz = (z - (b * dz + z_min)) / dz
            out.append((1 - tr) * (1 - tz) * psi[b][a] + tr * (1 - tz) * psi[b][a + 1]
                       + (1 - tr) * tz * psi[b + 1][a] + tr * tz * psi[b + 1][a + 1])
        else:
            out.append(psi[min(max(b, 0), nz - 1)][min(max(a, 0), nr - 1)])
    return out


def test_linear_flux_is_reproduced_at_every_probe():
    nr, nz = 33, 41
    r = np.linspace(2, 10, nr)
    z = np.linspace(-7, 7, nz)
    psi = 0.3 * r[None, :] - 1.7 * z[:, None] + 2.0
    out = dd.measure_magnetics(psi, nr, nz, 2.0, 10.0, -7.0, 7.0)
    assert out.shape == (20,) and out.dtype == np.float64
    expected = [0.3 * pr - 1.7 * pz + 2.0 for pr, pz in probe_positions()]
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12)
    assert out[0] == pytest.approx(out[19], abs=1e-12)


@pytest.mark.parametrize("grid", [
    (17, 23, 4.0, 8.0, -7.0, 7.0),     # nearest column, extrapolation in (-1, 0), last column
    (9, 9, 5.0, 7.0, -3.0, 3.0),       # most probes outside: nearest nodes
    (65, 65, 1.0, 11.0, -8.0, 8.0),    # every probe interior
    (1, 12, 2.0, 10.0, -7.0, 7.0),     # one column: dr divides by zero
])
def test_matches_direct_evaluation(grid):
    nr, nz = grid[:2]
    rng = np.random.default_rng(nr * 100 + nz)
    psi = rng.normal(size=(nz, nr))
    out = dd.measure_magnetics(np.asfortranarray(psi), *grid)
    assert list(out) == magnetics_ref(psi, *grid)


def test_constant_flux_on_any_grid():
    for shape in [(1, 1), (3, 5), (40, 30)]:
        psi = np.full(shape, 2.5)
        out = dd.measure_magnetics(psi, shape[1], shape[0], 2.0, 10.0, -7.0, 7.0)
        np.testing.assert_allclose(out, 2.5, rtol=1e-15)


def test_nodes_outside_psi_are_internal_failures():
    text = internal_failure(lambda: dd.measure_magnetics(np.zeros((10, 10)), 65, 65, 2.0, 10.0, -7.0, 7.0))
    assert text
    assert internal_failure(lambda: dd.measure_magnetics(np.zeros((4, 4)), 0, 4, 2.0, 10.0, -7.0, 7.0)) == (
        "min > max. min = 0, max = -1")
    assert internal_failure(lambda: dd.measure_magnetics(np.zeros((4, 4)), 4, 0, 2.0, 10.0, -7.0, 7.0)) == (
        "min > max. min = 0, max = -1")


def test_magnetics_argument_kinds():
    with pytest.raises(TypeError):
        dd.measure_magnetics(np.zeros(4), 2, 2, 0.0, 1.0, 0.0, 1.0)
    with pytest.raises(OverflowError):
        dd.measure_magnetics(np.zeros((2, 2)), -1, 2, 0.0, 1.0, 0.0, 1.0)
    assert dd.measure_magnetics.__doc__ == "Create sensor suite and measure magnetics from Psi array."


# ---------------------------------------------------------------- tomography

def geometry_ref(chords, r_range, z_range, res):
    r = np.arange(res) * ((r_range[1] - r_range[0]) / (res - 1)) + r_range[0]
    z = np.arange(res) * ((z_range[1] - z_range[0]) / (res - 1)) + z_range[0]
    dr, dz = r[1] - r[0], z[1] - z[0]
    g = np.zeros((len(chords), res * res))
    for c, ((r0, z0), (r1, z1)) in enumerate(chords):
        w = math.sqrt((z1 - z0) ** 2 + (r1 - r0) ** 2) / 100
        for l in range(100):
            t = l / 99
            i = math.floor(((r1 - r0) * t + r0 - r_range[0]) / dr)
            j = math.floor((t * (z1 - z0) + z0 - z_range[0]) / dz)
            if 0 <= i < res and 0 <= j < res:
                g[c, i + res * j] += w
    return g


def reconstruct_ref(g, s, lam):
    n = g.T @ g
    b = g.T @ s
    step = 1 / ((g ** 2).sum() + lam + 1e-10)
    x = np.zeros(g.shape[1])
    xp = x.copy()
    for k in range(1000):
        y = x + (k / (k + 3)) * (x - xp)
        grad = n @ y + lam * y - b
        xp = x
        x = np.maximum(y - step * grad, 0)
    return x


def fan_chords(res_span=(1.0, 2.0), z_span=(-0.5, 0.5), count=12):
    chords = []
    for k in range(count):
        f = (k + 0.5) / count
        r = res_span[0] + f * (res_span[1] - res_span[0])
        z = z_span[0] + f * (z_span[1] - z_span[0])
        chords.append(((r, z_span[0] - 0.1), (r, z_span[1] + 0.1)))          # vertical
        chords.append(((res_span[0] - 0.1, z), (res_span[1] + 0.1, z)))      # horizontal
        chords.append(((res_span[0], z_span[0] + f), (res_span[0] + f, z_span[0])))  # diagonal
    return chords


def test_matches_numpy_iteration():
    chords = fan_chords(count=6)
    res, lam = 5, 0.05
    tomo = dd.PyTomography(chords, (1.0, 2.0), (-0.5, 0.5), res, lam)
    rng = np.random.default_rng(3)
    s = rng.uniform(0, 1, len(chords))
    out = tomo.reconstruct(list(s))
    assert out.shape == (res, res)
    ref = reconstruct_ref(geometry_ref(chords, (1.0, 2.0), (-0.5, 0.5), res), s, lam)
    np.testing.assert_allclose(out, ref.reshape(res, res), rtol=1e-9, atol=1e-12)


def test_reconstructs_a_known_image():
    res = 6
    chords = fan_chords(count=24)
    g = geometry_ref(chords, (1.0, 2.0), (-0.5, 0.5), res)
    truth = np.zeros((res, res))
    truth[2, 3] = 1.0  # Z-cell 2, R-cell 3
    truth[4, 1] = 0.5
    signals = g @ truth.reshape(-1)
    out = dd.PyTomography(chords, (1.0, 2.0), (-0.5, 0.5), res, 1e-6).reconstruct(list(signals))
    assert out.min() >= 0
    assert np.unravel_index(np.argmax(out), out.shape) == (2, 3)
    assert np.linalg.norm(g @ out.reshape(-1) - signals) < 0.2 * np.linalg.norm(signals)


def test_horizontal_chord_fills_one_row():
    tomo = dd.PyTomography([((1.0, 0.0), (2.0, 0.0))], (1.0, 2.0), (-1.0, 1.0), 2)
    out = tomo.reconstruct([1.0])
    assert out.shape == (2, 2) and (out >= 0).all()
    # z = 0 is the lower edge of Z-cell 0 on [-1, 1] with two nodes.
    assert out[0].sum() > 0 and (out[1] == 0).all()


def test_empty_chords_and_outside_chords_give_zero_influence():
    out = dd.PyTomography([], (0.0, 1.0), (0.0, 1.0), 3).reconstruct([])
    assert out.shape == (3, 3) and (out == 0).all()
    inside = ((0.1, 0.5), (0.9, 0.5))
    outside = ((5.0, 5.0), (6.0, 6.0))
    tomo = dd.PyTomography([inside, outside], (0.0, 1.0), (0.0, 1.0), 3)
    assert (tomo.reconstruct([1.0, 0.0]) == tomo.reconstruct([1.0, 123.0])).all()
    # A negative signal only pushes pixels to zero.
    assert (tomo.reconstruct([-4.0, 0.0]) == 0).all()


def test_attributes_and_class():
    tomo = dd.PyTomography([], (0.0, 1.0), (0.0, 1.0), 4, lambda_reg=-2.5)
    assert tomo.res == 4 and tomo.lambda_reg == -2.5
    assert dd.PyTomography([], (0.0, 1.0), (0.0, 1.0), 2).lambda_reg == 0.1
    with pytest.raises(AttributeError):
        tomo.res = 5
    assert dd.PyTomography.__doc__ == "" and dd.PyTomography.__module__ == "builtins"
    members = [k for k in vars(dd.PyTomography) if not k.startswith("__")]
    assert members == ["reconstruct", "lambda_reg", "res"]


def test_signal_count_must_match():
    tomo = dd.PyTomography([((0.0, 0.0), (1.0, 1.0))], (0.0, 1.0), (0.0, 1.0), 3)
    text = internal_failure(lambda: tomo.reconstruct([1.0, 2.0]))
    assert "Signal length 2 != chord count 1" in text


@pytest.mark.parametrize("res", [0, 1])
def test_fewer_than_two_pixels_per_axis(res):
    internal_failure(lambda: dd.PyTomography([], (0.0, 1.0), (0.0, 1.0), res))


@pytest.mark.parametrize("chords, r_range, exc, text", [
    ([[(0.0, 0.0), (1.0, 1.0)]], (0.0, 1.0), TypeError, "'list' object is not an instance of 'tuple'"),
    ([([0.0, 0.0], (1.0, 1.0))], (0.0, 1.0), TypeError, "'list' object is not an instance of 'tuple'"),
    ([((0.0, 0.0), (1.0, 1.0), (2.0, 2.0))], (0.0, 1.0), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ([((0.0, 0.0, 1.0), (1.0, 1.0))], (0.0, 1.0), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([], (0.0,), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([], [0.0, 1.0], TypeError, "'list' object is not an instance of 'tuple'"),
    ("chords", (0.0, 1.0), TypeError, None),
    ({1: 2}, (0.0, 1.0), TypeError, None),
])
def test_chord_argument_conversion(chords, r_range, exc, text):
    with pytest.raises(exc) as ei:
        dd.PyTomography(chords, r_range, (0.0, 1.0), 3)
    if text:
        assert str(ei.value) == text


def test_negative_res_is_overflow():
    with pytest.raises(OverflowError):
        dd.PyTomography([], (0.0, 1.0), (0.0, 1.0), -1)
