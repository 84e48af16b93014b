// Reduced neoclassical formulas, evaluated in the written operand order.
#include "transport/neoclassical.hpp"

#include <cmath>
#include <cstdint>

#include "base/conversions.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"
#include "base/lanes.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"
#include "math/powlog.hpp"

namespace dd {

namespace {
// SI constants. kJoulePerKev is the charge times 1000, and kChargeToFourth is that charge to the
// fourth power.
constexpr double kElementaryCharge = 1.602176634e-19;  // C
constexpr double kJoulePerKev = 1.602176634e-16;
constexpr double kProtonMass = 1.67262192369e-27;  // kg
constexpr double kElectronMass = 9.1093837e-31;    // kg
constexpr double kChargeToFourth = 6.589334809095623e-76;
constexpr double kIonCollisionDenominator = 5.238458586336457e-21;   // 12 pi^1.5 eps0^2
constexpr double kElectronCollisionDenominator = 4.9997468167055706e-36;  // the same times sqrt(m_e)
// 1/1.24, used by the Sauter coefficient c1.
constexpr double kInv124 = 0.8064516129032259;

// Example: t = 10 keV and n = 1e20 m^-3 make both logarithms zero, so the result is 17.7. Results
// are kept within [10, 25].
double coulomb_log(double t_kev, double n_m) {
  const double v = 17.7 + std::log(std::fmax(t_kev, 0.01) / 10.0) - 0.5 * std::log(n_m / 1e20);
  return clamp_pass_nan(v, 10.0, 25.0);
}

// Chang-Hinton over a block of points, and at one point as a block of one:
// the arithmetic (square roots included) a vector of points at a time, the
// logarithms and powers batched (exactly the C library's) in between. A point
// that fails a check gets the floor 0.01 (its later values are computed, or
// not, and dropped).
constexpr std::size_t kChangHintonBlock = 256;

// The four input pointers are reset for each block. The arrays start as arguments of log or pow,
// and the batch calls overwrite them with results. Only the first m entries are written or read.
template <std::size_t N>
struct ChangHintonBlock {
  const double *rho, *t, *n_e, *q;
  // Arguments of the C library's functions, then their results, in place.
  double v_th[N], log_t[N], log_n[N];
  double e15[N], eps15[N], nu_star[N];
  double eps[N], nu[N];
  std::int64_t early[N];  // all bits set: the point gets the floor
};

// Members are initialised in declaration order, so params must stay first because m_i, rho_i_den
// and nu_den read it.
struct ChangHintonConstants {
  const NeoclassicalParams& params;
  double m_i = params.ion_mass_number * kProtonMass;
  double rho_i_den = kElementaryCharge * params.toroidal_field;
  double nu_den = std::sqrt(m_i) * kIonCollisionDenominator;
};

// Up to the logarithms and powers of energy and epsilon.
template <class V, CpuTier T, class Block>
DD_LANES_INLINE void chang_hinton_arguments(const ChangHintonConstants& k, Block& b, std::size_t i) {
  const NeoclassicalParams& params = k.params;
  const V zero = splat<V>(0.0);
  const V rho = load<V>(b.rho + i), t = load<V>(b.t + i), n_e = load<V>(b.n_e + i), q = load<V>(b.q + i);
  // NaN inputs compare false here and are not flagged. They reach not_finite(v_th) in the next
  // pass or the is_finite(chi) test at the end.
  MaskOf<V> early = (rho <= zero) | (rho > splat<V>(1.0)) | (t <= zero) | (n_e <= zero) | (q <= zero);
  const V eps = rho * splat<V>(params.minor_radius) / splat<V>(params.major_radius);
  early = early | (eps <= splat<V>(1e-6));
  const V e = splat<V>(kJoulePerKev) * t;
  const V v2 = (e + e) / splat<V>(k.m_i);
  early = early | (v2 == zero);
  // The Coulomb logarithm's fmax(t, 0.01): max_keep also gives 0.01 for a NaN t.
  const V t_floor = max_keep(t, splat<V>(0.01));
  // Lanes already marked early keep v2 unrooted, because their results are replaced by the floor
  // anyway.
  store(b.v_th + i, select<V>(early, v2, sqrt_lanes<V, T>(v2)));
  // log_t and log_n hold the arguments of the two Coulomb-log logarithms, with n_e scaled from
  // 1e19 m^-3 to n/1e20. log_batch turns them into logarithms in place.
  store(b.log_t + i, t_floor / splat<V>(10.0));
  store(b.log_n + i, n_e * splat<V>(1e19) / splat<V>(1e20));
  // e15 and eps15 are raised to the power 1.5 in place later. The plain eps is kept in its own
  // array for the (1 + 1.54 eps) factor.
  store(b.e15 + i, e);
  store(b.eps15 + i, eps);
  store(b.eps + i, eps);
  store_mask<V>(b.early + i, early);
}

// The collisionality, the argument of the last power.
template <class V, class Block>
DD_LANES_INLINE void chang_hinton_collisions(const ChangHintonConstants& k, Block& b, std::size_t i) {
  const NeoclassicalParams& params = k.params;
  const V v_th = load<V>(b.v_th + i);
  const MaskOf<V> early = load_mask<V>(b.early + i) | not_finite(v_th);
  V ln_lambda = splat<V>(17.7) + load<V>(b.log_t + i) - splat<V>(0.5) * load<V>(b.log_n + i);
  // Two selects clamp ln_lambda to [10, 25]. A NaN fails both comparisons and passes through
  // unchanged.
  ln_lambda = select<V>(ln_lambda < splat<V>(10.0), splat<V>(10.0), ln_lambda);
  ln_lambda = select<V>(ln_lambda > splat<V>(25.0), splat<V>(25.0), ln_lambda);
  const V n_m = load<V>(b.n_e + i) * splat<V>(1e19);
  const V z = splat<V>(params.z_eff);
  // Collision frequency n Z^2 e^4 lnL / (sqrt(m_i) 12 pi^1.5 eps0^2 E^1.5), with E^1.5 taken from
  // the batched power.
  const V nu = (n_m * z * z * splat<V>(kChargeToFourth) * ln_lambda) / (splat<V>(k.nu_den) * load<V>(b.e15 + i));
  store(b.nu + i, nu);
  store(b.nu_star + i,
        splat<V>(params.major_radius) * load<V>(b.q + i) * nu / (v_th * load<V>(b.eps15 + i)));
  store_mask<V>(b.early + i, early);
}

template <class V, class Block>
DD_LANES_INLINE void chang_hinton_result(const ChangHintonConstants& k, const Block& b, std::size_t i, double* out) {
  const V q = load<V>(b.q + i), eps = load<V>(b.eps + i);
  // Ion gyroradius m_i v_th / (e B0).
  const V rho_i = load<V>(b.v_th + i) * splat<V>(k.m_i) / splat<V>(k.rho_i_den);
  const V chi = (splat<V>(1.0) + splat<V>(1.54) * eps) * splat<V>(0.66) * (q * q) * (rho_i * rho_i) *
                load<V>(b.nu + i) / ((splat<V>(1.0) + splat<V>(0.74) * load<V>(b.nu_star + i)) * load<V>(b.eps15 + i));
  // Example: a kept chi of 0.003 becomes 0.01, and 0.5 stays 0.5. An early, non-finite or
  // non-positive chi also becomes 0.01.
  const MaskOf<V> kept = (!load_mask<V>(b.early + i)) & is_finite(chi) & (chi > splat<V>(0.0));
  // fmax(chi, 0.01) for the finite chi kept.
  store(out + i, select<V>(kept, max_keep(chi, splat<V>(0.01)), splat<V>(0.01)));
}

// The three passes over the m points of a block: L at a time, the last few
// one by one.
enum class ChangHintonPass { arguments, collisions, result };

// Example with four-lane V and m = 10: points 0-3 and 4-7 go as vectors, and points 8 and 9 go one
// at a time through the double form.
template <ChangHintonPass P, class Block>
struct ChangHintonPoints {
  // Four lanes at most: the avx512 form (eight) measured slower than the
  // avx2 one.
  static constexpr CpuTier top = CpuTier::avx2;

