"""Nonlinear gyrokinetic solver: the Python step.

The solver's grid is fixed (2 species, 16 x 16 modes, 64 theta points, 16 v_par
and 8 mu points), so every step moves 64 MiB arrays; the tests keep the number
of steps small and share a few of them through module fixtures.
"""

import math

import numpy as np
import pytest

import davure_dizize_native as dd

SHAPE = (2, 16, 16, 64, 16, 8)
PHI_SHAPE = (16, 16, 64)
INCOMPATIBLE = "ShapeError/IncompatibleShape: incompatible shapes"

# Grids and constants written from the model's definition, independently of the code.
KX = np.fft.fftfreq(16, d=1.0 / 16) * (2 * math.pi / 80.0)
KY = np.fft.fftfreq(16, d=1.0 / 16) * (2 * math.pi / 62.83)
KX[8] = -KX[8]  # index n/2 carries the positive Nyquist wavenumber
KY[8] = -KY[8]
KPERP2 = KY[None, :] ** 2 + KX[:, None] ** 2
DVPAR = 6.0 / 15
DMU = 9.0 / 7
RHO_I2 = 2.0
EPS = 0.5 / 2.78
RH_FACTOR = 1.4 * 1.4 * 1.6 / math.sqrt(EPS)
RH_ZONAL = (1.0 - 1.0 / (RH_FACTOR + 1.0)) / (1.4 / math.sqrt(EPS))


def random_f(seed, scale=1.0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(SHAPE) + 1j * rng.standard_normal(SHAPE)) * scale


def zero_phi():
    return np.zeros(PHI_SHAPE, dtype=complex)


def numpy_field_solve(f):
    """Quasi-neutrality with adiabatic electrons (none on zonal modes), Pade gyro-average."""
    n_i = f[0].sum(axis=(3, 4)) * DVPAR * DMU
    gamma = 1.0 / (KPERP2 * 0.5 * RHO_I2 + 1.0)
    adiabatic = (np.abs(KY) > 1e-10).astype(float)[None, :]
    den = np.maximum((1.0 - gamma) + adiabatic, 1e-10)
    phi = (gamma / den)[:, :, None] * n_i
    phi[0, 0, :] = 0.0
    return phi


def numpy_poisson_bracket(phi, g):
    """{phi, g} = dx phi dy g - dy phi dx g pseudo-spectrally, 2/3-dealiased.

    phi (kx, ky, theta); g (kx, ky, theta, v, mu); the forward transform is
    unnormalised and the inverse ones carry 1/(nx ny), as numpy.fft does.
    """
    kx = KX[:, None, None]
    ky = KY[None, :, None]
    ax = np.fft.ifft2(1j * kx * phi, axes=(0, 1))[..., None, None]
    ay = np.fft.ifft2(1j * ky * phi, axes=(0, 1))[..., None, None]
    gx = np.fft.ifft2(1j * kx[..., None, None] * g, axes=(0, 1))
    gy = np.fft.ifft2(1j * ky[..., None, None] * g, axes=(0, 1))
    pk = np.fft.fft2(ax * gy - ay * gx, axes=(0, 1))
    keep = (np.abs(KX)[:, None] <= 2 * np.abs(KX).max() / 3) & (np.abs(KY)[None, :] <= 2 * np.abs(KY).max() / 3)
    return pk * keep[:, :, None, None, None]


@pytest.fixture(scope="module")
def solver():
    return dd.PyNonlinearGKSolver()


@pytest.fixture(scope="module")
def base_f():
    return random_f(1, 1e-2)


@pytest.fixture(scope="module")
def base_step(solver, base_f):
    return solver.step(base_f, zero_phi(), 0.0, 0.02)


# ---- interface -----------------------------------------------------------------


