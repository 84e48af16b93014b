"""Hall-MHD and drift-wave turbulence: construction, seeding, histories, and
the linear dynamics of the smallest grids, where the two-thirds mask removes
every mode a Poisson bracket could feed (checked against NumPy's FFT and the
RK amplification matrices)."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd

DK = 0.6283185307179586


def hall_mask(n):
    half = n // 2
    m = np.array([j if j <= half else j - n for j in range(n)], dtype=float)
    c = half * 0.6666666666666666
    return (m[None, :] ** 2 + m[:, None] ** 2) < c * c


# ---------------------------------------------------------------------------
# Hall-MHD


def test_hall_defaults_and_attributes():
    h = dd.PyHallMHD(seed=1)
    assert h.grid_size == 64 and h.eta == 0.0001 and h.nu == 0.0001
    assert h.energy_history.shape == (0,) and h.zonal_history.dtype == np.float64
    g = dd.PyHallMHD(n=8, eta=0.5, nu=None, seed=2, background_amplitude=1.0)
    assert (g.grid_size, g.eta, g.nu) == (8, 0.5, 0.0001)
    for name in ("grid_size", "eta", "nu", "energy_history"):
        with pytest.raises(AttributeError):
            setattr(g, name, 1)
    assert dd.PyHallMHD.__text_signature__ == "(n=64, eta=None, nu=None, seed=None, background_amplitude=0.0)"


def test_hall_none_means_default_coefficients():
    a = dd.PyHallMHD(16, None, None, 5)
    b = dd.PyHallMHD(16, 0.0001, 0.0001, 5)
    assert a.run(3) == b.run(3)


def test_hall_seeded_runs_repeat_and_seeds_differ():
    a, b, c = dd.PyHallMHD(16, seed=9), dd.PyHallMHD(16, seed=9), dd.PyHallMHD(16, seed=10)
    ra = [a.step() for _ in range(3)]
    assert ra == b.run(3)
    assert np.array_equal(a.energy_history, b.energy_history)
    assert np.array_equal(a.zonal_history, b.zonal_history)
    assert c.step() != ra[0]
    assert dd.PyHallMHD(16).step() != dd.PyHallMHD(16).step()


def test_hall_histories_are_copies_of_every_step():
    h = dd.PyHallMHD(8, seed=3)
    out = h.run(4)
    e = h.energy_history
    assert e.tolist() == [p[0] for p in out] and h.zonal_history.tolist() == [p[1] for p in out]
    e[0] = -1.0
    assert h.energy_history[0] == out[0][0]
    h.step()
    assert len(e) == 4 and len(h.energy_history) == 5
    assert h.run(0) == [] and len(h.zonal_history) == 5
    assert all(0.0 <= z <= en for en, z in out)


@pytest.mark.parametrize("n", [0, 1])
def test_hall_degenerate_grids_give_zeros(n):
    h = dd.PyHallMHD(n, seed=1, background_amplitude=3.0)
    assert h.step() == (0.0, 0.0)
    assert h.run(2) == [(0.0, 0.0)] * 2
    assert h.energy_history.tolist() == [0.0] * 3


def test_hall_initial_spectrum_has_the_drawn_variance_on_masked_modes():
    # phi_k = 0.001 (xi + i xi') on the modes passing the mask: its energy
    # sum |phi|^2 has mean 2e-6 per mode and relative spread 1/sqrt(modes).
    # Without dissipation one step hardly changes it.
    n, seeds = 32, 10
    modes = int(hall_mask(n).sum())
    total = sum(dd.PyHallMHD(n, eta=0.0, nu=0.0, seed=s).step()[0] for s in range(seeds))
    expected = 2e-6 * modes * seeds
    assert total == pytest.approx(expected, rel=5 / math.sqrt(modes * seeds))


def test_hall_n4_linear_viscous_decay_matches_midpoint_rk():
    # n = 4 keeps (0,0) and the four |k| = 1 modes: brackets vanish there and
    # phi decays as d phi/dt = -nu k^4 phi, one midpoint step multiplying it by
    # g = 1 - h nu + (h nu)^2 / 2. Zonal modes are (kx = +-1, ky = 0).
    nu, h = 10.0, 0.005
    g = 1 - h * nu + (h * nu) ** 2 / 2
    m = dd.PyHallMHD(4, eta=0.3, nu=nu, seed=4, background_amplitude=2.0)
    out = m.run(4)
    e = [p[0] for p in out]
    z = [p[1] for p in out]
    for k in range(2):
        assert (e[k + 2] - e[k + 1]) / (e[k + 1] - e[k]) == pytest.approx(g * g, rel=1e-9)
        assert z[k + 1] / z[k] == pytest.approx(g * g, rel=1e-12)


@pytest.mark.parametrize("kw, exc, arg", [
    ({"n": -1}, OverflowError, "n"),
    ({"n": None}, TypeError, "n"),
    ({"n": 4.0}, TypeError, "n"),
    ({"eta": "x"}, TypeError, "eta"),
    ({"seed": -1}, OverflowError, "seed"),
    ({"seed": 2**64}, OverflowError, "seed"),
    ({"background_amplitude": None}, TypeError, "background_amplitude"),
])
def test_hall_constructor_conversion_errors(kw, exc, arg):
    with pytest.raises(exc) as err:
        dd.PyHallMHD(**kw)
    assert f"while processing '{arg}'" in err.value.__notes__


def test_hall_accepts_unchecked_coefficients():
    h = dd.PyHallMHD(8, eta=float("nan"), nu=-1.0, seed=1)
    h.step()
    assert h.nu == -1.0 and math.isnan(h.eta)
    n = dd.PyHallMHD(8, nu=float("nan"), seed=1)
    assert all(math.isnan(e) for e, _ in n.run(2))


def test_hall_huge_grid_is_an_internal_failure():
    with pytest.raises(BaseException) as err:
        dd.PyHallMHD(2**40)
    assert type(err.value).__name__ == "InternalFailure"


# ---------------------------------------------------------------------------
# Drift waves


def dw_rk4_matrix(kx, ky):
    """Amplification of one RK4 step (dt = 0.01) of the linearised model."""
    k2 = ky * ky + kx * kx
    c = (k2 * k2) * 0.01
    lin = np.array([[-(0.1 + c * k2) / k2, 0.1 / k2], [0.1 - 0.5j * ky, -0.1 - c]])
    hl = 0.01 * lin
    eye = np.eye(2)
    return eye + hl + hl @ hl / 2 + hl @ hl @ hl / 6 + hl @ hl @ hl @ hl / 24


def dw_wavenumbers(n):
    half = n // 2
    return np.array([j if j < half else j - n for j in range(n)], dtype=float) * DK


def test_drift_wave_n4_evolves_by_the_linear_rk4_map():
    # For n = 4 the mask keeps (0,0) and the four |m| = 1 modes, so the
    # brackets vanish there and each mode follows the linear 2x2 system.
    # phi_k is read back from the full real-space output with NumPy's FFT;
    # the hidden density is eliminated using two consecutive outputs.
    w = dd.PyDriftWave(4, seed=21)
    phis = [np.fft.fft2(w.step().reshape(4, 4)) for _ in range(6)]
    k = dw_wavenumbers(4)
    kept = [(0, 1), (0, 3), (1, 0), (3, 0)]
    for t in range(4):
        for i, j in kept:
            mat = dw_rk4_matrix(k[j], k[i])
            p1, p2, p3 = phis[t][i, j], phis[t + 1][i, j], phis[t + 2][i, j]
            n1 = (p2 - mat[0, 0] * p1) / mat[0, 1]
            n2 = mat[1, 0] * p1 + mat[1, 1] * n1
            assert p3 == pytest.approx(mat[0, 0] * p2 + mat[0, 1] * n2, rel=1e-9, abs=1e-15)
    spectrum = np.abs(phis[-1])
    assert spectrum[1, 1] < 1e-15 and spectrum[2, :].max() < 1e-15 and spectrum[:, 2].max() < 1e-15
    # The (0,0) mode of phi never changes (dphi = 0 there).
    means = [p[0, 0] for p in phis]
    assert np.allclose(means, means[0], rtol=0, atol=1e-15)


def test_drift_wave_limiter_caps_phi_at_100():
    # The drift instability of the (0, +-1) modes grows ~6e-4 per step; after
    # ~12000 steps the cap holds the largest amplitude at 100.
    w = dd.PyDriftWave(4, seed=1)
    peaks = []
    for _ in range(14000):
        peaks.append(np.abs(np.fft.fft2(w.step().reshape(4, 4))).max())
    peaks = np.array(peaks)
    assert peaks.max() <= 100.0 * (1 + 1e-12)
    capped = np.nonzero(peaks > 100.0 * (1 - 1e-12))[0]
    assert len(capped) > 100 and np.all(np.diff(capped) == 1) and capped[-1] == len(peaks) - 1
    assert peaks[capped[0] - 1] < 100.0


def test_drift_wave_probe_points():
    # n = 64: column 0 of rows 0, 4, ..., 60; n <= 3: all 16 are point (0, 0).
    for n in (1, 2, 3):
        out = dd.PyDriftWave(n, seed=3).step()
        assert out.shape == (16,) and out.dtype == np.float64
        assert np.all(out == out[0])
        if n == 1:
            assert not out.any()
    out = dd.PyDriftWave(64, seed=3).step()
    assert out.shape == (16,) and np.unique(out).size == 16


def test_drift_wave_seeded_repeat_and_unseeded_differ():
    a, b = dd.PyDriftWave(16, seed=8), dd.PyDriftWave(16, 8)
    for _ in range(3):
        assert np.array_equal(a.step(), b.step())
    assert not np.array_equal(dd.PyDriftWave(16, seed=9).step(), dd.PyDriftWave(16, seed=8).step())
    assert not np.array_equal(dd.PyDriftWave(16).step(), dd.PyDriftWave(16).step())


def test_drift_wave_initial_field_statistics():
    # f_phi = 0.01 xi per point, masked in Fourier space, keeps the fraction
    # modes / n^2 of the variance. n = 8 keeps 21 modes with k^2 < 2.8, where
    # one step changes amplitudes by well under 1 %.
    n = 8
    k = dw_wavenumbers(n)
    k2 = k[None, :] ** 2 + k[:, None] ** 2
    c = ((n // 2) * DK) * 0.6666666666666666
    modes = int((k2 < c * c).sum())
    assert modes == 21
    vals = np.concatenate([dd.PyDriftWave(n, seed=s).step() for s in range(300)])
    assert np.mean(vals**2) == pytest.approx(1e-4 * modes / n**2, rel=0.15)


def test_drift_wave_empty_grid_constructs_but_cannot_step():
    w = dd.PyDriftWave(0)
    with pytest.raises(BaseException) as err:
        w.step()
    assert type(err.value).__name__ == "InternalFailure"
    with pytest.raises(TypeError):
        dd.PyDriftWave(None)
    with pytest.raises(OverflowError):
        dd.PyDriftWave(8, seed=-2)
    assert dd.PyDriftWave.__text_signature__ == "(n=64, seed=None)"
