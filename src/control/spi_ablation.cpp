// Shattered-pellet ablation.
#include "control/spi_ablation.hpp"

#include <cmath>

#include "base/conversions.hpp"
#include "base/lanes.hpp"
#include "base/tiers.hpp"
#include "math/powlog.hpp"
#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace dd {

namespace {

// Fragments are taken this many at a time: each step of the update is one
// pass over a chunk (the arithmetic a vector of fragments at a time, the
// powers batched, the cube roots in a loop of their own where the library
// calls overlap).
constexpr std::size_t kChunk = 256;

// std::fmax(x, c) for a c that is not NaN (x >= c gives x, as the C
// library's fmax does for -0.0 against 0.0), without the library call.
template <class V>
DD_LANES_INLINE V fmax_to(V x, V c) {
  return select<V>(x >= c, x, c);
}

// The interval spi_interp_clamped's binary search ends in (xs[lo] <= x <
// xs[lo + 1], unique on a strictly rising grid) for x strictly inside a grid
// from spi_normalized_grid of n >= 2 nodes: found from x (n - 1), one step
// either way against the nodes without a branch, and searched for only if
// that is not it.
DD_LANES_INLINE std::size_t normalized_interval(const std::vector<double>& xs, double x) {
  const std::size_t n = xs.size();
  std::size_t lo = static_cast<std::size_t>(x * static_cast<double>(n - 1));
  lo = lo < n - 2 ? lo : n - 2;
  lo = lo - static_cast<std::size_t>(lo > 0 && xs[lo] > x);
  lo = lo + static_cast<std::size_t>(lo + 2 < n && xs[lo + 1] <= x);
  if (xs[lo] <= x && x < xs[lo + 1]) [[likely]]
    return lo;
  while (lo > 0 && xs[lo] > x) --lo;
  while (lo + 2 < n && xs[lo + 1] <= x) ++lo;
  return lo;
}

// saturating_u64(std::round(v)) for v >= 0 (or NaN), halves away from zero:
// below 2^63 the truncation plus one where v - trunc(v), which is exact, is a
// half or more; no library call.
DD_LANES_INLINE std::uint64_t round_to_u64(double v) {
  if (!(v < 0x1p63)) return saturating_u64(std::round(v));
  const std::uint64_t t = static_cast<std::uint64_t>(v);
  return t + static_cast<std::uint64_t>(v - static_cast<double>(t) >= 0.5);
}

// The normalised minor radius of a position.
template <class V, CpuTier T>
DD_LANES_INLINE V minor_radius(V x, V y, V z) {
  const V big_r = sqrt_lanes<V, T>(x * x + y * y);
  const V dr = splat<V>(0.5) * (big_r - splat<V>(kSpiMajorRadius));
  const V dz = splat<V>(0.5) * z;
  return sqrt_lanes<V, T>(dr * dr + dz * dz);
}

double minor_radius(double x, double y, double z) { return minor_radius<double, CpuTier::baseline>(x, y, z); }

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

namespace {

// One chunk's fragments through the step: those inside the plasma (in), then
// those of them hot enough to ablate (hot), in index order.
struct SpiChunk {
  std::size_t n = 0, n_in = 0, n_hot = 0;
  std::int64_t active[kChunk];  // all bits set: active
  double rho[kChunk];           // every fragment's, then those inside
  std::size_t in[kChunk], hot[kChunk];
  // The interpolation of each profile at the fragments inside: the nodes
  // around rho and their values; then the temperature and the density's
  // argument of its power.
  double xn0[kChunk], xn1[kChunk], yn0[kChunk], yn1[kChunk];
  double xt0[kChunk], xt1[kChunk], yt0[kChunk], yt1[kChunk];
  double ne_arg[kChunk], te[kChunk];
  // Per hot fragment: the three powers' arguments (then the powers), its
  // mass, and what the step leaves of it.
  double hot_rho[kChunk], size_cm[kChunk], te_pow[kChunk], ne_pow[kChunk], mass[kChunk];
  double left[kChunk], volume[kChunk], rate[kChunk];
  std::int64_t used_up[kChunk];
};

// Moves the chunk's active fragments; the minor radius of every fragment.
struct SpiMove {
  static constexpr CpuTier top = CpuTier::avx512;

