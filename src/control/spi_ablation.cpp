// Shattered-pellet ablation.
#include "control/spi_ablation.hpp"

#include <cmath>

#include "base/conversions.hpp"
#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace dd {

double spi_fragment_radius(double mass) { return std::cbrt(mass / kSpiFragmentDensity * 3.0 / kSpiFourPi); }

std::vector<double> spi_normalized_grid(std::size_t n) {
  if (n < 2) return {0.0};
  std::vector<double> g(n);
  const double last = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) g[i] = static_cast<double>(i) / last;
  return g;
}

double spi_interp_clamped(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
  if (xs.empty()) return 0.0;
  if (x <= xs.front()) {
    check_index(0, ys.size());
    return ys[0];
  }
  if (x >= xs.back()) {
    if (ys.empty()) internal_failure("interp_clamped: no value for the last grid point (empty profile)");
    return ys.back();
  }
  std::size_t lo = 0, hi = xs.size() - 1;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (x >= xs[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  check_index(hi, ys.size());
  return ys[lo] + (ys[hi] - ys[lo]) * ((x - xs[lo]) / std::fmax(xs[hi] - xs[lo], 1e-30));
}

Result<SpiAblationSolver> make_spi_ablation_solver(std::uint64_t n_fragments, double total_mass_kg,
                                                   double velocity_mps, double dispersion) {
  if (n_fragments == 0) return FusionError::config("n_fragments must be > 0");
  if (!std::isfinite(total_mass_kg) || !(total_mass_kg > 0.0))
    return FusionError::config("total_mass must be finite and > 0");

  const std::size_t n = n_fragments;
  SpiAblationSolver s;
  const double m0 = total_mass_kg / static_cast<double>(n_fragments);
  s.mass.assign(n, m0);
  s.radius.assign(n, spi_fragment_radius(m0));
  s.x.resize(n);
  s.y.resize(n);
  s.z.resize(n);
  s.vx.resize(n);
  s.vy.resize(n);
  s.vz.resize(n);
  s.active.assign(n, true);

  ChaCha12Rng rng(kSpiCloudKey);
  auto normal = [&rng](double mean, double std) { return mean + std * standard_normal(rng); };
  const double d = dispersion;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = normal(0.0, 1.0);
    const double b = normal(0.0, 1.0);
    const double c = normal(0.0, 1.0);
    const double speed_factor = normal(1.0, 0.1);
    const double ex = normal(0.0, 0.05);
    const double ey = normal(0.0, 0.05);
    const double ez = normal(0.0, 0.05);
    const double dx = -1.0 + d * a, dy = d * b, dz = d * c;
    const double ax = d * a - 1.0;
    const double len = std::fmax(std::sqrt(dy * dy + ax * ax + dz * dz), 1e-30);
    const double speed = speed_factor * velocity_mps;
    s.vx[i] = dx / len * speed;
    s.vy[i] = dy / len * speed;
    s.vz[i] = dz / len * speed;
    s.x[i] = ex + 10.0;
    s.y[i] = ey;
    s.z[i] = ez;
  }
  return s;
}

std::vector<double> spi_step(SpiAblationSolver& s, double dt, const std::vector<double>& plasma_ne,
                             const std::vector<double>& plasma_te, const std::vector<double>& r_grid) {
  const std::size_t nr = r_grid.size();
  std::vector<double> deposition(nr, 0.0);
  const double w = nr >= 2 ? 2.0 * (r_grid[1] - r_grid[0]) : 2.0;
  const std::vector<double> gn = spi_normalized_grid(plasma_ne.size());
  const std::vector<double> gt = spi_normalized_grid(plasma_te.size());

  for (std::size_t i = 0; i < s.active.size(); ++i) {
    if (!s.active[i]) continue;
    s.x[i] += s.vx[i] * dt;
    s.y[i] += s.vy[i] * dt;
    s.z[i] += s.vz[i] * dt;

    const double big_r = std::sqrt(s.x[i] * s.x[i] + s.y[i] * s.y[i]);
    const double dr = 0.5 * (big_r - kSpiMajorRadius);
    const double dz = 0.5 * s.z[i];
    const double rho = std::sqrt(dr * dr + dz * dz);
    if (std::isnan(rho) || rho > 1.2) continue;

    const double ne = spi_interp_clamped(gn, plasma_ne, rho);
    const double te = spi_interp_clamped(gt, plasma_te, rho);
    if (te < 0.01) continue;

    const double ablated = std::pow(100.0 * s.radius[i], 1.33) *
                           (std::pow(te, 1.64) * 2.0 * std::pow(std::fmax(ne / 10.0, 0.0), 0.33)) / 1000.0 * dt;
    double deposited;
    if (ablated > s.mass[i]) {
      s.active[i] = false;
      deposited = s.mass[i];
      s.mass[i] = 0.0;
      s.radius[i] = 0.0;
    } else {
      deposited = ablated;
      s.mass[i] -= ablated;
      s.radius[i] = spi_fragment_radius(s.mass[i]);
    }

    if (nr == 0) continue;  // no bins: the mass loss still counts
    const std::uint64_t k = saturating_u64(std::round(rho * static_cast<double>(nr - 1)));
    if (k < nr) {
      deposition[k] += deposited / kSpiAtomMass / dt / std::fmax(2.0 * rho * kSpiShellFactor * w, 1.0);
    }
  }
  return deposition;
}

std::uint64_t spi_n_active(const SpiAblationSolver& s) {
  std::uint64_t n = 0;
  for (bool a : s.active) n += a ? 1 : 0;
  return n;
}

double spi_total_mass(const SpiAblationSolver& s) {
  double sum = -0.0;
  for (double m : s.mass) sum += m;
  return sum;
}

}  // namespace dd
