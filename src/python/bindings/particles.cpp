// Charged test particles: the particle and population-summary classes, the
// Boris push, alpha seeding, the heating profile and the population summary.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/grid.hpp"
#include "base/numfmt.hpp"
#include "equilibrium/checks.hpp"
#include "physics/particles.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::Particle;
using dd::PopulationSummary;

// Turns a pointer to a double member into a read-write attribute, so each field below takes one
// line instead of a separate getter and setter pair.
template <double Particle::*Field>
auto particle_field(const char* name) {
  // The getter reads the field through the member pointer and the setter writes it back, so Python
  // edits change this particle directly.
  return attribute(
      name, [](const Particle& p) { return p.*Field; }, [](Particle& p, double v) { p.*Field = v; });
}

// The two methods and the repr compute energy and radius on every call from the stored position,
// velocity and mass fields, so they follow any edit made through the setters.
const Class<Particle> particle_class{
    "PyParticle", "Python-accessible charged particle.",
    method("kinetic_energy_mev", "kinetic_energy_mev($self)", "", shared, {},
           [](const Particle& p) { return dd::kinetic_energy_mev(p); }),
    method("cylindrical_radius_m", "cylindrical_radius_m($self)", "", shared, {},
           [](const Particle& p) { return dd::cylindrical_radius_m(p); }),
    particle_field<&Particle::x_m>("x_m"),
    particle_field<&Particle::y_m>("y_m"),
    particle_field<&Particle::z_m>("z_m"),
    particle_field<&Particle::vx_m_s>("vx_m_s"),
    particle_field<&Particle::vy_m_s>("vy_m_s"),
    particle_field<&Particle::vz_m_s>("vz_m_s"),
    particle_field<&Particle::charge_c>("charge_c"),
    particle_field<&Particle::mass_kg>("mass_kg"),
    particle_field<&Particle::weight>("weight"),
    repr([](const Particle& p) {
      // Two and three decimals: a 3.5 MeV particle at R = 6.2 m prints as Particle(E=3.50 MeV,
      // R=6.200 m).
      return "Particle(E=" + dd::fmt_fixed(dd::kinetic_energy_mev(p), 2) +
             " MeV, R=" + dd::fmt_fixed(dd::cylindrical_radius_m(p), 3) + " m)";
    }),
};

// Read-only view of a population summary. No setters are registered, so Python can read the
// statistics but not change them.
const Class<PopulationSummary> summary_class{
    "PyPopulationSummary", "Population summary result.",
    attribute("count", [](const PopulationSummary& s) { return s.count; }),
    attribute("mean_energy_mev", [](const PopulationSummary& s) { return s.mean_energy_mev; }),
    attribute("p95_energy_mev", [](const PopulationSummary& s) { return s.p95_energy_mev; }),
    attribute("max_energy_mev", [](const PopulationSummary& s) { return s.max_energy_mev; }),
    attribute("runaway_fraction", [](const PopulationSummary& s) { return s.runaway_fraction; }),
    repr([](const PopulationSummary& s) {
      // Only the count and the mean energy appear in the repr; the percentile, maximum and runaway
      // fraction are read through the attributes.
      return "PopulationSummary(n=" + dd::fmt_num(s.count) + ", E_mean=" + dd::fmt_fixed(s.mean_energy_mev, 2) +
             " MeV)";
    }),
};

const Function seed_alphas{
    "py_seed_alpha_particles", "py_seed_alpha_particles(n, r0, z0, energy_mev, pitch, weight)",
    "Seed alpha test particles.", {"n", "r0", "z0", "energy_mev", "pitch", "weight"},
    [](std::uint64_t n, double r0, double z0, double energy_mev, double pitch, double weight) {
      // n is the number of particles to seed. Every seeded particle shares the given position,
      // energy, pitch and weight arguments.
      return dd::seed_alpha_particles(n, r0, z0, energy_mev, pitch, weight);
    },
    Exc::Value};

// The list's items are moved into dd::advance_boris with the uniform E and B vectors, and its
// return value is what Python receives.
const Function advance_boris{
    "py_advance_boris", "py_advance_boris(particles, e_field, b_field, dt, steps)",
    "Advance particles using Boris integrator.", {"particles", "e_field", "b_field", "dt", "steps"},
    [](InstanceList<Particle> particles, std::array<double, 3> e_field, std::array<double, 3> b_field, double dt,
       std::uint64_t steps) { return dd::advance_boris(std::move(particles.items), e_field, b_field, dt, steps); },
    Exc::Runtime};

const Function heating_profile{
    "py_get_heating_profile",
    "py_get_heating_profile(particles, nr, nz, r_min, r_max, z_min, z_max, confinement_tau_s)",
    "Get alpha heating power density profile on R-Z grid.",
    {"particles", "nr", "nz", "r_min", "r_max", "z_min", "z_max", "confinement_tau_s"},
    [](InstanceList<Particle> particles, std::uint64_t nr, std::uint64_t nz, double r_min, double r_max,
       double z_min, double z_max, double tau) -> dd::Result<NdArray> {
      // The grid is built before any check. tau is then checked before the grid, so a bad tau is
      // reported even when the grid is also invalid.
      const dd::Grid grid = dd::make_grid(nr, nz, r_min, r_max, z_min, z_max);
      // Written as a negated range test so that NaN, which fails both comparisons, is refused
      // along with zero, negative values and infinity.
      if (!(tau > 0.0 && tau < std::numeric_limits<double>::infinity())) {
        return dd::FusionError::physics("confinement_tau_s must be finite and > 0");
      }
      // Grid problems are returned as an error labelled with this profile's name before any
      // deposition starts.
      if (dd::Status s = dd::validate_grid(grid, "alpha heating profile"); !s) return std::move(s).error();
      // Deposition can fail on its own; its error is passed on in the same way.
      auto profile = dd::deposit_heating_profile(particles.items, grid, tau);
      if (!profile) return std::move(profile).error();
      dd::Array2 a = std::move(profile).value();
      // The deposited Array2 keeps its own row and column counts when its buffer is moved into
      // NumPy.
      return array2(std::move(a.data), a.rows, a.cols);
    },
    Exc::Runtime};

const Function population{
    "py_particle_population_summary", "py_particle_population_summary(particles, threshold_mev)",
    "Summarize particle population statistics.", {"particles", "threshold_mev"},
    [](InstanceList<Particle> particles, double threshold_mev) {
      // threshold_mev is passed through untouched; how it sets the runaway fraction is decided
      // inside population_summary.
      return dd::population_summary(particles.items, threshold_mev);
    },
    Exc::Value};

}  // namespace