  template <class V, CpuTier T>
  DD_LANES_INLINE static void at(const ChangHintonConstants& k, Block& b, std::size_t i, double* out) {
    if constexpr (P == ChangHintonPass::arguments) chang_hinton_arguments<V, T>(k, b, i);
    if constexpr (P == ChangHintonPass::collisions) chang_hinton_collisions<V>(k, b, i);
    if constexpr (P == ChangHintonPass::result) chang_hinton_result<V>(k, b, i, out);
  }

  template <class V, CpuTier T>
  DD_LANES_INLINE static void run(const ChangHintonConstants& k, Block& b, std::size_t m, double* out) {
    std::size_t i = 0;
    for (; i + lanes_of<V> <= m; i += lanes_of<V>) at<V, T>(k, b, i, out);
    for (; i < m; ++i) at<double, T>(k, b, i, out);
  }
};

// The m points of b into out.
template <class Block>
void chang_hinton_points(const ChangHintonConstants& k, Block& b, std::size_t m, double* out) {
  // The order is fixed. Each batch call transforms values that the previous pass stored, and out
  // is written only in the final result pass.
  run_tiered<ChangHintonPoints<ChangHintonPass::arguments, Block>>(k, b, m, out);
  // The points that left early go through too: their values are dropped.
  log_batch(b.log_t, b.log_t, m);
  log_batch(b.log_n, b.log_n, m);
  pow_batch(b.e15, 1.5, b.e15, m);
  pow_batch(b.eps15, 1.5, b.eps15, m);
  run_tiered<ChangHintonPoints<ChangHintonPass::collisions, Block>>(k, b, m, out);
  pow_batch(b.nu_star, 2.0 / 3.0, b.nu_star, m);
  run_tiered<ChangHintonPoints<ChangHintonPass::result, Block>>(k, b, m, out);
}

// Example: n = 600 runs blocks of 256, 256 and 88 points. The one stack block is reused, and each
// pass overwrites the first m entries before reading them.
void chang_hinton_profile_lanes(const NeoclassicalParams& params, const double* rho, const double* t,
                                const double* n_e, const double* q, double* out, std::size_t n) {
  const ChangHintonConstants k{params};
  ChangHintonBlock<kChangHintonBlock> b;
  for (std::size_t i0 = 0; i0 < n; i0 += kChangHintonBlock) {
    b.rho = rho + i0;
    b.t = t + i0;
    b.n_e = n_e + i0;
    b.q = q + i0;
    chang_hinton_points(k, b, n - i0 < kChangHintonBlock ? n - i0 : kChangHintonBlock, out + i0);
  }
}

}  // namespace

NeoclassicalParams default_neoclassical_params() {
  NeoclassicalParams p;
  double spacing;
  // Only the axis values are kept. The spacing written through the out-parameter is not used.
  p.q_profile = grid_axis(50, 1.0, 3.0, spacing);
  return p;
}

double chang_hinton_chi(const NeoclassicalParams& params, double rho, double t, double n_e, double q) {
  const ChangHintonConstants k{params};
  ChangHintonBlock<1> b;
  b.rho = &rho;
  b.t = &t;
  b.n_e = &n_e;
  b.q = &q;
  double chi;
  // The single point takes the same three passes and batch calls as a profile, with m = 1.
  chang_hinton_points(k, b, 1, &chi);
  return chi;
}

std::string length_mismatch_error(const char* name, std::size_t expected, std::size_t got) {
  if (expected == got) return {};
  return fmt("{} length mismatch: expected {}, got {}", name, expected, got);
}

std::vector<double> chang_hinton_chi_profile(std::span<const double> rho, std::span<const double> t_i_kev,
                                             std::span<const double> n_e_19, std::span<const double> q) {
  const std::size_t n = rho.size();
  check(t_i_kev.size() == n && n_e_19.size() == n && q.size() == n, "chang_hinton_chi_profile: lengths differ");
  std::vector<double> out(n);
  // Default-constructed parameters give the default machine values with an empty q_profile. The
  // per-point q comes from the argument instead.
  const NeoclassicalParams params;
  chang_hinton_profile_lanes(params, rho.data(), t_i_kev.data(), n_e_19.data(), q.data(), out.data(), n);
  return out;
}

std::vector<double> sauter_bootstrap_profile(std::span<const double> rho, std::span<const double> t_e_kev,
                                             std::span<const double> t_i_kev, std::span<const double> n_e_19,
                                             std::span<const double> q, std::span<const double> epsilon,
                                             double b_field) {
  const std::size_t n = rho.size();
  check(t_e_kev.size() == n && t_i_kev.size() == n && n_e_19.size() == n && q.size() == n && epsilon.size() == n,
        "sauter_bootstrap_profile: lengths differ");
  std::vector<double> out(n, 0.0);
  if (n < 3 || !std::isfinite(b_field) || !(b_field > 0.0)) return out;
  // Only interior points are computed, because the gradients below use the central difference of
  // points i-1 and i+1.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double eps = epsilon[i], te = t_e_kev[i], ti = t_i_kev[i], ne = n_e_19[i], qi = q[i];
    if (eps < 1e-6 || te <= 0.0 || ti <= 0.0 || ne <= 0.0 || qi <= 0.0) continue;
    // Example: eps = 0.1 gives d = (1 + 1.46 * 0.3162) * sqrt(0.99) ≈ 1.4544. Then f_t = 1 -
    // 0.81/1.4544 ≈ 0.443.
    const double d = (1.0 + 1.46 * std::sqrt(eps)) * std::sqrt(1.0 - std::fmin(0.999999, eps * eps));
    if (d <= 1e-12) continue;
    // Electron energy in J from keV. v_te is sqrt(2E/m_e), and an infinite value skips the point.
    const double e_e = te * 1000.0 * kElementaryCharge;
    if (e_e == 0.0 || !std::isfinite(e_e)) continue;
    const double v2 = (e_e + e_e) / kElectronMass;
    if (v2 == 0.0) continue;
    const double v_te = std::sqrt(v2);
    if (std::isinf(v_te)) continue;
    const double n_m = ne * 1e19;
    // The electron Coulomb logarithm uses te, with its 0.01 keV floor, and the density in m^-3.
    const double ln_lambda = coulomb_log(te, n_m);
    const double nu_e = (n_m * 1.5 * kChargeToFourth * ln_lambda) / (std::pow(e_e, 1.5) * kElectronCollisionDenominator);
    if (!(std::isfinite(nu_e) && nu_e > 0.0)) continue;
    const double one_minus_eps = 1.0 - eps;
    const double f_t = std::fmin(std::fmax(1.0 - (one_minus_eps * one_minus_eps) / d, 0.0), 1.0);
    const double nu_star = (nu_e * qi) / (std::fmax(std::pow(eps, 1.5), 1e-9) * v_te);
    const double sq_nu = std::sqrt(nu_star);
    const double untrapped = 1.0 - f_t;
    const double c1 = (f_t * kInv124) / (1.0 + sq_nu * kInv124 + (untrapped * untrapped) * 0.25 * nu_star);
    const double c2 = (0.98 * f_t / 2.49) / (1.0 + 0.22 * sq_nu + 0.19 * nu_star * untrapped);
    // The floors keep duplicate rho neighbours, zero fields and zero energies from dividing by
    // zero. Gradients are per unit rho, with temperatures converted to J.
    const double delta = std::fmax(std::fabs(rho[i + 1] - rho[i - 1]), 1e-12);
    const double dn = (n_e_19[i + 1] - n_e_19[i - 1]) * 1e19 / delta;
    const double dte = ((t_e_kev[i + 1] - t_e_kev[i - 1]) * 1000.0) * kElementaryCharge / delta;
    const double dti = (t_i_kev[i + 1] - t_i_kev[i - 1]) * 1000.0 * kElementaryCharge / delta;
    // Poloidal field estimate eps B / q, with q floored at 0.1.
    const double b_p = eps * b_field / std::fmax(qi, 0.1);
    const double e_i = ti * 1000.0 * kElementaryCharge;
    const double r = ti * c1 / std::fmax(te, 0.01);
    const double s = r * dti / std::fmax(e_i, 1e-30) +
                     (c2 * dte / std::fmax(e_e, 1e-30) + c1 * dn / std::fmax(n_m, 1e10));
    const double j = s * (-n_m * e_e / std::fmax(b_p, 1e-10));
    // A non-finite current leaves the point at 0 instead of failing the call.
    if (std::isfinite(j)) out[i] = j;
  }
  return out;
}

}  // namespace dd
