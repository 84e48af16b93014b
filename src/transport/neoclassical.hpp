// Neoclassical profile functions: a reduced Chang-Hinton ion heat diffusivity
// and a reduced Sauter-type bootstrap current density, point by point.
#pragma once
#include <span>
#include <string>
#include <vector>

namespace dd {

struct NeoclassicalParams {
  std::vector<double> q_profile;  // safety factor per radial point
  double major_radius = 6.2;      // R0 [m]
  double minor_radius = 2.0;      // a [m]
  double toroidal_field = 5.3;    // B0 [T]
  double ion_mass_number = 2.0;   // A
  double z_eff = 1.5;             // Z
};

// Defaults, with q evenly spaced from 1 to 3 on 50 points.
NeoclassicalParams default_neoclassical_params();

// Ion heat diffusivity [m^2/s] at one point; invalid input gives the floor 0.01.
double chang_hinton_chi(const NeoclassicalParams& params, double rho, double t_i_kev, double n_e_19, double q);

// "{name} length mismatch: expected {expected}, got {got}", or empty when equal.
std::string length_mismatch_error(const char* name, std::size_t expected, std::size_t got);

// One diffusivity per point, with the default machine parameters and q per point.
// Lengths must already agree.
std::vector<double> chang_hinton_chi_profile(std::span<const double> rho, std::span<const double> t_i_kev,
                                             std::span<const double> n_e_19, std::span<const double> q);

// Bootstrap current density per point; ends stay 0, skipped points stay 0,
// fewer than 3 points or an unusable b_field give all zeros. Lengths must agree.
std::vector<double> sauter_bootstrap_profile(std::span<const double> rho, std::span<const double> t_e_kev,
                                             std::span<const double> t_i_kev, std::span<const double> n_e_19,
                                             std::span<const double> q, std::span<const double> epsilon,
                                             double b_field);

}  // namespace dd
