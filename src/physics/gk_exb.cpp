// E x B nonlinearity: the Poisson bracket of phi and one species, evaluated
// pseudo-spectrally per (theta, v_par, mu) point and dealiased.
#include <algorithm>
#include <cstdint>

#include "base/error.hpp"
#include "math/fft.hpp"
#include "physics/gk_solver.hpp"
#include "physics/gk_spectral.hpp"

namespace dd::gk {

namespace detail {

ExbPlane::ExbPlane(const NonlinearGKSolver& s)
    : s_(s),
      fft_(s.config.n_kx, s.config.n_ky),
      ax_(checked_mul(s.config.n_kx, s.config.n_ky)),
      ay_(ax_.size()),
      slab_(checked_mul(s.config.n_vpar * s.config.n_mu, ax_.size())),
      gx_(ax_.size()),
      gy_(ax_.size()),
      prod_(ax_.size()) {}

void ExbPlane::compute(const Complex* phi, const Complex* f_s, std::size_t t, Complex* out) {
  const NonlinearGKSolver& s = s_;
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta;
  const std::size_t vm = c.n_vpar * c.n_mu;
  const std::size_t nxy = nx * ny;
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j) {
      const Complex& p = phi[(i * ny + j) * nt + t];
      ax_[i * ny + j] = imag_mul(s.kx[i], p);
      ay_[i * ny + j] = imag_mul(s.ky[j], p);
    }
  fft_.inverse(ax_.data());
  fft_.inverse(ay_.data());
  if (vm == 0) return;
  // The plane regrouped as vm slices of nx x ny, so each slice is contiguous
  // and the distribution is read in memory order.
  Complex* slab = slab_.data();
  for (std::size_t ij = 0; ij < nxy; ++ij) {
    const Complex* from = f_s + (ij * nt + t) * vm;
    for (std::size_t q = 0; q < vm; ++q) slab[q * nxy + ij] = from[q];
  }
  const Complex* ax = ax_.data();
  const Complex* ay = ay_.data();
  Complex* gx = gx_.data();
  Complex* gy = gy_.data();
  Complex* prod = prod_.data();
  const std::uint8_t* mask = s.dealias_mask.data();
  for (std::size_t q = 0; q < vm; ++q) {
    const Complex* g = slab + q * nxy;
    for (std::size_t i = 0; i < nx; ++i) {
      const double kx = s.kx[i];
      for (std::size_t j = 0; j < ny; ++j) {
        gx[i * ny + j] = imag_mul(kx, g[i * ny + j]);
        gy[i * ny + j] = imag_mul(s.ky[j], g[i * ny + j]);
      }
    }
    fft_.inverse(gx);
    fft_.inverse(gy);
    for (std::size_t k = 0; k < nxy; ++k) {
      const Complex u = cmul(ax[k], gy[k]);
      const Complex w = cmul(ay[k], gx[k]);
      prod[k] = Complex(u.real() - w.real(), u.imag() - w.imag());
    }
    fft_.forward(prod);
    for (std::size_t k = 0; k < nxy; ++k) out[k * vm + q] = mask[k] ? prod[k] : Complex(0.0, 0.0);
  }
}

}  // namespace detail

CVec gk_exb_nonlinearity(const NonlinearGKSolver& s, const CVec& phi, const CVec& f_s) {
  const GkConfig& c = s.config;
  check(phi.size() >= gk_field_size(c), "index out of bounds: potential smaller than the configured extents");
  check(f_s.size() >= gk_species_size(c), "index out of bounds: distribution smaller than the configured extents");
  const std::size_t nt = c.n_theta, vm = c.n_vpar * c.n_mu, nxy = c.n_kx * c.n_ky;
  CVec out(gk_species_size(c));
  detail::ExbPlane exb(s);
  CVec plane(detail::checked_mul(nxy, vm));
  for (std::size_t t = 0; t < nt; ++t) {
    exb.compute(phi.data(), f_s.data(), t, plane.data());
    for (std::size_t ij = 0; ij < nxy; ++ij)
      std::copy(plane.data() + ij * vm, plane.data() + (ij + 1) * vm, out.data() + (ij * nt + t) * vm);
  }
  return out;
}

}  // namespace dd::gk
