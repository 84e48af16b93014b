"""The FRC equilibrium written directly from its equations with NumPy: the reference the
tests compare the native solve with, and the peer the benchmark times it against.

B_z = -B_ext tanh(x), x = (r^2 - R_s^2) / (2 R_s delta); psi = -B_ext R_s delta
(ln cosh x - ln cosh x_0); mu0 J = -dB_z/dr; p = max(B_ext^2 - B_z^2, 0) / (2 mu0)
(times the rigid-rotor density factor exp(m_D omega^2 r^2 / (2 T)) when rotating); the
diagnostics with np.gradient (edge_order=2), np.interp and trapezoid integrals.
"""

import math

import numpy as np

E = 1.602176634e-19
MU0 = 1.2566370614359173e-6
TWO_MU0 = 2.5132741228718346e-6
M_D = 3.344325680132399e-27
TWO_M_D = 6.688651360264799e-27
HALF_M_D = 1.6721628400661996e-27

ROTATING = "rostoker_qerushi_2002_rotating_rigid_rotor"
STATIC = "steinhauer_2011_no_rotation_analytical"


def trapezoid(y, x):
    return float(np.sum(np.diff(x) * (y[1:] + y[:-1]) * 0.5))


def cut(rho, v, r_s):
    """Profile inside R_s, closed by the interpolated value at R_s."""
    keep = rho <= r_s
    rc, vc = rho[keep], v[keep]
    if r_s > rc[-1]:
        rc = np.append(rc, r_s)
        vc = np.append(vc, np.interp(r_s, rho, v))
    return rc, vc


def cyl(rho, v, r_s=None):
    if r_s is not None:
        rho, v = cut(rho, v, r_s)
    return trapezoid(2.0 * np.pi * v * rho, rho)


