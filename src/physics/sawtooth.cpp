/*
 * Builds and advances a linear reduced-MHD model on a fixed radial grid, storing the complex psi
 * and phi as separate real and imaginary vectors. reduced_mhd_new sets the q profile and a small
 * real psi perturbation. Each sawtooth_step advances both parts explicitly, recovers phi from the
 * new vorticity with a tridiagonal solve, and records the peak |psi|. Above 0.1 it damps the
 * fields where q < 1. The model is changed in place, and amplitude_history and crash_count grow
 * across steps.
 */
#include "physics/sawtooth.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "math/tridiag.hpp"

namespace dd {

ReducedMhdModel reduced_mhd_new() {
  ReducedMhdModel m;
  const std::size_t n = kSawtoothPoints;
  m.r.resize(n);
  m.q.resize(n);
  m.psi.re.resize(n);
  m.psi.im.assign(n, 0.0);
  m.phi.re.assign(n, 0.0);
  m.phi.im.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = static_cast<double>(i) * m.dr;
    m.r[i] = r;
    // q = 2 r^2 + 0.8, so q < 1 where r^2 < 0.1.
    m.q[i] = (r + r) * r + 0.8;
    // psi.re = 1e-4 r (1 - r) is zero at r = 0 and r = 1.
    m.psi.re[i] = (r * 1e-4) * (1.0 - r);
  }
  return m;
}

// Central differences for u'' + u'/r - u/r^2. Both end points stay 0, and the 1e-10 floor guards a
// zero radius.
std::vector<double> cylindrical_laplacian_m1(const ReducedMhdModel& model, const std::vector<double>& u) {
  const std::size_t n = u.size();
  std::vector<double> out(n, 0.0);
  if (n < 3) return out;
  check(model.r.size() >= n, "radial operator applied beyond the grid");
  const double two_dr = 2.0 * model.dr;
  const double dr2 = model.dr * model.dr;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double h = std::max(model.r[i], 1e-10);
    out[i] = ((u[i + 1] - u[i - 1]) / two_dr) / h + ((u[i + 1] - (u[i] + u[i])) + u[i - 1]) / dr2 -
             u[i] / (h * h);
  }
  return out;
}

namespace {

// Increments and the new vorticity for one part (real or imaginary).
struct PartUpdate {
  std::vector<double> psi;
  std::vector<double> vorticity;
};

PartUpdate advance_part(const ReducedMhdModel& m, const std::vector<double>& psi, const std::vector<double>& phi,
                        double dt) {
  const std::size_t n = kSawtoothPoints;
  const std::vector<double> l_psi = cylindrical_laplacian_m1(m, psi);
  const std::vector<double> l_phi = cylindrical_laplacian_m1(m, phi);
  const std::vector<double> ll_phi = cylindrical_laplacian_m1(m, l_phi);
  // out.psi starts as a copy of psi, so the end values are carried over unchanged; the vorticity
  // ends are 0.
  PartUpdate out{psi, std::vector<double>(n, 0.0)};
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // t = 1/q - 1; for example, q = 0.8 gives 0.25, and t is negative wherever q > 1.
    const double t = (1.0 / m.q[i]) + (-1.0);
    const double dpsi = l_psi[i] * 1e-4 + phi[i] * t;
    const double du = (psi[i] * t + l_psi[i] * t) - 1e-4 * ll_phi[i];
    // Explicit Euler step; every term reads only the old psi and phi.
    out.psi[i] = psi[i] + dt * dpsi;
    out.vorticity[i] = l_phi[i] + dt * du;
  }
  return out;
}

}  // namespace

std::pair<bool, double> sawtooth_step(ReducedMhdModel& m, double dt) {
  const std::size_t n = kSawtoothPoints;
  check(m.psi.re.size() == n && m.psi.im.size() == n && m.phi.re.size() == n && m.phi.im.size() == n,
        "sawtooth profiles must hold 100 points");
  PartUpdate re = advance_part(m, m.psi.re, m.phi.re, dt);
  PartUpdate im = advance_part(m, m.psi.im, m.phi.im, dt);

  // Invert U = L[phi] on the interior with phi = 0 at both ends.
  const std::size_t ni = n - 2;
  const double nn = m.dr * m.dr;
  const double o = -2.0 / nn;
  std::vector<double> lower(ni, 0.0), diag(ni), upper(ni, 0.0), rhs_re(ni), rhs_im(ni);
  for (std::size_t l = 0; l < ni; ++l) {
    const double rr = std::max(m.r[l + 1], 1e-10);
    const double v = 1.0 / ((rr + rr) * m.dr);
    diag[l] = o - 1.0 / (rr * rr);
    if (l >= 1) lower[l] = 1.0 / nn - v;
    if (l + 1 < ni) upper[l] = 1.0 / nn + v;
    rhs_re[l] = re.vorticity[l + 1];
    rhs_im[l] = im.vorticity[l + 1];
  }
  // One matrix serves both right-hand sides.
  const std::vector<double> sol_re = solve_tridiagonal(lower, diag, upper, rhs_re);
  const std::vector<double> sol_im = solve_tridiagonal(lower, diag, upper, rhs_im);
  std::vector<double> phi_re(n, 0.0), phi_im(n, 0.0);
  for (std::size_t l = 0; l < ni; ++l) {
    phi_re[l + 1] = sol_re[l];
    phi_im[l + 1] = sol_im[l];
  }
  // The fields are replaced only after both parts are computed, because advance_part reads the old
  // values.
  m.psi.re = std::move(re.psi);
  m.psi.im = std::move(im.psi);
  m.phi.re = std::move(phi_re);
  m.phi.im = std::move(phi_im);

  double amplitude = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double mag = std::hypot(m.psi.re[i], m.psi.im[i]);
    if (mag > amplitude) amplitude = mag;  // NaN never replaces the running value
  }
  m.amplitude_history.push_back(amplitude);

  // The amplitude is measured before damping. The damping scales psi and phi by 0.01 only at
  // points where q < 1, and the returned amplitude is the undamped value.
  const bool crashed = amplitude > 0.1;
  if (crashed) {
    for (std::size_t i = 0; i < n; ++i) {
      if (m.q[i] < 1.0) {
        m.psi.re[i] *= 0.01;
        m.psi.im[i] *= 0.01;
        m.phi.re[i] *= 0.01;
        m.phi.im[i] *= 0.01;
      }
    }
    ++m.crash_count;
  }
  return {crashed, amplitude};
}

}  // namespace dd
