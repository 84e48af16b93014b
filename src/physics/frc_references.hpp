// What the FRC model states about its rotating closure: model labels, the
// closure reference and the limits of the claim.
#pragma once
#include <string_view>

namespace dd::frc {

inline constexpr std::string_view kModelRotating = "rostoker_qerushi_2002_rotating_rigid_rotor";
inline constexpr std::string_view kModelNoRotation = "steinhauer_2011_no_rotation_analytical";

// Rigid-rotor density closure: its sources and the formula, one line.
inline constexpr std::string_view kClosureReference =
    "Rostoker & Qerushi (2002), 1-D rotating closure; rigid-rotor patent: "
    "n_j = n_j(0) exp[(m_j omega_j^2 r^2/2 - e_j phi + e_j omega_j psi)/T_j]";

inline constexpr std::string_view kRequiredReference =
    "N. Rostoker, A. Qerushi, Phys. Plasmas 9, 3057 (2002) (one space dimension, one ion species); "
    "rigid-rotor closure patent";

inline constexpr std::string_view kClaimBoundary =
    "The rotating rigid-rotor equilibrium solves the one-dimensional, one-ion centrifugal force balance "
    "d/dr[p + B_z^2/(2 mu_0)] = rho_m omega^2 r (rho_m mass density, omega rotation frequency) with the "
    "rigid-rotor density closure and reduces bit-exactly to the accepted no-rotation contract at theta_dot = 0. "
    "Digitised parity with Figure 3 of Steinhauer 2011 is not claimed and remains a separate external parity "
    "check; C-2W performance and topology references are context only, not figure-parity certification.";

inline constexpr std::string_view kAcceptanceStatus = "implemented_rostoker_qerushi_1d_rotating_closure";
inline constexpr std::string_view kSolverAction =
    "solve_outer_anchored_centrifugal_force_balance_for_nonzero_theta_dot";

}  // namespace dd::frc
