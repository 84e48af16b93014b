// Theta shift along the field line. Planes that cross an end of the theta grid
// pick up the magnetic-shear connection: an inverse transform along k_x to the
// radial positions, the phase e^(+-i ky s_hat x), and the forward transform back.
#include <algorithm>

#include "base/error.hpp"
#include "math/fft.hpp"
#include "physics/gk_solver.hpp"
#include "physics/gk_spectral.hpp"

namespace dd::gk {

namespace detail {

CVec shifted_plane(const NonlinearGKSolver& s, const Complex* f_s, std::size_t src, bool plus) {
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta;
  const std::size_t vm = c.n_vpar * c.n_mu;
  check_index(src, nt);
  const std::size_t cols = ny * vm;
  CVec plane(checked_mul(nx, cols));
  for (std::size_t ij = 0; ij < nx * ny; ++ij) {
    const Complex* from = f_s + (ij * nt + src) * vm;
    std::copy(from, from + vm, plane.data() + ij * vm);
  }
  if (nx == 0 || cols == 0) return plane;
  const CVec& table = plus ? s.shear_phase_plus : s.shear_phase_minus;
  // Each column is one length-nx transform: a 1 x nx array, whose row pass is
  // that transform and whose column pass has length 1 (the identity); the
  // scale 1/(1 * nx) is the 1/nx wanted.
  ComplexFft2 fft(1, nx);
  AlignedCVec x(nx);
  for (std::size_t col = 0; col < cols; ++col) {
    const std::size_t j = col / vm;  // vm >= 1 here: cols = ny * vm > 0
    for (std::size_t i = 0; i < nx; ++i) x[i] = plane[i * cols + col];
    fft.inverse(x.data());
    for (std::size_t i = 0; i < nx; ++i) x[i] = cmul(x[i], table[i * ny + j]);
    fft.forward(x.data());
    for (std::size_t i = 0; i < nx; ++i) plane[i * cols + col] = x[i];
  }
  return plane;
}

}  // namespace detail

CVec gk_shift_theta(const NonlinearGKSolver& s, const CVec& f_s, std::int64_t shift) {
  const GkConfig& c = s.config;
  check(f_s.size() == gk_species_size(c), "could not broadcast the source plane onto the result plane");
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta;
  const std::size_t vm = c.n_vpar * c.n_mu;
  CVec out(f_s.size());
  for (std::size_t t = 0; t < nt; ++t) {
    const detail::ThetaSource from = detail::theta_source(t, shift, nt);
    if (!from.crosses) {
      for (std::size_t ij = 0; ij < nx * ny; ++ij) {
        const Complex* p = f_s.data() + (ij * nt + from.src) * vm;
        std::copy(p, p + vm, out.data() + (ij * nt + t) * vm);
      }
    } else {
      const CVec plane = detail::shifted_plane(s, f_s.data(), from.src, from.plus);
      for (std::size_t ij = 0; ij < nx * ny; ++ij)
        std::copy(plane.data() + ij * vm, plane.data() + (ij + 1) * vm, out.data() + (ij * nt + t) * vm);
    }
  }
  return out;
}

}  // namespace dd::gk