def test_class_and_signatures():
    assert dd.PyNonlinearGKSolver.__text_signature__ == "()"
    assert dd.PyNonlinearGKSolver.step.__text_signature__ == "($self, f_py, phi_py, time, dt)"
    with pytest.raises(TypeError):
        dd.PyNonlinearGKSolver(1)
    with pytest.raises(TypeError):
        dd.PyNonlinearGKSolver(n_kx=8)


def test_step_returns_new_c_ordered_complex_arrays(base_f, base_step):
    f_new, phi_new = base_step
    assert f_new.shape == SHAPE and f_new.dtype == np.complex128
    assert phi_new.shape == PHI_SHAPE and phi_new.dtype == np.complex128
    for a in (f_new, phi_new):
        assert a.flags.c_contiguous and a.flags.writeable
        assert not np.shares_memory(a, base_f)
    assert np.isfinite(f_new).all()


def test_step_leaves_inputs_unchanged(solver):
    f = random_f(2, 1e-2)
    phi = np.asarray(random_f(3)[0, :, :, :, 0, 0])
    f_before, phi_before = f.copy(), phi.copy()
    solver.step(f, phi, 0.0, 0.02)
    assert np.array_equal(f, f_before) and np.array_equal(phi, phi_before)


@pytest.mark.parametrize(
    "f_shape, phi_shape",
    [
        (SHAPE[:5], PHI_SHAPE),  # 5-D distribution
        (SHAPE + (1,), PHI_SHAPE),  # 7-D distribution
        (SHAPE, PHI_SHAPE[:2]),  # 2-D potential
        ((), PHI_SHAPE),  # 0-D distribution
    ],
)
def test_wrong_rank_is_value_error(solver, f_shape, phi_shape):
    with pytest.raises(ValueError) as e:
        solver.step(np.zeros(f_shape, complex), np.zeros(phi_shape, complex), 0.0, 0.1)
    assert str(e.value) == INCOMPATIBLE


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(f_py=np.zeros(SHAPE), phi_py=np.zeros(PHI_SHAPE, complex)),  # float64 distribution
        dict(f_py=np.zeros(SHAPE[:5], complex), phi_py=np.zeros(PHI_SHAPE)),  # converted before any rank check
        dict(f_py=np.zeros(SHAPE, np.complex64), phi_py=np.zeros(PHI_SHAPE, complex)),
        dict(f_py=[0j], phi_py=np.zeros(PHI_SHAPE, complex)),
    ],
)
def test_non_complex128_arrays_are_type_errors(solver, kwargs):
    with pytest.raises(TypeError):
        solver.step(time=0.0, dt=0.1, **kwargs)


def test_missing_or_non_float_arguments_are_type_errors(solver):
    f, phi = np.zeros(SHAPE, complex), zero_phi()
    with pytest.raises(TypeError):
        solver.step(f, phi, 0.0)
    with pytest.raises(TypeError):
        solver.step(f, phi, 0.0, "0.1")


F_AXES = "f_py must have shape (n_species, n_kx, n_ky, n_theta, n_vpar, n_mu) = (2, 16, 16, 64, 16, 8)"
PHI_AXES = "phi_py must have shape (n_kx, n_ky, n_theta) = (16, 16, 64)"


@pytest.mark.parametrize(
    "f_shape, phi_shape, expected",
    [
        ((2, 16, 16, 64, 16, 4), PHI_SHAPE, F_AXES + ", got (2, 16, 16, 64, 16, 4)"),  # too few mu points
        ((1, 16, 16, 64, 16, 8), PHI_SHAPE, F_AXES + ", got (1, 16, 16, 64, 16, 8)"),  # no electron species
        ((2, 16, 16, 64, 17, 8), PHI_SHAPE, F_AXES + ", got (2, 16, 16, 64, 17, 8)"),  # extra v_par point
        ((2, 16, 16, 64, 16, 0), (16, 16, 0), F_AXES + ", got (2, 16, 16, 64, 16, 0)"),  # empty, f checked first
        (SHAPE, (16, 16, 63), PHI_AXES + ", got (16, 16, 63)"),  # potential shorter than the grid
        (SHAPE, (17, 16, 64), PHI_AXES + ", got (17, 16, 64)"),  # potential longer than the grid
        (SHAPE, (16, 16, 128), PHI_AXES + ", got (16, 16, 128)"),
    ],
)
def test_extents_other_than_the_grid_are_value_errors(solver, f_shape, phi_shape, expected):
    with pytest.raises(ValueError) as e:
        solver.step(np.zeros(f_shape, complex), np.zeros(phi_shape, complex), 0.0, 0.1)
    assert str(e.value) == "PyNonlinearGKSolver.step: " + expected


