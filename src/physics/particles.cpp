/*
 * Checks particle records and moves them through a Boris push, ring seeding, a heating deposit on
 * an R-Z grid and energy statistics. check_particle holds the shared checks; validate_particle,
 * boris_push, deposit_heating_profile and population_summary each call it with their own label
 * lambda. advance_boris runs boris_push on every particle once per step and stops at the first
 * failure, adding the particle's index to the message. deposit_heating_profile maps each particle
 * inside the grid's R-Z box to a node through nearest_axis_index. The functions share no state and
 * work only on their arguments.
 */
#include "physics/particles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/conversions.hpp"
#include "base/numfmt.hpp"

namespace dd {

namespace {

// NaN fails both comparisons and +inf fails the second, so only values in (0, inf) pass.
inline bool finite_positive(double v) { return v > 0.0 && v < std::numeric_limits<double>::infinity(); }

inline double speed_squared(const Particle& p) {
  return (p.vx_m_s * p.vx_m_s + p.vy_m_s * p.vy_m_s) + p.vz_m_s * p.vz_m_s;
}

// The checks of validate_particle; label() forms the message prefix, called
// only on failure so that valid particles cost no string.
template <class Label>
Status check_particle(const Particle& p, const Label& label) {
  // The checks run in a fixed order, and the first one that fails chooses the message: position,
  // then velocity, charge, mass and weight.
  if (!std::isfinite(p.x_m) || !std::isfinite(p.y_m) || !std::isfinite(p.z_m)) {
    return FusionError::physics(label() + " position components must be finite");
  }
  if (!std::isfinite(p.vx_m_s) || !std::isfinite(p.vy_m_s) || !std::isfinite(p.vz_m_s)) {
    return FusionError::physics(label() + " velocity components must be finite");
  }
  if (!std::isfinite(p.charge_c)) return FusionError::physics(label() + ".charge_c must be finite");
  // Mass must be positive because boris_push divides by it.
  if (!finite_positive(p.mass_kg)) return FusionError::physics(label() + ".mass_kg must be finite and > 0");
  if (!finite_positive(p.weight)) return FusionError::physics(label() + ".weight must be finite and > 0");
  return ok_status();
}

// check_particle labelled "particle[i]".
Status check_indexed_particle(const Particle& p, std::size_t i) {
  // The index is captured by value, and the "particle[i]" text is built only when a check fails.
  return check_particle(p, [i] { return fmt("particle[{}]", i); });
}

}  // namespace

// Converts joules to MeV by dividing by kJoulePerMev; for example, mass 2 kg and speed squared 1
// give 1 J, which is about 6.24e12 MeV.
double kinetic_energy_mev(const Particle& p) { return speed_squared(p) * (p.mass_kg * 0.5) / kJoulePerMev; }

double cylindrical_radius_m(const Particle& p) { return std::sqrt(p.x_m * p.x_m + p.y_m * p.y_m); }

Status validate_particle(const Particle& p, std::string_view label) {
  return check_particle(p, [label] { return std::string(label); });
}

namespace {

// One Boris step of one particle; the message on failure has no prefix.
Status boris_push(Particle& p, const std::array<double, 3>& e, const std::array<double, 3>& b, double dt,
                  bool fields_finite) {
  // The particle is checked again on every step, so any non-finite state left by an earlier step
  // is reported here.
  if (Status s = check_particle(p, [] { return std::string("particle"); }); !s) return s;
  // fields_finite is computed once by the caller, and it is tested after the particle so that a
  // bad particle's error comes first.
  if (!fields_finite) return FusionError::physics("electric_v_m and magnetic_t must be finite vectors");
  // h = q dt / (2 m) is the half-step factor; a very large dt or charge, or a tiny mass, can
  // overflow it, so it is checked.
  const double h = (p.charge_c * dt) / (p.mass_kg * 2.0);
  if (!std::isfinite(h)) return FusionError::physics("boris qmdt2 became non-finite");
  // First half electric kick; the same he is added again after the rotation.
  const std::array<double, 3> he{h * e[0], h * e[1], h * e[2]};
  const std::array<double, 3> vm{p.vx_m_s + he[0], p.vy_m_s + he[1], p.vz_m_s + he[2]};
  // Magnetic rotation: t = h B and s = 2 t / (1 + |t|^2), then v' = v- + v- x t and v+ = v- + v' x
  // s. For B along z, t = (0, 0, tau) and s = (0, 0, 2 tau / (1 + tau^2)).
  const std::array<double, 3> t{h * b[0], h * b[1], h * b[2]};
  const double d = ((t[0] * t[0] + t[1] * t[1]) + t[2] * t[2]) + 1.0;
  const std::array<double, 3> s{(t[0] + t[0]) / d, (t[1] + t[1]) / d, (t[2] + t[2]) / d};
  auto cross = [](const std::array<double, 3>& u, const std::array<double, 3>& w) {
    return std::array<double, 3>{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
  };
  const std::array<double, 3> c1 = cross(vm, t);
  const std::array<double, 3> vprime{vm[0] + c1[0], vm[1] + c1[1], vm[2] + c1[2]};
  const std::array<double, 3> c2 = cross(vprime, s);
  const std::array<double, 3> vplus{vm[0] + c2[0], vm[1] + c2[1], vm[2] + c2[2]};
  const std::array<double, 3> vnew{vplus[0] + he[0], vplus[1] + he[1], vplus[2] + he[2]};
  if (!std::isfinite(vnew[0]) || !std::isfinite(vnew[1]) || !std::isfinite(vnew[2])) {
    return FusionError::physics("boris velocity update became non-finite");
  }
  // The velocity is written before the position, because the position uses the new velocity. If
  // the position check then fails, the particle is left partly updated, but advance_boris returns
  // only the error and drops its copy.
  p.vx_m_s = vnew[0];
  p.vy_m_s = vnew[1];
  p.vz_m_s = vnew[2];
  p.x_m = vnew[0] * dt + p.x_m;
  p.y_m = vnew[1] * dt + p.y_m;
  p.z_m = vnew[2] * dt + p.z_m;
  if (!std::isfinite(p.x_m) || !std::isfinite(p.y_m) || !std::isfinite(p.z_m)) {
    return FusionError::physics("boris position update became non-finite");
  }
  return ok_status();
}

}  // namespace

Result<std::vector<Particle>> advance_boris(std::vector<Particle> particles, const std::array<double, 3>& e_field,
                                            const std::array<double, 3>& b_field, double dt, std::uint64_t steps) {
  // All argument checks finish before any particle moves.
  if (particles.empty()) return FusionError::physics("particles must be non-empty");
  if (steps == 0) return FusionError::physics("steps must be >= 1");
  if (!finite_positive(dt)) return FusionError::physics("dt_s must be finite and > 0");
  bool fields_finite = true;
  // The fields are uniform, so their finiteness is checked once for all steps.
  for (int k = 0; k < 3; ++k) fields_finite = fields_finite && std::isfinite(e_field[k]) && std::isfinite(b_field[k]);
  for (std::uint64_t step = 0; step < steps; ++step) {
    for (std::size_t i = 0; i < particles.size(); ++i) {
      Status s = boris_push(particles[i], e_field, b_field, dt, fields_finite);
      // For example, the message reads "particle[3] boris push failed: " followed by boris_push's
      // text.
      if (!s) return FusionError::physics(fmt("particle[{}] boris push failed: {}", i, s.error().text));
    }
  }
  // The vector was taken by value, so the caller's particles are never modified.
  return particles;
}

Result<std::vector<Particle>> seed_alpha_particles(std::uint64_t n, double r0, double z0, double energy_mev,
                                                   double pitch, double weight) {
  if (n == 0) return FusionError::physics("n_particles must be >= 1");
  if (!finite_positive(r0)) return FusionError::physics("major_radius_m must be finite and > 0");
  if (!std::isfinite(z0)) return FusionError::physics("z_m must be finite");
  if (!finite_positive(energy_mev)) return FusionError::physics("kinetic_energy_mev must be finite and > 0");
  // The negated <= also rejects NaN.
  if (!std::isfinite(pitch) || !(std::fabs(pitch) <= 1.0)) {
    return FusionError::physics("pitch_cos must be finite and in [-1, 1]");
  }
  if (!finite_positive(weight)) return FusionError::physics("weight_per_particle must be finite and > 0");
  const double energy_j = (energy_mev * 1e6) * 1.602176634e-19;
  // A huge energy_mev can overflow energy_j to +inf, and a tiny one can underflow it to 0.
  if (energy_j == std::numeric_limits<double>::infinity() || energy_j == 0.0) {
    return FusionError::physics(fmt("seeded particle energy_j must be finite and > 0, got {}", energy_j));
  }
  // Uses v^2 = 2 E / m with the alpha mass.
  const double speed2 = (energy_j + energy_j) / kAlphaMass;
  const double speed = std::sqrt(speed2);
  if (speed2 == 0.0 || speed == std::numeric_limits<double>::infinity()) {
    return FusionError::physics(fmt("seeded particle speed must be finite and > 0, got {}", speed));
  }
  const double v_par = pitch * speed;
  // Clamps at zero so sqrt never gets a negative argument.
  const double v_perp = std::sqrt(std::max(1.0 - pitch * pitch, 0.0)) * speed;
  if (!std::isfinite(v_par) || !std::isfinite(v_perp)) {
    return FusionError::physics("seeded particle velocity components became non-finite");
  }
  // A count whose storage size cannot be represented throws bad_alloc; it is not returned as an
  // error.
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(Particle)) throw std::bad_alloc();
  std::vector<Particle> out;
  out.reserve(static_cast<std::size_t>(n));
  const double nd = static_cast<double>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The angle is 2 pi i / n. With n = 4 the particles sit at (r0, 0), (0, r0), (-r0, 0) and (0,
    // -r0).
    const double phi = (static_cast<double>(i) * 6.283185307179586) / nd;
    const double s = std::sin(phi), c = std::cos(phi);
    // v_perp points along (-sin, cos), tangent to the ring in the direction of increasing angle,
    // and v_par points along z.
    out.push_back(Particle{c * r0, s * r0, z0, -s * v_perp, c * v_perp, v_par, kAlphaCharge, kAlphaMass, weight});
  }
  return out;
}

Result<std::size_t> nearest_axis_index(const std::vector<double>& axis, double coordinate, std::string_view label) {
  if (axis.empty()) return FusionError::physics(fmt("{} axis must be non-empty", std::string(label)));
  if (!std::isfinite(coordinate)) return FusionError::physics(fmt("{} lookup coordinate must be finite", std::string(label)));
  double best = std::numeric_limits<double>::infinity();
  std::size_t best_index = 0;
  for (std::size_t k = 0; k < axis.size(); ++k) {
    if (!std::isfinite(axis[k])) {
      return FusionError::physics(fmt("{} axis contains non-finite coordinate at index {}", std::string(label), k));
    }
    const double dist = std::fabs(axis[k] - coordinate);
    if (dist < best) {
      best = dist;
      best_index = k;
    }
  }
  return best_index;
}

Result<Array2> deposit_heating_profile(const std::vector<Particle>& particles, const Grid& grid,
                                       double confinement_tau_s) {
  Array2 profile(static_cast<std::size_t>(grid.nz), static_cast<std::size_t>(grid.nr));
  // Empty input returns before the grid check, so an empty grid with no particles is not an error.
  if (particles.empty()) return profile;
  check(!grid.r.empty() && !grid.z.empty(), "heating profile on an empty grid");
  // 2 pi |dr dz| is floored at 1e-12; dividing by r below gives the ring cell volume 2 pi r dr dz.
  const double volume = std::fmax((std::fabs(grid.dr * grid.dz) * 2.0) * 3.141592653589793, 1e-12);
  // The bounds come from the axis ends through fmin and fmax, so both ascending and descending
  // axes work.
  const double r_lo = std::fmin(grid.r.front(), grid.r.back()), r_hi = std::fmax(grid.r.front(), grid.r.back());
  const double z_lo = std::fmin(grid.z.front(), grid.z.back()), z_hi = std::fmax(grid.z.front(), grid.z.back());
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const Particle& p = particles[i];
    if (Status s = check_indexed_particle(p, i); !s) return std::move(s).error();
    const double z = p.z_m;
    // Particles outside the grid box are skipped without an error.
    if (z > z_hi || z < z_lo) continue;
    const double r = cylindrical_radius_m(p);
    if (r < r_lo || r > r_hi) continue;
    auto ir = nearest_axis_index(grid.r, r, "alpha heating R-axis");
    if (!ir) return std::move(ir).error();
    auto iz = nearest_axis_index(grid.z, z, "alpha heating Z-axis");
    if (!iz) return std::move(iz).error();
    // Power is kinetic energy times weight divided by tau; tau is not checked here, and a zero tau
    // gives inf, which the check below catches.
    const double power = (((p.mass_kg * 0.5) * speed_squared(p)) * p.weight) / confinement_tau_s;
    if (!std::isfinite(power)) {
      return FusionError::physics(fmt("particle[{}] deposited heating power became non-finite", i));
    }
    // The radius is floored at 1e-9, so a particle on the axis (r = 0) still gives a finite
    // density if its power is finite.
    const double q = power / std::max(std::max(r, 1e-9) * volume, 1e-12);
    if (!std::isfinite(q)) {
      return FusionError::physics(fmt("particle[{}] heating contribution became non-finite", i));
    }
    // Particles that share a nearest node add up there.
    profile.at(iz.value(), ir.value()) += q;
  }
  // Each term was finite, but their sums can still overflow, so the whole profile is checked
  // again.
  for (double v : profile.data) {
    if (!std::isfinite(v)) return FusionError::physics("alpha heating profile contains non-finite values");
  }
  return profile;
}

