// E x B nonlinearity: the Poisson bracket of phi and one species, evaluated
// pseudo-spectrally per (theta, v_par, mu) point and dealiased.
#include <algorithm>

#include "base/error.hpp"
#include "math/fft.hpp"
#include "physics/gk_solver.hpp"
#include "physics/gk_spectral.hpp"

namespace dd::gk {

namespace detail {

void exb_into(const NonlinearGKSolver& s, const Complex* phi, const Complex* f_s, Complex* out, bool negate) {
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta;
  const std::size_t vm = c.n_vpar * c.n_mu;
  const std::size_t nxy = nx * ny;
  // One theta plane of the species, regrouped as vm planes of nx x ny, so each
  // 2-D slice is contiguous and the distribution is read in memory order.
  CVec slab(checked_mul(vm, nxy));
  CVec result(slab.size());
  ComplexArray2 px(nx, ny), py(nx, ny), gx(nx, ny), gy(nx, ny), prod(nx, ny);
  for (std::size_t t = 0; t < nt; ++t) {
    for (std::size_t i = 0; i < nx; ++i)
      for (std::size_t j = 0; j < ny; ++j) {
        const Complex& p = phi[(i * ny + j) * nt + t];
        px(i, j) = imag_mul(s.kx[i], p);
        py(i, j) = imag_mul(s.ky[j], p);
      }
    const ComplexArray2 ax = fft2_inverse_complex(px);
    const ComplexArray2 ay = fft2_inverse_complex(py);
    if (vm == 0) continue;
    for (std::size_t ij = 0; ij < nxy; ++ij) {
      const Complex* from = f_s + (ij * nt + t) * vm;
      for (std::size_t q = 0; q < vm; ++q) slab[q * nxy + ij] = from[q];
    }
    for (std::size_t q = 0; q < vm; ++q) {
      const Complex* g = slab.data() + q * nxy;
      for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < ny; ++j) {
          gx(i, j) = imag_mul(s.kx[i], g[i * ny + j]);
          gy(i, j) = imag_mul(s.ky[j], g[i * ny + j]);
        }
      const ComplexArray2 gxr = fft2_inverse_complex(gx);
      const ComplexArray2 gyr = fft2_inverse_complex(gy);
      for (std::size_t k = 0; k < nxy; ++k) {
        const Complex u = cmul(ax.data[k], gyr.data[k]);
        const Complex w = cmul(ay.data[k], gxr.data[k]);
        prod.data[k] = Complex(u.real() - w.real(), u.imag() - w.imag());
      }
      const ComplexArray2 pk = fft2_forward_complex(prod);
      Complex* r = result.data() + q * nxy;
      for (std::size_t k = 0; k < nxy; ++k) r[k] = s.dealias_mask[k] ? pk.data[k] : Complex(0.0, 0.0);
    }
    for (std::size_t ij = 0; ij < nxy; ++ij) {
      Complex* to = out + (ij * nt + t) * vm;
      for (std::size_t q = 0; q < vm; ++q) {
        const Complex& n = result[q * nxy + ij];
        to[q] = negate ? Complex(0.0 - n.real(), 0.0 - n.imag()) : n;
      }
    }
  }
}

}  // namespace detail

CVec gk_exb_nonlinearity(const NonlinearGKSolver& s, const CVec& phi, const CVec& f_s) {
  check(phi.size() >= gk_field_size(s.config), "index out of bounds: potential smaller than the configured extents");
  check(f_s.size() >= gk_species_size(s.config), "index out of bounds: distribution smaller than the configured extents");
  CVec out(gk_species_size(s.config));
  detail::exb_into(s, phi.data(), f_s.data(), out.data(), false);
  return out;
}

}  // namespace dd::gk
