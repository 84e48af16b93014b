// Reduced neoclassical formulas, evaluated in the written operand order.
#include "transport/neoclassical.hpp"

#include <cmath>

#include "base/conversions.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"
#include "base/numfmt.hpp"
#include "math/vecmath.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define DD_NEOCLASSICAL_AVX512 1
// GCC 12 takes the undefined pass-through operand inside several AVX-512
// intrinsics for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace dd {

namespace {
constexpr double kElementaryCharge = 1.602176634e-19;  // C
constexpr double kJoulePerKev = 1.602176634e-16;
constexpr double kProtonMass = 1.67262192369e-27;  // kg
constexpr double kElectronMass = 9.1093837e-31;    // kg
constexpr double kChargeToFourth = 6.589334809095623e-76;
constexpr double kIonCollisionDenominator = 5.238458586336457e-21;   // 12 pi^1.5 eps0^2
constexpr double kElectronCollisionDenominator = 4.9997468167055706e-36;  // the same times sqrt(m_e)
constexpr double kInv124 = 0.8064516129032259;

double coulomb_log(double t_kev, double n_m) {
  const double v = 17.7 + std::log(std::fmax(t_kev, 0.01) / 10.0) - 0.5 * std::log(n_m / 1e20);
  return clamp_pass_nan(v, 10.0, 25.0);
}
#ifdef DD_NEOCLASSICAL_AVX512
// chang_hinton_chi with the default record, eight points per vector and the
// logarithms and powers of a block taken together: every point goes through
// the same operations in the same order as the scalar function, and a point
// that leaves early there gets the floor here.
constexpr std::size_t kChangHintonBlock = 256;

#define DD_V4 inline __attribute__((target("arch=x86-64-v4"), always_inline))
DD_V4 __m512d splat(double v) { return _mm512_set1_pd(v); }
DD_V4 __mmask8 lt(__m512d a, __m512d b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
DD_V4 __mmask8 le(__m512d a, __m512d b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
DD_V4 __mmask8 gt(__m512d a, __m512d b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
DD_V4 __mmask8 live(std::size_t left) {
  return left >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << left) - 1);
}

__attribute__((target("arch=x86-64-v4"))) void chang_hinton_block(const double* rho, const double* t,
                                                                  const double* n_e, const double* q, double* out,
                                                                  std::size_t n) {
  using V = __m512d;
  const NeoclassicalParams params;
  const double m_i = params.ion_mass_number * kProtonMass;
  const double rho_i_den = kElementaryCharge * params.toroidal_field;
  const double nu_den = std::sqrt(m_i) * kIonCollisionDenominator;
  const double z = params.z_eff;
  const V zero = splat(0.0), inf = splat(INFINITY), dummy = splat(2.0);

  alignas(64) double eps[kChangHintonBlock], v_th[kChangHintonBlock], n_m[kChangHintonBlock];
  alignas(64) double log_t[kChangHintonBlock], log_n[kChangHintonBlock], e15[kChangHintonBlock];
  alignas(64) double eps15[kChangHintonBlock], nu[kChangHintonBlock], nu_star[kChangHintonBlock];
  __mmask8 early[kChangHintonBlock / 8];

  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 k = live(n - i);
    const V r = _mm512_maskz_loadu_pd(k, rho + i), tv = _mm512_maskz_loadu_pd(k, t + i);
    const V ne = _mm512_maskz_loadu_pd(k, n_e + i), qv = _mm512_maskz_loadu_pd(k, q + i);
    __mmask8 exit = le(r, zero) | gt(r, splat(1.0)) | le(tv, zero) | le(ne, zero) | le(qv, zero);
    const V ep = r * splat(params.minor_radius) / splat(params.major_radius);
    exit |= le(ep, splat(1e-6));
    const V e = splat(kJoulePerKev) * tv;
    const V v2 = (e + e) / splat(m_i);
    const V vt = _mm512_sqrt_pd(v2);
    exit |= ~lt(_mm512_abs_pd(vt), inf) | _mm512_cmp_pd_mask(v2, zero, _CMP_EQ_OQ);
    const V nm = ne * splat(1e19);
    // The early exits get harmless arguments: their results are dropped.
    _mm512_store_pd(log_t + i, _mm512_mask_blend_pd(exit, _mm512_max_pd(tv, splat(0.01)) / splat(10.0), dummy));
    _mm512_store_pd(log_n + i, _mm512_mask_blend_pd(exit, nm / splat(1e20), dummy));
    _mm512_store_pd(e15 + i, _mm512_mask_blend_pd(exit, e, dummy));
    _mm512_store_pd(eps15 + i, _mm512_mask_blend_pd(exit, ep, dummy));
    _mm512_store_pd(eps + i, ep);
    _mm512_store_pd(v_th + i, vt);
    _mm512_store_pd(n_m + i, nm);
    early[i / 8] = exit;
  }
  log_batch(log_t, log_t, n);
  log_batch(log_n, log_n, n);
  pow_batch(e15, 1.5, e15, n);
  pow_batch(eps15, 1.5, eps15, n);

  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 k = live(n - i);
    const V qv = _mm512_maskz_loadu_pd(k, q + i);
    V ln_lambda = splat(17.7) + _mm512_load_pd(log_t + i) - splat(0.5) * _mm512_load_pd(log_n + i);
    ln_lambda = _mm512_mask_blend_pd(lt(ln_lambda, splat(10.0)), ln_lambda, splat(10.0));
    ln_lambda = _mm512_mask_blend_pd(gt(ln_lambda, splat(25.0)), ln_lambda, splat(25.0));
    const V vt = _mm512_load_pd(v_th + i);
    const V nuv = _mm512_load_pd(n_m + i) * splat(z) * splat(z) * splat(kChargeToFourth) * ln_lambda /
                  (splat(nu_den) * _mm512_load_pd(e15 + i));
    const V ns = splat(params.major_radius) * qv * nuv / (vt * _mm512_load_pd(eps15 + i));
    _mm512_store_pd(nu + i, nuv);
    _mm512_store_pd(nu_star + i, _mm512_mask_blend_pd(early[i / 8], ns, dummy));
  }
  pow_batch(nu_star, 2.0 / 3.0, nu_star, n);

  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 k = live(n - i);
    const V qv = _mm512_maskz_loadu_pd(k, q + i);
    const V ep = _mm512_load_pd(eps + i);
    const V rho_i = _mm512_load_pd(v_th + i) * splat(m_i) / splat(rho_i_den);
    const V ep15 = _mm512_load_pd(eps15 + i);
    const V chi = (splat(1.0) + splat(1.54) * ep) * splat(0.66) * (qv * qv) * (rho_i * rho_i) *
                  _mm512_load_pd(nu + i) / ((splat(1.0) + splat(0.74) * _mm512_load_pd(nu_star + i)) * ep15);
    const __mmask8 kept = ~early[i / 8] & lt(_mm512_abs_pd(chi), inf) & gt(chi, zero);
    const V floor = splat(0.01);
    _mm512_mask_storeu_pd(out + i, k, _mm512_mask_blend_pd(kept, floor, _mm512_max_pd(chi, floor)));
  }
}
#endif

}  // namespace

