"""multigrid_vcycle against Solov'ev equilibria, whose flux is a polynomial.

For Delta* psi = a R^2 + b the flux
    psi = a R^4/8 + b Z^2/2 + c0 + c2 R^2 + c4 (R^4 - 4 R^2 Z^2)
is exact. The five-point stencil is exact on everything but the R^4 terms,
where it is off by a constant: stencil(R^4) = 8 R^2 - 2 dR^2. With the source
shifted by that constant the discrete solution is the polynomial itself.
"""

import numpy as np
import pytest

from davure_dizize_native import multigrid_vcycle

A, B, C0, C2, C4 = -1.3, 0.7, 0.25, -0.4, 0.05
R_MIN, R_MAX, Z_MIN, Z_MAX = 0.8, 2.4, -1.1, 1.3


def solovev(nr, nz, corrected):
    r = np.linspace(R_MIN, R_MAX, nr)
    z = np.linspace(Z_MIN, Z_MAX, nz)
    rr, zz = np.meshgrid(r, z)  # [nz, nr]
    psi = A * rr**4 / 8 + B * zz**2 / 2 + C0 + C2 * rr**2 + C4 * (rr**4 - 4 * rr**2 * zz**2)
    source = A * rr**2 + B
    if corrected:
        dr = r[1] - r[0]
        source = source - A * dr**2 / 4 - 2 * C4 * dr**2
    psi_bc = psi.copy()
    psi_bc[1:-1, 1:-1] = 0.0
    return psi, source, psi_bc


def gs_residual(psi, source, nr, nz):
    """Max |Delta* psi - source| over the interior, written out with NumPy."""
    r = np.linspace(R_MIN, R_MAX, nr)
    z = np.linspace(Z_MIN, Z_MAX, nz)
    dr, dz = r[1] - r[0], z[1] - z[0]
    rc = np.meshgrid(r, z)[0][1:-1, 1:-1]
    lap = (
        (1 / dr**2 + 1 / (2 * rc * dr)) * psi[1:-1, :-2]
        + (1 / dr**2 - 1 / (2 * rc * dr)) * psi[1:-1, 2:]
        + (psi[:-2, 1:-1] + psi[2:, 1:-1]) / dz**2
        - (2 / dr**2 + 2 / dz**2) * psi[1:-1, 1:-1]
    )
    return np.max(np.abs(lap - source[1:-1, 1:-1]))


def call(source, psi_bc, nr, nz, **kw):
    return multigrid_vcycle(source, psi_bc, R_MIN, R_MAX, Z_MIN, Z_MAX, nr, nz, **kw)


@pytest.mark.parametrize("nr, nz", [(65, 65), (33, 65), (129, 97), (64, 48), (6, 5)])
def test_solovev_flux_reproduced_to_solver_tolerance(nr, nz):
    exact, source, psi_bc = solovev(nr, nz, corrected=True)
    psi, residual, cycles, converged = call(source, psi_bc, nr, nz, tol=1e-9, max_cycles=200)
    assert converged and residual < 1e-9
    assert 1 <= cycles < 200
    assert psi.shape == (nz, nr) and psi.dtype == np.float64
    assert np.max(np.abs(psi - exact)) < 1e-10
    assert residual == pytest.approx(gs_residual(psi, source, nr, nz), rel=1e-6, abs=1e-12)


def test_odd_grids_need_few_cycles():
    _, source, psi_bc = solovev(129, 129, corrected=True)
    _, _, cycles, converged = call(source, psi_bc, 129, 129, tol=1e-8)
    assert converged and cycles <= 15


def test_continuous_source_converges_at_second_order():
    errors = []
    for n in (17, 33, 65, 129):
        exact, source, psi_bc = solovev(n, n, corrected=False)
        psi, _, _, converged = call(source, psi_bc, n, n, tol=1e-10)
        assert converged
        errors.append(np.max(np.abs(psi - exact)))
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    assert np.all((ratios > 3.5) & (ratios < 4.5)), ratios