# ---- physics and numerics --------------------------------------------------------


def test_zero_distribution_stays_zero(solver):
    f_new, phi_new = solver.step(np.zeros(SHAPE, complex), zero_phi(), 0.0, 0.5)
    assert not f_new.any() and not phi_new.any()


def test_zero_dt_keeps_f_and_returns_its_quasineutral_potential(solver):
    f = random_f(4)
    phi_in = np.asarray(random_f(5)[1, :, :, :, 0, 0])
    f_new, phi_new = solver.step(f, phi_in, 0.0, 0.0)
    assert np.array_equal(f_new, f)
    expected = numpy_field_solve(f)
    np.testing.assert_allclose(phi_new, expected, rtol=1e-12, atol=1e-14 * np.abs(expected).max())
    assert not phi_new[0, 0].any()


def test_time_argument_does_not_change_the_result(solver, base_f, base_step):
    f_new, phi_new = solver.step(base_f, zero_phi(), 123.5, 0.02)
    assert np.array_equal(f_new, base_step[0]) and np.array_equal(phi_new, base_step[1])


def test_strided_and_reversed_views_read_in_logical_order(solver, base_f, base_step):
    # The same logical values through a Fortran-ordered, axis-reversed buffer.
    buf = np.asfortranarray(base_f[:, ::-1, :, ::-1, :, :])
    view = buf[:, ::-1, :, ::-1, :, :]
    assert not view.flags.c_contiguous
    phi = np.zeros((16, 16, 128), complex)[:, :, ::2]
    f_new, phi_new = solver.step(view, phi, 0.0, 0.02)
    assert np.array_equal(f_new, base_step[0]) and np.array_equal(phi_new, base_step[1])


def _at_offset(a, offset):
    """A row-major copy of a whose data start `offset` bytes past a 16-byte boundary."""
    raw = np.zeros(a.nbytes + 32, np.uint8)
    start = (-raw.ctypes.data) % 16 + offset
    view = raw[start : start + a.nbytes].view(np.complex128).reshape(a.shape)
    view[...] = a
    return view


def _read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


@pytest.mark.numpy1
@pytest.mark.parametrize(
    "layout",
    [
        lambda f: _at_offset(f, 8),  # row-major, aligned for doubles only: read where it lies
        lambda f: _at_offset(f, 4),  # misaligned: read through a copy
        _read_only,
        lambda f: np.broadcast_to(f[:, :, :, :1], SHAPE),  # zero stride along theta
    ],
    ids=["offset-8", "offset-4", "read-only", "broadcast"],
)
def test_input_layouts_step_like_their_row_major_copy(solver, base_f, base_step, layout):
    f = layout(base_f)
    if np.array_equal(f, base_f):
        expected = base_step
    else:
        expected = solver.step(np.ascontiguousarray(f), zero_phi(), 0.0, 0.02)
    f_new, phi_new = solver.step(f, zero_phi(), 0.0, 0.02)
    assert np.array_equal(f_new, expected[0]) and np.array_equal(phi_new, expected[1])
    assert not np.shares_memory(f_new, f)


