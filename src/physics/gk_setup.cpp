// Gyrokinetic solver set-up: wavenumber and velocity grids, masks, shear
// phase tables, flux-tube geometry and the normalisation block.
#include <cmath>
#include <cstdint>

#include "base/error.hpp"
#include "physics/gk_solver.hpp"

namespace dd::gk {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Evenly spaced grid value[i] = i * d + x0 with d = span / (n - 1) (end - start
// as the caller forms it); d = 0 below two points.
std::vector<double> linear_grid(std::size_t n, double x0, double span) {
  // With fewer than two points the step is zero, so a one-point grid holds only x0.
  const double d = n < 2 ? 0.0 : span / static_cast<double>(n - 1);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(i) * d + x0;
  return out;
}

// Wavenumbers in transform order: index m keeps m·2π/length up to n/2, and higher indices become
// negative as (m − n)·2π/length. For n = 4 the order is 0, 1, 2, −1 times 2π/length, so the entry
// at m = n/2 stays positive.
std::vector<double> wavenumbers(std::size_t n, double length) {
  std::vector<double> k(n);
  for (std::size_t m = 0; m < n; ++m) {
    const double s = m > n / 2 ? static_cast<double>(n) : 0.0;
    k[m] = ((static_cast<double>(m) - s) * kTwoPi) / length;
  }
  return k;
}

// A grid of fewer than two points reports a unit spacing rather than zero, so the dtheta, dvpar
// and dmu weights stay 1.
double spacing(const std::vector<double>& g) { return g.size() < 2 ? 1.0 : g[1] - g[0]; }

// Returns 0 for an empty vector.
double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v)
    if (std::fabs(x) > m) m = std::fabs(x);
  return m;
}

// Mean by eight interleaved partial sums (the order of a vectorised
// reduction); the remainder is added in order.
double blocked_mean(const std::vector<double>& v) {
  // With n = 10 there is one block: p[k] = v[k], the pairs are summed in the fixed grouping, v[8]
  // and v[9] are added after, and the sum is divided by 10. Any change to this grouping changes
  // the rounding of the result.
  check(!v.empty(), "mean of an empty theta profile is undefined");
  const std::size_t n = v.size();
  const std::size_t blocks = n / 8;
  double sum = 0.0;
  if (blocks > 0) {
    double p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t b = 0; b < blocks; ++b)
      for (std::size_t k = 0; k < 8; ++k) p[k] += v[8 * b + k];
    sum = (((0.0 + (p[0] + p[4])) + (p[1] + p[5])) + (p[2] + p[6])) + (p[3] + p[7]);
  }
  for (std::size_t i = blocks * 8; i < n; ++i) sum += v[i];
  return sum / static_cast<double>(n);
}

}  // namespace

namespace detail {
std::size_t checked_mul(std::size_t a, std::size_t b) {
  // The bound is counted in Complex elements, so any product that passes fits in ptrdiff_t bytes
  // as a complex array; a = 0 skips the division and yields 0.
  constexpr std::size_t kMax = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(Complex);
  if (a != 0 && b > kMax / a) internal_failure("array element count overflows the address space");
  return a * b;
}

void check_state_extents(const NonlinearGKSolver& s, const GkState& state) {
  const GkConfig& c = s.config;
  check(state.f.size() == gk_distribution_size(c), "could not broadcast the distribution onto the configured shape");
  check(state.phi.size() == gk_field_size(c), "could not broadcast the potential onto the configured shape");
  // The vector potential is checked only when the state carries one.
  if (state.a_par)
    check(state.a_par->size() == gk_field_size(c), "could not broadcast the vector potential onto the configured shape");
}

void check_electron_species(const GkConfig& c) {
  if (c.kinetic_electrons) check(c.n_species >= 2, "index out of bounds: kinetic electrons need a second species");
}

// The source plane is t − shift, wrapped at most once. With n_theta = 8, t = 1 and shift = 3, r =
// −2 gives src 6 with crosses set and plus clear. t = 6 and shift = −3 give r = 9, src 1, with
// both flags set. t = 0 and shift = 9 leave src at −1, which fails.
ThetaSource theta_source(std::size_t t, std::int64_t shift, std::size_t n_theta) {
  const auto nt = static_cast<std::int64_t>(n_theta);
  std::int64_t r = 0;
  // Overflow of the 64-bit subtraction is caught before any wrapping.
  if (__builtin_sub_overflow(static_cast<std::int64_t>(t), shift, &r))
    internal_failure("index out of bounds: theta shift beyond one turn");
  const std::int64_t src = r < 0 ? r + nt : (r >= nt ? r - nt : r);
  if (src < 0 || src >= nt) internal_failure("index out of bounds: theta shift beyond one turn");
  return {static_cast<std::size_t>(src), r < 0 || r >= nt, r >= nt};
}
}  // namespace detail

