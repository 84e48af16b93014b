// Charged test particles: the particle record and its checks, the Boris push
// in uniform fields, alpha-particle seeding, the heating-power deposit on an
// R-Z grid and the population's energy statistics.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/array2.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"

namespace dd {

struct Particle {
  double x_m = 0.0, y_m = 0.0, z_m = 0.0;
  double vx_m_s = 0.0, vy_m_s = 0.0, vz_m_s = 0.0;
  double charge_c = 0.0;
  double mass_kg = 0.0;
  double weight = 0.0;
};

struct PopulationSummary {
  std::uint64_t count = 0;
  double mean_energy_mev = 0.0;
  double p95_energy_mev = 0.0;
  double max_energy_mev = 0.0;
  double runaway_fraction = 0.0;
};

inline constexpr double kJoulePerMev = 1.6021766339999998e-13;  // 1.602176634e-19 * 1e6
inline constexpr double kAlphaCharge = 3.204353268e-19;
inline constexpr double kAlphaMass = 6.6446573357e-27;

// ((vx^2 + vy^2) + vz^2) (m / 2) in MeV.
double kinetic_energy_mev(const Particle& p);
// sqrt(x^2 + y^2).
double cylindrical_radius_m(const Particle& p);

// Finite position, velocity and charge; finite positive mass and weight.
Status validate_particle(const Particle& p, std::string_view label);

// `steps` Boris steps of dt in uniform E (V/m) and B (T); returns the advanced copies.
Result<std::vector<Particle>> advance_boris(std::vector<Particle> particles, const std::array<double, 3>& e_field,
                                            const std::array<double, 3>& b_field, double dt, std::uint64_t steps);

// n alphas evenly spaced on the ring of radius r0 at height z0.
Result<std::vector<Particle>> seed_alpha_particles(std::uint64_t n, double r0, double z0, double energy_mev,
                                                   double pitch, double weight);

// Index of the axis value nearest to `coordinate` (first index on ties).
Result<std::size_t> nearest_axis_index(const std::vector<double>& axis, double coordinate, std::string_view label);

// Kinetic power / tau deposited per unit volume at the nearest grid node; the
// grid is already validated. Result shape [nz, nr].
Result<Array2> deposit_heating_profile(const std::vector<Particle>& particles, const Grid& grid,
                                       double confinement_tau_s);

Result<PopulationSummary> population_summary(const std::vector<Particle>& particles, double threshold_mev);

}  // namespace dd