Result<PopulationSummary> population_summary(const std::vector<Particle>& particles, double threshold_mev) {
  // The negated >= also rejects NaN.
  if (!std::isfinite(threshold_mev) || !(threshold_mev >= 0.0)) {
    return FusionError::physics("runaway_threshold_mev must be finite and >= 0");
  }
  PopulationSummary out;
  // The threshold is checked first, so an empty population returns an all-zero summary only when
  // the threshold is valid.
  if (particles.empty()) return out;
  std::vector<double> energies;
  energies.reserve(particles.size());
  for (std::size_t i = 0; i < particles.size(); ++i) {
    if (Status s = check_indexed_particle(particles[i], i); !s) return std::move(s).error();
    const double e = kinetic_energy_mev(particles[i]);
    if (!std::isfinite(e) || e < 0.0) {
      return FusionError::physics(fmt("particle[{}] kinetic energy must be finite and >= 0, got {}", i, e));
    }
    energies.push_back(e);
  }
  // Finite values only here: -0.0 sorts before +0.0 as in the IEEE total order.
  std::sort(energies.begin(), energies.end(), [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  const std::size_t n = energies.size();
  const double nd = static_cast<double>(n);
  // -0.0 is the additive identity, so a single energy sums to exactly itself. The sum runs in
  // ascending order.
  double sum = -0.0;
  for (double e : energies) sum += e;
  const double mean = sum / nd;
  if (!std::isfinite(mean)) return FusionError::physics("mean particle energy became non-finite");
  // Nearest-rank index round(0.95 (n - 1)), clamped to n - 1. For n = 10, 8.55 rounds to 9; for n
  // = 5, 3.8 rounds to 4; for n = 1 it is 0.
  const std::uint64_t k = std::min<std::uint64_t>(saturating_u64(std::round(0.95 * static_cast<double>(n - 1))),
                                                  static_cast<std::uint64_t>(n - 1));
  std::size_t runaways = 0;
  // The threshold is inclusive: an energy equal to it counts as a runaway.
  for (double e : energies) runaways += threshold_mev <= e ? 1 : 0;
  const double fraction = static_cast<double>(runaways) / nd;
  if (!std::isfinite(fraction)) return FusionError::physics("runaway fraction became non-finite");
  out.count = n;
  out.mean_energy_mev = mean;
  out.p95_energy_mev = energies[static_cast<std::size_t>(k)];
  // The energies are sorted, so the last one is the maximum.
  out.max_energy_mev = energies[n - 1];
  out.runaway_fraction = fraction;
  return out;
}

}  // namespace dd