std::size_t gk_field_size(const GkConfig& c) {
  return detail::checked_mul(detail::checked_mul(c.n_kx, c.n_ky), c.n_theta);
}
std::size_t gk_species_size(const GkConfig& c) {
  return detail::checked_mul(detail::checked_mul(gk_field_size(c), c.n_vpar), c.n_mu);
}
std::size_t gk_distribution_size(const GkConfig& c) { return detail::checked_mul(c.n_species, gk_species_size(c)); }

GkGeometry gk_build_geometry(const GkGeometryInput& in) {
  // The geometry is evaluated at radius minor_radius·r_over_a.
  const double r = in.minor_radius * in.r_over_a;
  const std::size_t n = detail::checked_mul(in.n_theta, in.n_pol);
  const double pol = static_cast<double>(in.n_pol);
  const double start = -kPi * pol;
  const double end = (1.0 - 1.0 / static_cast<double>(n)) * (pol * kPi);
  GkGeometry g;
  // The n = n_theta·n_pol points run from −π·n_pol to (1 − 1/n)·π·n_pol inclusive.
  g.theta = linear_grid(n, start, end - start);
  g.r_major.resize(n);
  g.b_mag.resize(n);
  g.jacobian.resize(n);
  g.drift_cos.resize(n);
  g.drift_sin.resize(n);
  g.parallel_gradient.resize(n);
  // The floor on the radius applies only to the divisor in b_p.
  const double r_floor = r > 1e-6 ? r : 1e-6;
  for (std::size_t i = 0; i < n; ++i) {
    const double th = g.theta[i];
    const double c = std::cos(th);
    const double s = std::sin(th);
    const double big_r = c * r + in.major_radius;
    const double dr_dth = s * (-r);
    const double dz_dth = c * r;
    // jac works out to r(cos² + sin²) = r. When r exceeds 1e-6, b_p is therefore about 1/q.
    double jac = c * dz_dth - dr_dth * s;
    // A zero radius would make jac zero, so it is clamped to 1e-30.
    if (std::fabs(jac) < 1e-30) jac = 1e-30;
    const double b_phi = (in.major_radius * in.b0) / big_r;
    // The 1e-30 keeps the denominator nonzero when q or jac is zero.
    const double b_p = 1.0 / ((std::fabs(jac) / r_floor) * in.q + 1e-30);
    g.r_major[i] = big_r;
    g.jacobian[i] = jac;
    g.b_mag[i] = std::sqrt(b_p * b_p + b_phi * b_phi);
    g.parallel_gradient[i] = 1.0 / (big_r * in.q);
    const double inv = -1.0 / big_r;
    g.drift_cos[i] = (s * (th * in.s_hat) + c) * inv;
    g.drift_sin[i] = (s - c * (th * in.s_hat)) * inv;
  }
  return g;
}

