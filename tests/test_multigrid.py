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


# ---------------------------------------------------------------------------
# One V-cycle written out with NumPy, operation for operation. Only +, -, *
# and / occur, so the native cycle must agree to the last bit. A red-black
# colour is updated all at once: its points read only the other colour.


def ref_axis(n, lo, hi):
    step = (hi - lo) / (n - 1) if n >= 2 else 0.0
    axis = np.arange(n, dtype=float) * step + lo
    return axis, (axis[1] - axis[0]) if n >= 2 else hi - lo


def ref_sor(psi, rhs, r, dr, dz, sweeps, omega=1.0):
    nz, nr = psi.shape
    if nz < 3 or nr < 3:
        return
    c_z, c_r = 1.0 / (dz * dz), 1.0 / (dr * dr)
    diag = 2.0 / (dr * dr) + 2.0 / (dz * dz)
    t = 1.0 / (2.0 * r[1:-1] * dr)
    i, j = np.mgrid[1 : nz - 1, 1 : nr - 1]
    for _ in range(sweeps):
        for colour in (0, 1):
            new = omega * (
                (c_r + t) * psi[1:-1, :-2] + (c_r - t) * psi[1:-1, 2:] + c_z * (psi[:-2, 1:-1] + psi[2:, 1:-1])
                - rhs[1:-1, 1:-1]
            ) / diag + (1.0 - omega) * psi[1:-1, 1:-1]
            mask = (i + j) % 2 == colour
            psi[1:-1, 1:-1][mask] = new[mask]


def ref_stencil(psi, r, dr, dz):
    t = 1.0 / (2.0 * r[1:-1] * dr)
    c_r = 1.0 / (dr * dr)
    return ((c_r + t) * psi[1:-1, :-2] + (c_r - t) * psi[1:-1, 2:] + (psi[:-2, 1:-1] + psi[2:, 1:-1]) / (dz * dz)
            - (2.0 / (dr * dr) + 2.0 / (dz * dz)) * psi[1:-1, 1:-1])


def ref_vcycle(psi, rhs, r, z, dr, dz):
    nz, nr = psi.shape
    if not (nz > 5 and nr > 5):
        ref_sor(psi, rhs, r, dr, dz, 50)
        return
    ref_sor(psi, rhs, r, dr, dz, 3)
    res = np.zeros_like(psi)
    res[1:-1, 1:-1] = rhs[1:-1, 1:-1] - ref_stencil(psi, r, dr, dz)
    nz_c, nr_c = nz - nz // 2, nr - nr // 2
    r_c, dr_c = ref_axis(nr_c, r[0], r[-1])
    z_c, dz_c = ref_axis(nz_c, z[0], z[-1])
    rc = res[0 : 2 * nz_c : 2, 0 : 2 * nr_c : 2].copy()  # injection; coarse k sits on fine 2k
    e, w = slice(2, 2 * nz_c - 2, 2), slice(2, 2 * nr_c - 2, 2)
    up, dn = slice(1, 2 * nz_c - 3, 2), slice(3, 2 * nz_c - 1, 2)
    lf, rt = slice(1, 2 * nr_c - 3, 2), slice(3, 2 * nr_c - 1, 2)
    rc[1:-1, 1:-1] = (4.0 * res[e, w] + 2.0 * (res[up, w] + res[dn, w] + res[e, lf] + res[e, rt])
                      + res[up, lf] + res[up, rt] + res[dn, lf] + res[dn, rt]) * 0.0625
    ec = np.zeros((nz_c, nr_c))
    ref_vcycle(ec, rc, r_c, z_c, dr_c, dz_c)
    fine = np.zeros_like(psi)
    fine[0 : 2 * nz_c : 2, 0 : 2 * nr_c : 2] = ec
    fine[0 : 2 * nz_c : 2, 1 : 2 * nr_c - 1 : 2] = 0.5 * (ec[:, :-1] + ec[:, 1:])
    fine[1 : 2 * nz_c - 1 : 2, 0 : 2 * nr_c : 2] = 0.5 * (ec[:-1, :] + ec[1:, :])
    fine[1 : 2 * nz_c - 1 : 2, 1 : 2 * nr_c - 1 : 2] = 0.25 * (ec[:-1, :-1] + ec[:-1, 1:] + ec[1:, :-1] + ec[1:, 1:])
    psi[1:-1, 1:-1] += fine[1:-1, 1:-1]
    ref_sor(psi, rhs, r, dr, dz, 3)


# 65 recurses 65 -> 33 -> 17 -> 9 -> 5 and 64 goes 64 -> 32 -> 16 -> 8 -> 4;
# (5, 6) is a coarsest level at once (5 columns are not more than min_size).
@pytest.mark.parametrize("nr, nz", [(13, 12), (12, 13), (17, 17), (24, 14), (65, 65), (64, 64), (5, 6)])
def test_one_cycle_matches_the_written_out_algorithm_bit_for_bit(nr, nz):
    # Even counts pair coarse index k with fine index 2k on the same extents.
    rng = np.random.default_rng(nr * 100 + nz)
    source = rng.normal(size=(nz, nr))
    psi_bc = rng.normal(size=(nz, nr))
    psi, residual, cycles, converged = call(source, psi_bc, nr, nz, max_cycles=1, tol=0.0)
    r, dr = ref_axis(nr, R_MIN, R_MAX)
    z, dz = ref_axis(nz, Z_MIN, Z_MAX)
    expected = psi_bc.copy()
    ref_vcycle(expected, source, r, z, dr, dz)
    np.testing.assert_array_equal(psi, expected)
    assert residual == np.max(np.abs(ref_stencil(expected, r, dr, dz) - source[1:-1, 1:-1]))
    assert cycles == 1 and not converged
