// Field solves: quasi-neutral potential and the parallel vector potential.
// Each velocity moment is summed per (k_x, k_y, theta) point over its contiguous
// (v_par, mu) run, in the order v_par outer, mu inner.
#include <cmath>

#include "base/error.hpp"
#include "physics/gk_solver.hpp"

namespace dd::gk {

namespace detail {

// Each field point e owns a contiguous run of vm (re, im) pairs starting at double 2*e*vm; with q
// = v*n_mu + m this sums v_par outer and mu inner. Each term is (f*dvpar)*dmu. `n` must hold
// 2*gk_field_size doubles.
void density_of(const NonlinearGKSolver& s, const Complex* f_s, double* n) {
  const GkConfig& c = s.config;
  const std::size_t points = gk_field_size(c);
  const std::size_t vm = c.n_vpar * c.n_mu;
  const double* src = reinterpret_cast<const double*>(f_s);
  for (std::size_t e = 0; e < points; ++e) {
    const double* p = src + 2 * e * vm;
    double re = 0.0, im = 0.0;
    for (std::size_t q = 0; q < vm; ++q) {
      re = re + (p[2 * q] * s.dvpar) * s.dmu;
      im = im + (p[2 * q + 1] * s.dvpar) * s.dmu;
    }
    n[2 * e] = re;
    n[2 * e + 1] = im;
  }
}

// For each (k_x, k_y) pair, gamma = 1/(k_perp^2*rho^2/2 + 1); for example, kp2 = 2 and rho_i = 1
// give gamma_i = 0.5. The denominator is fixed per pair and reused for every theta.
CVec field_from_density(const NonlinearGKSolver& s, const double* n_i, const double* n_e) {
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta;
  const double rho_i2 = s.norm.rho_i_norm * s.norm.rho_i_norm;
  CVec phi(gk_field_size(c));
  double* out = reinterpret_cast<double*>(phi.data());
  const double rho_e2 = s.norm.rho_e_norm * s.norm.rho_e_norm;
  for (std::size_t a = 0; a < nx; ++a)
    for (std::size_t b = 0; b < ny; ++b) {
      const double kp2 = s.k_perp2[a * ny + b];
      const double gamma_i = 1.0 / ((kp2 * 0.5) * rho_i2 + 1.0);
      const std::size_t base = (a * ny + b) * nt;
      if (c.kinetic_electrons) {
        const double gamma_e = 1.0 / ((kp2 * 0.5) * rho_e2 + 1.0);
        double d = (1.0 - gamma_e) + (1.0 - gamma_i);
        // The negated test also floors a NaN denominator to 1e-10. When both gammas are 1
        // (k_perp^2 = 0), d is 0 and is floored too.
        if (!(d > 1e-10)) d = 1e-10;
        for (std::size_t t = 0; t < nt; ++t) {
          const std::size_t e = 2 * (base + t);
          out[e] = (gamma_i * n_i[e] - gamma_e * n_e[e]) / d;
          out[e + 1] = (gamma_i * n_i[e + 1] - gamma_e * n_e[e + 1]) / d;
        }
      } else {
        // Only modes with nonzero k_y get the adiabatic electron term. For k_y = 0 at k_perp^2 =
        // 0, d = 1 - 1 = 0 and is floored.
        const double adiabatic = std::fabs(s.ky[b]) > 1e-10 ? 1.0 : 0.0;
        double d = (1.0 - gamma_i) + adiabatic;
        if (!(d > 1e-10)) d = 1e-10;
        for (std::size_t t = 0; t < nt; ++t) {
          const std::size_t e = 2 * (base + t);
          out[e] = (gamma_i * n_i[e]) / d;
          out[e + 1] = (gamma_i * n_i[e + 1]) / d;
        }
      }
    }
  // The first nt entries of phi are the whole theta line of the first (k_x, k_y) pair, which is
  // zeroed. The guard skips this when phi is empty.
  if (nx > 0 && ny > 0)
    for (std::size_t t = 0; t < nt; ++t) phi[t] = Complex(0.0, 0.0);
  return phi;
}

CVec field_solve(const NonlinearGKSolver& s, const Complex* f) {
  const GkConfig& c = s.config;
  // n_e stays empty without kinetic electrons. field_from_density reads n_e only in its kinetic
  // branch, so the empty data pointer is never dereferenced.
  std::vector<double> n_i(checked_mul(2, gk_field_size(c))), n_e;
  density_of(s, f, n_i.data());
  check_electron_species(c);
  if (c.kinetic_electrons) {
    n_e.resize(n_i.size());
    // Electron moments come from species 1, which starts one species size after the ions.
    density_of(s, f + gk_species_size(c), n_e.data());
  }
  return field_from_density(s, n_i.data(), n_e.data());
}

CVec ampere_solve(const NonlinearGKSolver& s, const Complex* f) {
  const GkConfig& c = s.config;
  const std::size_t points = gk_field_size(c);
  CVec a_par(points);
  if (!c.electromagnetic) return a_par;
  const std::size_t nv = c.n_vpar, nm = c.n_mu, vm = nv * nm;
  check_electron_species(c);
  const double* ions = reinterpret_cast<const double*>(f);
  const double* electrons = c.kinetic_electrons ? reinterpret_cast<const double*>(f + gk_species_size(c)) : nullptr;
  const double vte = s.norm.vte_over_vti;
  double* out = reinterpret_cast<double*>(a_par.data());
  // Field points are laid out mode*n_theta + t, so e / n_theta recovers the (k_x, k_y) index for
  // k_perp2. The guard avoids dividing by zero when n_theta is 0.
  for (std::size_t e = 0; e < points; ++e) {
    double re = 0.0, im = 0.0;
    // Terms ((f v) dvpar) dmu, v_par outer and mu inner; every ion term is in
    // before the first electron term, which is subtracted times vte/vti.
    auto add_current = [&](const double* p, bool electron) {
      for (std::size_t iv = 0; iv < nv; ++iv) {
        const double v = s.vpar[iv];
        for (std::size_t im_ = 0; im_ < nm; ++im_) {
          const std::size_t q = 2 * (iv * nm + im_);
          const double tr = ((p[q] * v) * s.dvpar) * s.dmu;
          const double ti = ((p[q + 1] * v) * s.dvpar) * s.dmu;
          if (electron) {
            re = re - tr * vte;
            im = im - ti * vte;
          } else {
            re = re + tr;
            im = im + ti;
          }
        }
      }
    };
    add_current(ions + 2 * e * vm, false);
    if (electrons != nullptr) add_current(electrons + 2 * e * vm, true);
    const std::size_t mode = e / (c.n_theta == 0 ? 1 : c.n_theta);
    const double kp2 = s.k_perp2[mode];
    // Dividing the current by k_perp^2 floors that divisor at 1e-10, so a NaN divisor is floored
    // as well. The result is a_par = beta*J/k_perp^2.
    const double d = kp2 > 1e-10 ? kp2 : 1e-10;
    out[2 * e] = (re * c.beta) / d;
    out[2 * e + 1] = (im * c.beta) / d;
  }
  return a_par;
}

}  // namespace detail

namespace {
// The moments read species 0, and species 1 with kinetic electrons.
void check_moment_source(const NonlinearGKSolver& s, const CVec& f) {
  const std::size_t species = gk_species_size(s.config);
  // With kinetic electrons the moments read two consecutive species, so f must hold twice the
  // species size.
  const std::size_t need = s.config.kinetic_electrons ? detail::checked_mul(2, species) : species;
  check(f.size() >= need, "index out of bounds: distribution smaller than the configured extents");
}
}  // namespace

CVec gk_field_solve(const NonlinearGKSolver& s, const CVec& f) {
  check_moment_source(s, f);
  return detail::field_solve(s, f.data());
}

CVec gk_ampere_solve(const NonlinearGKSolver& s, const CVec& f) {
  // This returns zeros before the size check runs, so an undersized f is accepted when the model
  // is electrostatic.
  if (!s.config.electromagnetic) return CVec(gk_field_size(s.config));
  check_moment_source(s, f);
  return detail::ampere_solve(s, f.data());
}

}  // namespace dd::gk