NonlinearGKSolver gk_make_solver(const GkConfig& config) {
  NonlinearGKSolver s;
  s.config = config;
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta;
  const std::size_t modes = detail::checked_mul(nx, ny);
  const std::size_t species_size = gk_species_size(c);
  (void)gk_distribution_size(c);  // an unaddressable distribution fails here, before any table is built

  s.kx = wavenumbers(nx, c.lx);
  s.ky = wavenumbers(ny, c.ly);
  s.k_perp2.resize(modes);
  // k_perp2 is flattened as i·n_ky + j, the same layout used by the masks and phase tables.
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j) s.k_perp2[i * ny + j] = s.ky[j] * s.ky[j] + s.kx[i] * s.kx[i];

  const double ntd = static_cast<double>(nt);
  // The n_theta points run from −π to (1 − 1/n_theta)·π inclusive.
  s.theta = linear_grid(nt, -kPi, (1.0 - 1.0 / ntd) * kPi + kPi);
  s.vpar = linear_grid(c.n_vpar, -c.vpar_max, c.vpar_max + c.vpar_max);
  s.mu = linear_grid(c.n_mu, 0.0, c.mu_max);
  s.dtheta = spacing(s.theta);
  s.dvpar = spacing(s.vpar);
  s.dmu = spacing(s.mu);

  s.dealias_mask.assign(modes, 1);
  // Only the exact string "2/3" masks anything; any other value keeps every mode. With n_kx = 16
  // the cutoff is 16/3 ≈ 5.33 steps of 2π/lx, so modes with |m| ≥ 6 are zeroed.
  if (c.dealiasing == "2/3") {
    const double kx_max = max_abs(s.kx), ky_max = max_abs(s.ky);
    const double cx = (kx_max + kx_max) / 3.0, cy = (ky_max + ky_max) / 3.0;
    for (std::size_t i = 0; i < nx; ++i)
      for (std::size_t j = 0; j < ny; ++j)
        if (std::fabs(s.kx[i]) > cx || std::fabs(s.ky[j]) > cy) s.dealias_mask[i * ny + j] = 0;
  }

  s.shear_phase_plus.resize(modes);
  s.shear_phase_minus.resize(modes);
  for (std::size_t i = 0; i < nx; ++i) {
    // Row i is the radial position x = i·lx/n_kx. The plus table holds e^(i·ky·s_hat·x) and the
    // minus table holds its conjugate.
    const double x = (static_cast<double>(i) * c.lx) / static_cast<double>(nx);
    for (std::size_t j = 0; j < ny; ++j) {
      const double a = (s.ky[j] * c.s_hat) * x;
      const double ca = std::cos(a), sa = std::sin(a);
      s.shear_phase_plus[i * ny + j] = Complex(ca, sa);
      s.shear_phase_minus[i * ny + j] = Complex(ca, -sa);
    }
  }

  // With n_pol = 1 the geometry has exactly n_theta points, which matches the b_mag[t] indexing
  // below.
  s.geometry = gk_build_geometry({c.major_radius, c.minor_radius, 0.5, c.q, c.s_hat, c.b0, c.n_theta, 1});
  s.parallel_gradient = s.geometry.parallel_gradient;
  s.drift_cos = s.geometry.drift_cos;
  s.drift_sin = s.geometry.drift_sin;
  // This step fails when n_theta is 0. Because b_norm is b_mag over its mean, its mean is about 1.
  const double b_mean = blocked_mean(s.geometry.b_mag);
  s.b_norm.resize(nt);
  for (std::size_t t = 0; t < nt; ++t) s.b_norm[t] = s.geometry.b_mag[t] / b_mean;

  GkNormalisation& n = s.norm;
  n.rho_i_norm = 1.4142135623730951;
  n.rho_e_norm = std::sqrt(2.0 * c.mass_ratio);
  // Only vte_over_vti uses the floored mass ratio; rho_e_norm above uses the raw value.
  const double m = c.mass_ratio > 1e-6 ? c.mass_ratio : 1e-6;
  n.vte_over_vti = std::sqrt(1.0 / m);
  const double big_r = c.major_radius > 0.01 ? c.major_radius : 0.01;
  // With the defaults, eps = 0.5/2.78 ≈ 0.180 and its square root ≈ 0.424. That gives rh_factor ≈
  // 7.39, rh_residual ≈ 0.119, q_over_sqrt_eps ≈ 3.30 and rh_zonal_coeff ≈ 0.267.
  const double eps = (c.minor_radius * 0.5) / big_r;
  const double sqrt_eps = std::sqrt(eps);
  const double s_e = sqrt_eps > 0.01 ? sqrt_eps : 0.01;
  n.rh_factor = (c.q * c.q * 1.6) / s_e;
  n.rh_residual = 1.0 / (n.rh_factor + 1.0);
  n.q_over_sqrt_eps = c.q / s_e;
  n.rh_zonal_coeff = (1.0 - n.rh_residual) / n.q_over_sqrt_eps;

  s.zonal_mask.resize(species_size);
  // per_mode is n_theta·n_vpar·n_mu; the guard avoids dividing by zero when there are no modes.
  const std::size_t per_mode = species_size / (modes == 0 ? 1 : modes);
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j) {
      // Only the j = 0 column has ky exactly 0, so the mask marks every theta, v_par and mu entry
      // of each (k_x, 0) mode.
      const std::uint8_t z = std::fabs(s.ky[j]) < 1e-10 ? 1 : 0;
      std::uint8_t* p = s.zonal_mask.data() + (i * ny + j) * per_mode;
      for (std::size_t k = 0; k < per_mode; ++k) p[k] = z;
    }
  return s;
}

}  // namespace dd::gk