def test_adiabatic_electrons_only_feel_zonal_damping(solver, base_f, base_step):
    # Species 1 is not evolved: df1/dt = -c f1 on the zonal modes (ky = 0) and 0
    # elsewhere, so RK4 multiplies them by the quartic Taylor polynomial of
    # exp(-c dt) and leaves the rest untouched; nothing feeds back into species 0.
    dt = 0.02
    f_new, phi_new = base_step
    z = -RH_ZONAL * dt
    growth = 1 + z + z**2 / 2 + z**3 / 6 + z**4 / 24
    np.testing.assert_allclose(f_new[1, :, 0], base_f[1, :, 0] * growth, rtol=1e-14, atol=0)
    assert np.array_equal(f_new[1, :, 1:], base_f[1, :, 1:])

    other = base_f.copy()
    other[1] = random_f(6)[1]
    f_other, phi_other = solver.step(other, zero_phi(), 0.0, dt)
    assert np.array_equal(f_other[0], f_new[0]) and np.array_equal(phi_other, phi_new)


def test_small_amplitudes_respond_linearly_and_the_nonlinearity_is_quadratic(solver):
    # Delta(a) = f_new - f = a L + a^2 N + O(a^3): the residual of doubling,
    # Delta(2a) - 2 Delta(a) = 2 a^2 N, is small against Delta(a) and grows fourfold
    # from a to 2a.
    shape_f = random_f(7)
    dt = 0.05
    a = 1e-3
    deltas = {}
    for s in (1, 2, 4):
        f = shape_f * (s * a)
        deltas[s] = solver.step(f, zero_phi(), 0.0, dt)[0] - f
    r1 = deltas[2] - 2 * deltas[1]
    r2 = deltas[4] - 2 * deltas[2]
    assert np.linalg.norm(r1) < 1e-3 * np.linalg.norm(deltas[1])
    assert np.linalg.norm(r2) / np.linalg.norm(r1) == pytest.approx(4.0, rel=0.05)


def test_rk4_local_error_is_fifth_order(solver):
    # One step of dt against two steps of dt/2: the difference is the local
    # error, C dt^5, so halving dt divides it by 32. The potential handed in
    # must be the one of f (a dt = 0 step returns it) for the stages to follow
    # one ODE.
    f = random_f(8, 1e-2)
    phi = solver.step(f, zero_phi(), 0.0, 0.0)[1]

    def step(g, p, dt):
        return solver.step(g, p, 0.0, dt)

    def split_error(dt):
        one, _ = step(f, phi, dt)
        half, phi_half = step(f, phi, dt / 2)
        two, _ = step(half, phi_half, dt / 2)
        return np.linalg.norm(one - two)

    e1, e2 = split_error(0.04), split_error(0.02)
    assert 28 < e1 / e2 < 36


def test_exb_term_matches_numpy_poisson_bracket(solver):
    # The input potential enters only the first RK stage, so two steps that
    # differ only in a zonal potential (which drives nothing: the drive is
    # proportional to ky) differ by -(dt/6) {dphi, f} + O(dt^2); the O(dt) part
    # is removed by Richardson extrapolation from dt and 2 dt.
    f = random_f(9)
    rng = np.random.default_rng(10)
    dphi = zero_phi()
    dphi[1:, 0, :] = rng.standard_normal((15, 64)) + 1j * rng.standard_normal((15, 64))

    def estimate(dt):
        with_phi = solver.step(f, dphi, 0.0, dt)[0]
        without = solver.step(f, zero_phi(), 0.0, dt)[0]
        return -6.0 * (with_phi - without) / dt

    dt = 1e-4
    bracket = 2 * estimate(dt) - estimate(2 * dt)
    expected = numpy_poisson_bracket(dphi, f[0])
    scale = np.abs(expected).max()
    assert scale > 1e-3
    np.testing.assert_allclose(bracket[0], expected, rtol=0, atol=1e-5 * scale)
    assert np.abs(bracket[1]).max() < 1e-9 * scale  # electrons are not advected