  template <class V, CpuTier T>
  DD_LANES_INLINE static void at(SpiAblationSolver& s, std::size_t start, double dt, SpiChunk& c, std::size_t k) {
    const std::size_t i = start + k;
    const MaskOf<V> active = load_mask<V>(c.active + k);
    const V dtv = splat<V>(dt);
    const V x0 = load<V>(&s.x[i]), y0 = load<V>(&s.y[i]), z0 = load<V>(&s.z[i]);
    const V x = select<V>(active, x0 + load<V>(&s.vx[i]) * dtv, x0);
    const V y = select<V>(active, y0 + load<V>(&s.vy[i]) * dtv, y0);
    const V z = select<V>(active, z0 + load<V>(&s.vz[i]) * dtv, z0);
    store(&s.x[i], x);
    store(&s.y[i], y);
    store(&s.z[i], z);
    store(c.rho + k, minor_radius<V, T>(x, y, z));
  }

  template <class V, CpuTier T>
  DD_LANES_INLINE static void run(SpiAblationSolver& s, std::size_t start, double dt, SpiChunk& c) {
    std::size_t k = 0;
    for (; k + lanes_of<V> <= c.n; k += lanes_of<V>) at<V, T>(s, start, dt, c, k);
    for (; k < c.n; ++k) at<double, T>(s, start, dt, c, k);
  }
};

// The profiles at the fragments inside, from the nodes around each (on one
// grid when both profiles have as many points), and the density's argument
// of its power.
template <bool OneGrid>
struct SpiProfiles {
  static constexpr CpuTier top = CpuTier::avx512;

  template <class V>
  DD_LANES_INLINE static V across(V x, const double* x0, const double* x1, std::size_t k) {
    const V a = load<V>(x0 + k);
    return (x - a) / fmax_to(load<V>(x1 + k) - a, splat<V>(1e-30));
  }

  template <class V>
  DD_LANES_INLINE static void at(SpiChunk& c, std::size_t k) {
    const V x = load<V>(c.rho + k);
    const V tn = across<V>(x, c.xn0, c.xn1, k);
    const V tt = OneGrid ? tn : across<V>(x, c.xt0, c.xt1, k);
    const V yn0 = load<V>(c.yn0 + k), yt0 = load<V>(c.yt0 + k);
    const V ne = yn0 + (load<V>(c.yn1 + k) - yn0) * tn;
    store(c.ne_arg + k, fmax_to(ne / splat<V>(10.0), splat<V>(0.0)));
    store(c.te + k, yt0 + (load<V>(c.yt1 + k) - yt0) * tt);
  }

  template <class V, CpuTier T>
  DD_LANES_INLINE static void run(SpiChunk& c) {
    std::size_t k = 0;
    for (; k + lanes_of<V> <= c.n_in; k += lanes_of<V>) at<V>(c, k);
    for (; k < c.n_in; ++k) at<double>(c, k);
  }
};

// The ablation law from the powers: what each hot fragment loses, whether
// that is all it has, what remains (and its cube root's argument), and the
// deposition rate of what it loses.
struct SpiAblate {
  static constexpr CpuTier top = CpuTier::avx512;

  template <class V>
  DD_LANES_INLINE static void at(SpiChunk& c, double dt, double w, std::size_t j) {
    const V dtv = splat<V>(dt);
    const V ablated = load<V>(c.size_cm + j) * (load<V>(c.te_pow + j) * splat<V>(2.0) * load<V>(c.ne_pow + j)) /
                      splat<V>(1000.0) * dtv;
    const V mass = load<V>(c.mass + j);
    const MaskOf<V> used_up = ablated > mass;
    const V left = mass - ablated;
    const V deposited = select<V>(used_up, mass, ablated);
    const V shell = splat<V>(2.0) * load<V>(c.hot_rho + j) * splat<V>(kSpiShellFactor) * splat<V>(w);
    store_mask<V>(c.used_up + j, used_up);
    store(c.left + j, left);
    store(c.volume + j, left / splat<V>(kSpiFragmentDensity) * splat<V>(3.0) / splat<V>(kSpiFourPi));
    store(c.rate + j, deposited / splat<V>(kSpiAtomMass) / dtv / fmax_to(shell, splat<V>(1.0)));
  }