NeoclassicalParams default_neoclassical_params() {
  NeoclassicalParams p;
  double spacing;
  p.q_profile = grid_axis(50, 1.0, 3.0, spacing);
  return p;
}

double chang_hinton_chi(const NeoclassicalParams& params, double rho, double t, double n_e, double q) {
  constexpr double floor = 0.01;
  if (rho <= 0.0 || rho > 1.0 || t <= 0.0 || n_e <= 0.0 || q <= 0.0) return floor;
  const double eps = rho * params.minor_radius / params.major_radius;
  if (eps <= 1e-6) return floor;
  const double e = kJoulePerKev * t;
  const double m_i = params.ion_mass_number * kProtonMass;
  const double v2 = (e + e) / m_i;
  const double v_th = std::sqrt(v2);
  if (!std::isfinite(v_th) || v2 == 0.0) return floor;
  const double n_m = n_e * 1e19;
  const double ln_lambda = coulomb_log(t, n_m);
  const double rho_i = (v_th * m_i) / (kElementaryCharge * params.toroidal_field);
  const double z = params.z_eff;
  const double nu = (n_m * z * z * kChargeToFourth * ln_lambda) /
                    (std::sqrt(m_i) * kIonCollisionDenominator * std::pow(e, 1.5));
  const double eps15 = std::pow(eps, 1.5);
  const double nu_star = params.major_radius * q * nu / (v_th * eps15);
  const double chi = (1.0 + 1.54 * eps) * 0.66 * (q * q) * (rho_i * rho_i) * nu /
                     ((1.0 + 0.74 * std::pow(nu_star, 2.0 / 3.0)) * eps15);
  if (std::isfinite(chi) && chi > 0.0) return std::fmax(chi, floor);
  return floor;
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
#ifdef DD_NEOCLASSICAL_AVX512
  if (__builtin_cpu_supports("x86-64-v4") > 0) {
    for (std::size_t i = 0; i < n; i += kChangHintonBlock) {
      const std::size_t m = n - i < kChangHintonBlock ? n - i : kChangHintonBlock;
      chang_hinton_block(rho.data() + i, t_i_kev.data() + i, n_e_19.data() + i, q.data() + i, out.data() + i, m);
    }
    return out;
  }
#endif
  const NeoclassicalParams params;  // q comes point by point
  for (std::size_t i = 0; i < n; ++i) out[i] = chang_hinton_chi(params, rho[i], t_i_kev[i], n_e_19[i], q[i]);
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
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double eps = epsilon[i], te = t_e_kev[i], ti = t_i_kev[i], ne = n_e_19[i], qi = q[i];
    if (eps < 1e-6 || te <= 0.0 || ti <= 0.0 || ne <= 0.0 || qi <= 0.0) continue;
    const double d = (1.0 + 1.46 * std::sqrt(eps)) * std::sqrt(1.0 - std::fmin(0.999999, eps * eps));
    if (d <= 1e-12) continue;
    const double e_e = te * 1000.0 * kElementaryCharge;
    if (e_e == 0.0 || !std::isfinite(e_e)) continue;
    const double v2 = (e_e + e_e) / kElectronMass;
    if (v2 == 0.0) continue;
    const double v_te = std::sqrt(v2);
    if (std::isinf(v_te)) continue;
    const double n_m = ne * 1e19;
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
    const double delta = std::fmax(std::fabs(rho[i + 1] - rho[i - 1]), 1e-12);
    const double dn = (n_e_19[i + 1] - n_e_19[i - 1]) * 1e19 / delta;
    const double dte = ((t_e_kev[i + 1] - t_e_kev[i - 1]) * 1000.0) * kElementaryCharge / delta;
    const double dti = (t_i_kev[i + 1] - t_i_kev[i - 1]) * 1000.0 * kElementaryCharge / delta;
    const double b_p = eps * b_field / std::fmax(qi, 0.1);
    const double e_i = ti * 1000.0 * kElementaryCharge;
    const double r = ti * c1 / std::fmax(te, 0.01);
    const double s = r * dti / std::fmax(e_i, 1e-30) +
                     (c2 * dte / std::fmax(e_e, 1e-30) + c1 * dn / std::fmax(n_m, 1e10));
    const double j = s * (-n_m * e_e / std::fmax(b_p, 1e-10));
    if (std::isfinite(j)) out[i] = j;
  }
  return out;
}

}  // namespace dd
