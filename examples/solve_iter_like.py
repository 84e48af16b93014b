"""Solve the ITER-like equilibrium and print its power balance.

Loads examples/iter_like.json (129 x 129 grid, six poloidal-field coils,
15 MA), solves the free-boundary Grad-Shafranov equilibrium with the
multigrid inner solver, then estimates the D-T power balance for 50 MW of
auxiliary heating.
"""

from pathlib import Path

import numpy as np

import davure_dizize_native as dd

HERE = Path(__file__).resolve().parent


def main() -> None:
    kernel = dd.PyFusionKernel(str(HERE / "iter_like.json"))
    kernel.set_solver_method("multigrid")
    nr, nz = kernel.grid_shape()
    print(f"grid {nr} x {nz} (R x Z), inner solver: {kernel.solver_method()}")

    eq = kernel.solve_equilibrium()
    print(eq)
    print(f"  Picard iterations   {eq.iterations} ({eq.solve_time_ms:.0f} ms), mean |dpsi| {eq.residual:.2e}")
    print(f"  magnetic axis       R = {eq.axis_r:.3f} m, Z = {eq.axis_z:+.3f} m, psi = {eq.psi_axis:.3f} Wb/rad")
    print(f"  X-point             R = {eq.x_point_r:.3f} m, Z = {eq.x_point_z:+.3f} m, psi = {eq.psi_boundary:.3f} Wb/rad")

    r, z = kernel.get_r(), kernel.get_z()
    j_phi = kernel.get_j_phi()
    plasma_current = j_phi.sum() * (r[1] - r[0]) * (z[1] - z[0])
    carrying = np.count_nonzero(j_phi)
    print(f"  plasma current      {plasma_current / 1e6:.2f} MA on {carrying} of {nr * nz} grid points")

    p_aux_mw = 50.0
    th = kernel.calculate_thermodynamics(p_aux_mw)
    print(th)
    print(f"  fusion power        {th.p_fusion_mw:8.1f} MW   (alpha heating {th.p_alpha_mw:.1f} MW)")
    print(f"  auxiliary heating   {th.p_aux_mw:8.1f} MW")
    print(f"  transport loss      {th.p_loss_mw:8.1f} MW   (W_th {th.w_thermal_mj:.0f} MJ, tau_E 3 s)")
    print(f"  net heating         {th.net_mw:8.1f} MW")
    print(f"  gain Q              {th.q_factor:8.2f}      (peak T {th.t_peak_kev:.1f} keV)")


if __name__ == "__main__":
    main()