  template <class V, CpuTier T>
  DD_LANES_INLINE static void run(SpiChunk& c, double dt, double w) {
    std::size_t j = 0;
    for (; j + lanes_of<V> <= c.n_hot; j += lanes_of<V>) at<V>(c, dt, w, j);
    for (; j < c.n_hot; ++j) at<double>(c, dt, w, j);
  }
};

// Whether x is inside grid xs (values ys) where the interpolation is not
// clamped: spi_interp_clamped gives the others.
DD_LANES_INLINE bool interpolated(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
  return xs.size() >= 2 && ys.size() >= xs.size() && x > xs.front() && x < xs.back();
}

}  // namespace

std::vector<double> spi_step(SpiAblationSolver& s, double dt, const std::vector<double>& plasma_ne,
                             const std::vector<double>& plasma_te, const std::vector<double>& r_grid) {
  const std::size_t nr = r_grid.size();
  std::vector<double> deposition(nr, 0.0);
  const double w = nr >= 2 ? 2.0 * (r_grid[1] - r_grid[0]) : 2.0;
  const std::vector<double> gn = spi_normalized_grid(plasma_ne.size());
  const std::vector<double> gt = spi_normalized_grid(plasma_te.size());
  if (plasma_ne.empty() || plasma_te.empty()) check_profiles_readable(s, dt, gn, plasma_ne, gt, plasma_te);
  const bool one_grid = gn.size() == gt.size();

  // Per chunk: move every active fragment and gather those that ablate, take
  // the three powers of the ablation law for all of them at once, then
  // update masses and bins in index order (each bin adds its deposits in the
  // order of the fragments) and the radii of the fragments that remain.
  SpiChunk c;
  std::size_t survivor[kChunk];
  double volume[kChunk];
  const std::size_t n = s.active.size();
  for (std::size_t start = 0; start < n; start += kChunk) {
    c.n = n - start < kChunk ? n - start : kChunk;
    for (std::size_t k = 0; k < c.n; ++k) c.active[k] = s.active[start + k] ? -1 : 0;
    run_tiered<SpiMove>(s, start, dt, c);

    // The fragments inside the plasma and the nodes around each; where a
    // profile is clamped, its value straight away (after the pass below).
    c.n_in = 0;
    std::size_t clamped[kChunk], n_clamped = 0;
    for (std::size_t k = 0; k < c.n; ++k) {
      const double r = c.rho[k];
      if (!c.active[k] || !inside_plasma(r)) continue;
      const std::size_t m = c.n_in++;
      c.in[m] = start + k;
      c.rho[m] = r;
      if (!interpolated(gn, plasma_ne, r) || !interpolated(gt, plasma_te, r)) {
        clamped[n_clamped++] = m;
        c.xn0[m] = c.xt0[m] = 0.0;
        c.xn1[m] = c.xt1[m] = 1.0;
        c.yn0[m] = c.yn1[m] = c.yt0[m] = c.yt1[m] = 0.0;
        continue;
      }
      const std::size_t ln = normalized_interval(gn, r);
      c.xn0[m] = gn[ln];
      c.xn1[m] = gn[ln + 1];
      c.yn0[m] = plasma_ne[ln];
      c.yn1[m] = plasma_ne[ln + 1];
      const std::size_t lt = one_grid ? ln : normalized_interval(gt, r);
      c.xt0[m] = gt[lt];
      c.xt1[m] = gt[lt + 1];
      c.yt0[m] = plasma_te[lt];
      c.yt1[m] = plasma_te[lt + 1];
    }
    if (one_grid) {
      run_tiered<SpiProfiles<true>>(c);
    } else {
      run_tiered<SpiProfiles<false>>(c);
    }
    for (std::size_t q = 0; q < n_clamped; ++q) {
      const std::size_t m = clamped[q];
      c.ne_arg[m] = fmax_to(spi_interp_clamped(gn, plasma_ne, c.rho[m]) / 10.0, 0.0);
      c.te[m] = spi_interp_clamped(gt, plasma_te, c.rho[m]);
    }

    c.n_hot = 0;
    for (std::size_t m = 0; m < c.n_in; ++m) {
      if (c.te[m] < 0.01) continue;
      const std::size_t j = c.n_hot++;
      const std::size_t i = c.in[m];
      c.hot[j] = i;
      c.hot_rho[j] = c.rho[m];
      c.size_cm[j] = 100.0 * s.radius[i];  // the radius enters in centimetres
      c.te_pow[j] = c.te[m];
      c.ne_pow[j] = c.ne_arg[m];
      c.mass[j] = s.mass[i];
    }
    pow_batch(c.size_cm, 1.33, c.size_cm, c.n_hot);
    pow_batch(c.te_pow, 1.64, c.te_pow, c.n_hot);
    pow_batch(c.ne_pow, 0.33, c.ne_pow, c.n_hot);
    run_tiered<SpiAblate>(c, dt, w);

    std::size_t kept = 0;  // fragments left with mass, their cube roots' arguments in `volume`
    for (std::size_t j = 0; j < c.n_hot; ++j) {
      const std::size_t i = c.hot[j];
      if (c.used_up[j]) {
        s.active[i] = false;
        s.mass[i] = 0.0;
        s.radius[i] = 0.0;
      } else {
        s.mass[i] = c.left[j];
        survivor[kept] = i;
        volume[kept] = c.volume[j];
        ++kept;
      }
      if (nr == 0) continue;  // no bins: the mass loss still counts
      const std::uint64_t k = round_to_u64(c.hot_rho[j] * static_cast<double>(nr - 1));
      if (k < nr) deposition[k] += c.rate[j];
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