def test_boundary_kept_bit_for_bit_and_inputs_untouched():
    nr, nz = 33, 21
    _, source, psi_bc = solovev(nr, nz, corrected=True)
    source_before, psi_bc_before = source.copy(), psi_bc.copy()
    psi, *_ = call(source, psi_bc, nr, nz)
    np.testing.assert_array_equal(source, source_before)
    np.testing.assert_array_equal(psi_bc, psi_bc_before)
    for edge in (np.s_[0, :], np.s_[-1, :], np.s_[:, 0], np.s_[:, -1]):
        np.testing.assert_array_equal(psi[edge], psi_bc[edge])


def test_any_input_layout_gives_the_same_result():
    nr, nz = 33, 17
    _, source, psi_bc = solovev(nr, nz, corrected=True)
    reference = call(source, psi_bc, nr, nz)
    wide = np.zeros((nz, 2 * nr))
    wide[:, ::2] = source
    fortran = call(wide[:, ::2], np.asfortranarray(psi_bc), nr, nz)
    np.testing.assert_array_equal(fortran[0], reference[0])
    assert fortran[1:] == reference[1:]


def test_zero_cycles_reports_the_initial_residual():
    nr, nz = 17, 17
    _, source, psi_bc = solovev(nr, nz, corrected=True)
    psi, residual, cycles, converged = call(source, psi_bc, nr, nz, max_cycles=0)
    np.testing.assert_array_equal(psi, psi_bc)
    assert cycles == 0 and not converged
    assert residual == pytest.approx(gs_residual(psi_bc, source, nr, nz), rel=1e-12)


@pytest.mark.parametrize("nr, nz", [(2, 9), (9, 2), (1, 1)])
def test_grids_without_interior_are_returned_unchanged(nr, nz):
    psi_bc = np.arange(nr * nz, dtype=float).reshape(nz, nr)
    psi, residual, cycles, converged = call(np.ones((nz, nr)), psi_bc, nr, nz)
    np.testing.assert_array_equal(psi, psi_bc)
    assert (residual, cycles, converged) == (0.0, 1, True)


def test_already_solved_flux_converges_in_one_cycle():
    nr, nz = 33, 33
    exact, source, _ = solovev(nr, nz, corrected=True)
    psi, _, cycles, converged = call(source, exact, nr, nz)
    assert converged and cycles == 1
    np.testing.assert_allclose(psi, exact, rtol=0, atol=1e-12)


@pytest.mark.parametrize("where", ["interior", "corner"])
def test_nan_is_never_reported_as_converged(where):
    nr, nz = 17, 17
    _, source, psi_bc = solovev(nr, nz, corrected=True)
    if where == "interior":
        source[8, 8] = np.nan
    else:
        psi_bc[1, 0] = np.nan  # a boundary value the stencil reads
    _, residual, cycles, converged = call(source, psi_bc, nr, nz, max_cycles=4)
    assert np.isnan(residual)
    assert not converged and cycles == 4


@pytest.mark.parametrize(
    "source_shape, psi_shape, message",
    [
        ((9, 7), (9, 8), "multigrid_vcycle: psi_bc must have shape (nz, nr) = (9, 7), got (9, 8)"),
        ((10, 7), (9, 7), "multigrid_vcycle: source must have shape (nz, nr) = (9, 7), got (10, 7)"),
        ((7, 9), (7, 9), "multigrid_vcycle: source must have shape (nz, nr) = (9, 7), got (7, 9)"),
        ((8, 6), (8, 6), "multigrid_vcycle: source must have shape (nz, nr) = (9, 7), got (8, 6)"),
    ],
)
def test_arrays_must_match_the_grid(source_shape, psi_shape, message):
    with pytest.raises(ValueError) as info:
        call(np.zeros(source_shape), np.zeros(psi_shape), 7, 9)
    assert str(info.value) == message


def test_argument_kinds():
    with pytest.raises(TypeError):
        call(np.zeros((5, 5), dtype=np.int64), np.zeros((5, 5)), 5, 5)
    with pytest.raises(TypeError):
        call(np.zeros(25), np.zeros((5, 5)), 5, 5)
    with pytest.raises(OverflowError):
        call(np.zeros((5, 5)), np.zeros((5, 5)), -5, 5)


def test_empty_grid_is_an_internal_failure():
    with pytest.raises(BaseException) as info:
        call(np.zeros((4, 0)), np.zeros((4, 0)), 0, 4)
    assert not isinstance(info.value, Exception)
