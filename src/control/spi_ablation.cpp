// Shattered-pellet ablation.
#include "control/spi_ablation.hpp"

#include <cmath>

#include "base/conversions.hpp"
#include "math/powlog.hpp"
#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace dd {

namespace {

// Fragments are taken this many at a time: the powers of a chunk are taken
// in batches, and its cube roots in a loop of their own, where the library
// calls overlap.
constexpr std::size_t kChunk = 256;

// std::fmax(x, c) for a c that is not NaN (x >= c gives x, as the C
// library's fmax does for -0.0 against 0.0), without the library call.
double fmax_to(double x, double c) { return x >= c ? x : c; }

// spi_interp_clamped on a grid from spi_normalized_grid: the interval its
// binary search ends in (xs[lo] <= x < xs[lo + 1], unique on a strictly rising
// grid) is found from x (n - 1) and corrected against the nodes.
double interp_normalized(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
  const std::size_t n = xs.size();
  if (n < 2 || ys.size() < n || !(x > xs.front() && x < xs.back())) return spi_interp_clamped(xs, ys, x);
  std::size_t lo = static_cast<std::size_t>(x * static_cast<double>(n - 1));
  if (lo > n - 2) lo = n - 2;
  while (lo > 0 && xs[lo] > x) --lo;
  while (lo + 2 < n && xs[lo + 1] <= x) ++lo;
  const std::size_t hi = lo + 1;
  return ys[lo] + (ys[hi] - ys[lo]) * ((x - xs[lo]) / fmax_to(xs[hi] - xs[lo], 1e-30));
}

// The normalised minor radius of a position.
double minor_radius(double x, double y, double z) {
  const double big_r = std::sqrt(x * x + y * y);
  const double dr = 0.5 * (big_r - kSpiMajorRadius);
  const double dz = 0.5 * z;
  return std::sqrt(dr * dr + dz * dz);
}

bool inside_plasma(double rho) { return !(std::isnan(rho) || rho > 1.2); }

// An empty profile cannot be read at a fragment inside the plasma. Find the
// first fragment that would be there after this step's move and fail exactly
// as reading the profile there would, before any fragment has changed.
void check_profiles_readable(const SpiAblationSolver& s, double dt, const std::vector<double>& gn,
                             const std::vector<double>& plasma_ne, const std::vector<double>& gt,
                             const std::vector<double>& plasma_te) {
  for (std::size_t i = 0; i < s.active.size(); ++i) {
    if (!s.active[i]) continue;
    const double rho = minor_radius(s.x[i] + s.vx[i] * dt, s.y[i] + s.vy[i] * dt, s.z[i] + s.vz[i] * dt);
    if (!inside_plasma(rho)) continue;
    spi_interp_clamped(gn, plasma_ne, rho);
    spi_interp_clamped(gt, plasma_te, rho);
    return;
  }
}

}  // namespace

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
  if (plasma_ne.empty() || plasma_te.empty()) check_profiles_readable(s, dt, gn, plasma_ne, gt, plasma_te);

  // Per chunk: move every active fragment and gather those that ablate, take
  // the three powers of the ablation law for all of them at once, then
  // update masses and bins in index order (each bin adds its deposits in the
  // order of the fragments) and the radii of the fragments that remain.
  std::size_t which[kChunk], survivor[kChunk];
  double rho[kChunk], size_cm[kChunk], te_pow[kChunk], ne_pow[kChunk], volume[kChunk];
  const std::size_t n = s.active.size();
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t end = n - start < kChunk ? n : start + kChunk;
    std::size_t m = 0;
    for (std::size_t i = start; i < end; ++i) {
      if (!s.active[i]) continue;
      s.x[i] += s.vx[i] * dt;
      s.y[i] += s.vy[i] * dt;
      s.z[i] += s.vz[i] * dt;
      const double r = minor_radius(s.x[i], s.y[i], s.z[i]);
      if (!inside_plasma(r)) continue;
      const double ne = interp_normalized(gn, plasma_ne, r);
      const double te = interp_normalized(gt, plasma_te, r);
      if (te < 0.01) continue;
      which[m] = i;
      rho[m] = r;
      size_cm[m] = 100.0 * s.radius[i];  // the radius enters in centimetres
      te_pow[m] = te;
      ne_pow[m] = fmax_to(ne / 10.0, 0.0);
      ++m;
    }
    pow_batch(size_cm, 1.33, size_cm, m);
    pow_batch(te_pow, 1.64, te_pow, m);
    pow_batch(ne_pow, 0.33, ne_pow, m);

    std::size_t kept = 0;  // fragments left with mass, their cbrt arguments in `volume`
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = which[j];
      const double ablated = size_cm[j] * (te_pow[j] * 2.0 * ne_pow[j]) / 1000.0 * dt;
      double deposited;
      if (ablated > s.mass[i]) {
        s.active[i] = false;
        deposited = s.mass[i];
        s.mass[i] = 0.0;
        s.radius[i] = 0.0;
      } else {
        deposited = ablated;
        s.mass[i] -= ablated;
        survivor[kept] = i;
        volume[kept] = s.mass[i] / kSpiFragmentDensity * 3.0 / kSpiFourPi;
        ++kept;
      }

      if (nr == 0) continue;  // no bins: the mass loss still counts
      const std::uint64_t k = saturating_u64(std::round(rho[j] * static_cast<double>(nr - 1)));
      if (k < nr) {
        deposition[k] += deposited / kSpiAtomMass / dt / fmax_to(2.0 * rho[j] * kSpiShellFactor * w, 1.0);
      }
    }
    for (std::size_t j = 0; j < kept; ++j) s.radius[survivor[j]] = std::cbrt(volume[j]);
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
