"""The default SOR-mode solve of PyFusionKernel against the same Picard scheme
written out in NumPy, operation for operation (no coils: the vacuum flux and
the Dirichlet boundary are zero).

Only +, -, *, /, sqrt and the C library's exp occur, and every sum is taken
left to right in row-major order as the kernel takes it, so flux, current and
every result field must agree to the last bit.
"""

import json
import math

import numpy as np
import pytest

from davure_dizize_native import PyFusionKernel

MU0 = 1.25663706212e-6
IP = 1.0e5
R_MIN, R_MAX, Z_MIN, Z_MAX = 1.0, 3.0, -1.0, 1.0


def seq_sum(a):
    return np.cumsum(a, axis=None)[-1]


def axis(n, lo, hi):
    return np.arange(n, dtype=float) * ((hi - lo) / (n - 1)) + lo


def picard(nr, nz, relax, omega, max_iterations, threshold):
    r, z = axis(nr, R_MIN, R_MAX), axis(nz, Z_MIN, Z_MAX)
    dr, dz = r[1] - r[0], z[1] - z[0]
    rr, zz = np.meshgrid(r, z)
    d = rr - (R_MIN + R_MAX) * 0.5
    j_phi = np.frompyfunc(math.exp, 1, 1)(-0.5 * (zz * zz + d * d)).astype(float)
    j_phi = j_phi * (IP / (seq_sum(j_phi) * dr * dz))
    rhs = rr * (-MU0) * j_phi
    psi = np.zeros((nz, nr))
    for _ in range(50):
        new = psi.copy()
        new[1:-1, 1:-1] = (psi[:-2, 1:-1] + psi[2:, 1:-1] + psi[1:-1, :-2] + psi[1:-1, 2:]
                           - dr * dr * rhs[1:-1, 1:-1]) * 0.25
        psi = new
    c_z, c_r = 1.0 / (dz * dz), 1.0 / (dr * dr)
    diag = 2.0 / (dz * dz) + 2.0 / (dr * dr)
    t = 1.0 / (2.0 * np.fmax(r, 1e-10) * dr)
    cut = np.nonzero(z < 0.5 * Z_MIN)[0]
    i, j = np.mgrid[1:nz - 1, 1:nr - 1]
    iteration = 0
    while True:
        iteration += 1
        k = int(np.argmax(psi))
        maxval, axis_rz = psi.flat[k], (r[k % nr], z[k // nr])
        g_z, g_r = np.gradient(psi, dz, dr)
        m = int(np.argmin(np.sqrt(g_z[cut] ** 2 + g_r[cut] ** 2)))
        xi, xj = cut[m // nr], m % nr
        psi_axis = 1e-6 if abs(maxval) < 1e-6 else maxval
        psi_boundary = 0.1 * psi_axis if abs(psi_axis - psi[xi, xj]) < 0.1 else psi[xi, xj]
        psi_n = (psi - psi_axis) / (psi_boundary - psi_axis)
        rest = 1.0 - psi_n
        src = np.where((psi_n >= 0) & (psi_n < 1), 0.5 * (rest * rr) + 0.5 * (rest / (rr * MU0)), 0.0)
        j_phi = src * (IP / (seq_sum(src) * dr * dz))
        rhs = rr * (-MU0) * j_phi
        trial = psi.copy()
        for colour in (0, 1):  # a colour reads only the other colour
            new = (1.0 - omega) * trial[1:-1, 1:-1] + omega * (
                (c_r + t[1:-1]) * trial[1:-1, :-2] + (c_r - t[1:-1]) * trial[1:-1, 2:] + c_z * trial[:-2, 1:-1]
                + c_z * trial[2:, 1:-1] - rhs[1:-1, 1:-1]) / diag
            mask = (i + j) % 2 == colour
            trial[1:-1, 1:-1][mask] = new[mask]
        trial[0], trial[-1], trial[:, 0], trial[:, -1] = 0.0, 0.0, 0.0, 0.0
        residual = seq_sum(np.abs(trial - psi)) / (nz * nr)
        psi = relax * trial + (1.0 - relax) * psi
        if residual < threshold or iteration == max_iterations:
            return psi, j_phi, dict(iterations=iteration, converged=residual < threshold, residual=residual,
                                    axis_r=axis_rz[0], axis_z=axis_rz[1], x_point_r=r[xj], x_point_z=z[xi],
                                    psi_axis=psi_axis, psi_boundary=psi_boundary)


# Odd and even grids, rows shorter and longer than the vector steps,
# under-relaxation, the iteration limit and a run to convergence.
@pytest.mark.parametrize("nr, nz, relax, omega, max_iterations", [
    (17, 21, 0.7, 1.7, 40),
    (24, 16, 1.0, 1.5, 30),
    (6, 9, 0.9, 1.2, 25),
    (41, 37, 1.0, 1.85, 10_000),
])
def test_sor_solve_is_the_written_out_picard_scheme(tmp_path, nr, nz, relax, omega, max_iterations):
    path = tmp_path / "box.json"
    path.write_text(json.dumps({
        "reactor_name": "box", "grid_resolution": [nr, nz],
        "dimensions": {"R_min": R_MIN, "R_max": R_MAX, "Z_min": Z_MIN, "Z_max": Z_MAX},
        "physics": {"plasma_current_target": IP, "vacuum_permeability": MU0}, "coils": [],
        "solver": {"max_iterations": max_iterations, "convergence_threshold": 1e-10,
                   "relaxation_factor": relax, "sor_omega": omega},
    }))
    k = PyFusionKernel(str(path))
    res = k.solve_equilibrium()
    psi, j_phi, expected = picard(nr, nz, relax, omega, max_iterations, 1e-10)
    np.testing.assert_array_equal(k.get_psi(), psi)
    np.testing.assert_array_equal(k.get_j_phi(), j_phi)
    assert {name: getattr(res, name) for name in expected} == expected