def numpy_frc(rho, n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta=None, tolerance=1e-10):
    """The FRC profiles and diagnostics, written directly from their equations with NumPy."""
    tol = tolerance
    if delta is None:
        delta = math.sqrt(2.0 * M_D * t_i_ev * E) / (abs(b_ext) * E)
    rho = np.array(rho, dtype=np.float64)
    n = rho.size
    x = (rho**2 - r_s**2) / (2.0 * r_s * delta)
    t = np.tanh(x)
    bz = -b_ext * t
    lncosh = np.logaddexp(x, -x) - math.log(2.0)
    psi = -b_ext * r_s * delta * (lncosh - lncosh[0])
    j = rho * (1.0 - t * t) * b_ext / (MU0 * r_s * delta)
    dbz_an = -rho * (1.0 - t * t) * b_ext / (r_s * delta)
    p_ext = b_ext**2 / (2.0 * MU0)
    p = np.maximum(p_ext - bz**2 / (2.0 * MU0), 0.0)
    temp = t_i_ev + t_e_ev
    if abs(theta_dot) > tol:
        p = p * np.exp(0.5 * M_D * theta_dot**2 * rho**2 / (temp * E))

    def norms(res, scale):
        return np.max(np.abs(res)) / scale, math.sqrt(np.mean((res / scale) ** 2))

    def rel(v, ref):
        return abs(v - ref) / max(abs(ref), tol)

    g_bz = np.gradient(bz, rho, edge_order=2)
    g_psi = np.gradient(psi, rho, edge_order=2)
    g_p = np.gradient(p, rho, edge_order=2)
    out = {"rho": rho.copy(), "psi": psi}
    psi_sep = np.interp(r_s, rho, psi)
    span = psi_sep - psi[0]
    psin = (psi - psi[0]) / span
    out["psi_normalized"] = psin
    out["B_z"] = bz
    out["B_theta"] = np.zeros(n)
    out["J_theta"] = j
    out["p"] = p
    dens = p / (E * temp)
    out["density_m3"] = dens
    beta = p / max(p_ext, tol)
    out["beta"] = beta
    k = int(np.argmax(np.signbit(bz[1:]) != np.signbit(bz[:-1])))
    r_null = rho[k] - (rho[k + 1] - rho[k]) * bz[k] / (bz[k + 1] - bz[k])
    out["R_null"] = r_null
    out["target_separatrix_radius_m"] = r_s
    out["separatrix_radius_error_m"] = abs(r_null - r_s)
    out["separatrix_index"] = int(np.argmin(np.abs(rho - r_null)))
    inside, outside = bz[rho < r_s][-1], bz[rho > r_s][0]
    out["field_reversal_passed"] = bool(inside * outside < 0)
    rc, bc = cut(rho, bz, r_s)
    out["s_parameter"] = trapezoid(rc * E * np.abs(bc) / math.sqrt(2.0 * M_D * t_i_ev * E), rc) / r_s
    rho_m = dens * M_D
    energy = (0.5 * rho_m * (theta_dot * rho) ** 2 + bz**2 / (2 * MU0) + 1.5 * p) * 2 * np.pi * rho
    out["energy_J"] = trapezoid(energy, rho)
    out["converged"] = True
    out["residual"] = 0.0
    out["delta"] = delta
    out["psi_axis_Wb"] = psi[0]
    out["psi_separatrix_Wb"] = psi_sep
    out["psi_normalized_axis_error"] = abs(psin[0])
    psin_sep = np.interp(r_s, rho, psin)
    out["psi_normalized_separatrix"] = psin_sep
    out["psi_normalized_separatrix_error"] = abs(psin_sep - 1.0)
    out["psi_normalized_residual_linf"] = 0.0
    _, pc = cut(rho, psin, r_s)
    out["psi_normalized_monotonic_passed"] = bool(np.all(np.diff(pc) >= -tol))
    out["psi_normalized_bounds_passed"] = bool(np.all((pc >= -tol) & (pc <= 1.0 + tol)))
    out["pressure_balance_ratio"] = cyl(rho, p) / max(p_ext * np.pi * r_s**2, tol)
    pb = bz**2 / (2 * MU0) + p - p_ext
    scale_pb = max(tol, np.max(np.abs(p)), p_ext)
    out["pressure_balance_residual"] = pb
    out["pressure_balance_residual_linf"], out["pressure_balance_residual_l2"] = norms(pb, scale_pb)
    pga = -bz * dbz_an / MU0
    out["pressure_gradient_analytic_Pa_m"] = pga
    out["pressure_gradient_residual"] = g_p - pga
    scale_pg = max(tol, np.max(np.abs(g_p)), np.max(np.abs(pga)))
    out["pressure_gradient_residual_linf"], out["pressure_gradient_residual_l2"] = norms(g_p - pga, scale_pg)
    out["peak_pressure_pa"] = np.max(np.abs(p))
    dpeak = np.max(np.abs(dens))
    out["density_peak_m3"] = dpeak
    out["input_density_m3"] = n0
    out["central_density_residual_m3"] = dpeak - n0
    out["central_density_relative_error"] = abs(dpeak - n0) / max(dpeak, n0, tol)
    out["beta_peak"] = np.max(np.abs(beta))
    out["beta_separatrix_average"] = cyl(rho, beta, r_s) / (np.pi * r_s**2)
    out["particle_line_density_m1"] = cyl(rho, dens, r_s)
    e_p = cyl(rho, p, r_s)
    e_m = cyl(rho, p_ext - bz**2 / (2 * MU0), r_s)
    out["separatrix_pressure_energy_J_m"] = e_p
    out["separatrix_magnetic_deficit_energy_J_m"] = e_m
    out["separatrix_energy_closure_relative_error"] = abs(e_p - e_m) / max(abs(e_p), abs(e_m), tol)
    out["input_thermal_pressure_pa"] = temp * n0 * E
    out["thermal_pressure_ratio"] = temp * n0 * E / scale_pb
    fd = g_psi - rho * bz
    out["flux_derivative_residual"] = fd
    scale_fd = max(tol, np.max(np.abs(rho * bz)), np.max(np.abs(g_psi)))
    out["flux_derivative_residual_linf"], out["flux_derivative_residual_l2"] = norms(fd, scale_fd)
    am = j * MU0 + g_bz
    out["ampere_residual"] = am
    scale_am = max(tol, np.max(np.abs(g_bz)), MU0 * np.max(np.abs(j)))
    out["ampere_residual_linf"], out["ampere_residual_l2"] = norms(am, scale_am)
    out["peak_j_theta_A_m2"] = np.max(np.abs(j))
    sep_grad = np.interp(r_s, rho, g_bz)
    out["separatrix_bz_gradient_T_m"] = sep_grad
    out["separatrix_expected_bz_gradient_T_m"] = -b_ext / delta
    out["separatrix_gradient_relative_error"] = rel(sep_grad, -b_ext / delta)
    sep_j = np.interp(r_s, rho, j)
    out["separatrix_current_density_A_m2"] = sep_j
    out["separatrix_expected_current_density_A_m2"] = b_ext / (MU0 * delta)
    out["separatrix_current_density_relative_error"] = rel(sep_j, b_ext / (MU0 * delta))
    sheet = trapezoid(j, rho)
    out["sheet_current_integral_A_m"] = sheet
    out["expected_sheet_current_integral_A_m"] = (bz[0] - bz[-1]) / MU0
    out["sheet_current_integral_relative_error"] = rel(sheet, (bz[0] - bz[-1]) / MU0)
    fb = g_p - j * bz
    out["force_balance_residual"] = fb
    scale_fb = max(tol, np.max(np.abs(g_p)), np.max(np.abs(j * bz)))
    out["force_balance_residual_linf"], out["force_balance_residual_l2"] = norms(fb, scale_fb)
    out["model"] = ROTATING if theta_dot != 0 else STATIC
    out["theta_dot"] = theta_dot
    out["rotation_reference"] = None  # checked against the status dict
    cs = rho_m * theta_dot**2 * rho
    out["centrifugal_source_Pa_m"] = cs
    out["rotation_force_balance_residual"] = fb - cs
    scale_rot = max(scale_fb, np.max(np.abs(cs)))
    out["rotation_force_balance_residual_linf"], out["rotation_force_balance_residual_l2"] = norms(fb - cs, scale_rot)
    out["rotation_mach_number"] = abs(theta_dot) * r_s / max(math.sqrt(E * temp / M_D), tol)
    out["rotation_pressure_peak_radius_m"] = rho[int(np.argmax(p))]
    out["pressure_clipped_fraction"] = 0.0
    # Scales of the residual profiles, for comparing them in absolute terms.
    out["_scales"] = {
        "pressure_balance_residual": scale_pb, "pressure_gradient_residual": scale_pg,
        "flux_derivative_residual": scale_fd, "ampere_residual": scale_am,
        "force_balance_residual": scale_fb, "rotation_force_balance_residual": scale_rot,
        "pressure_gradient_analytic_Pa_m": scale_pg, "centrifugal_source_Pa_m": scale_rot,
    }
    return out
