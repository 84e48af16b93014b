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

namespace {

// gx = (i kx) g and gy = (i ky) g over a slice, as imag_mul forms them. The
// loops are left to the vectoriser; an AVX2 form measured no faster.
void derivatives(const double* __restrict g, const double* __restrict kx, const double* __restrict ky,
                 double* __restrict gx, double* __restrict gy, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double re = g[2 * k], im = g[2 * k + 1];
    const double a = kx[k], a0 = a * 0.0;
    gx[2 * k] = a0 * re - a * im;
    gx[2 * k + 1] = a * re + a0 * im;
    const double b = ky[k], b0 = b * 0.0;
    gy[2 * k] = b0 * re - b * im;
    gy[2 * k + 1] = b * re + b0 * im;
  }
}

// prod = ax gy - ay gx, each product as cmul forms it.
void bracket(const double* __restrict ax, const double* __restrict ay, const double* __restrict gx,
             const double* __restrict gy, double* __restrict prod, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double ur = ax[2 * k] * gy[2 * k] - ax[2 * k + 1] * gy[2 * k + 1];
    const double ui = ax[2 * k] * gy[2 * k + 1] + ax[2 * k + 1] * gy[2 * k];
    const double wr = ay[2 * k] * gx[2 * k] - ay[2 * k + 1] * gx[2 * k + 1];
    const double wi = ay[2 * k] * gx[2 * k + 1] + ay[2 * k + 1] * gx[2 * k];
    prod[2 * k] = ur - wr;
    prod[2 * k + 1] = ui - wi;
  }
}

}  // namespace

namespace {
// A slice rounded up to whole cache lines (four values), plus one: every slice
// starts on the 64-byte boundary the transforms need, and consecutive slices
// fall into different cache sets.
std::size_t slice_stride(std::size_t n) { return checked_mul((n + 3) / 4, 4) + 4; }
}  // namespace

ExbPlane::ExbPlane(const NonlinearGKSolver& s)
    : s_(s),
      fft_(s.config.n_kx, s.config.n_ky),
      plane_(slice_stride(checked_mul(s.config.n_kx, s.config.n_ky))),
      kx_(s.config.n_kx * s.config.n_ky),
      ky_(kx_.size()),
      ax_(kx_.size()),
      ay_(kx_.size()),
      slab_(checked_mul(s.config.n_vpar * s.config.n_mu, plane_)),
      gx_(kx_.size()),
      gy_(kx_.size()) {
  for (std::size_t i = 0; i < s.config.n_kx; ++i)
    for (std::size_t j = 0; j < s.config.n_ky; ++j) {
      kx_[i * s.config.n_ky + j] = s.kx[i];
      ky_[i * s.config.n_ky + j] = s.ky[j];
      if (s.dealias_mask[i * s.config.n_ky + j]) kept_.push_back(i * s.config.n_ky + j);
    }
}

void ExbPlane::compute(const Complex* phi, const Complex* f_s, std::size_t t, Complex* out, std::size_t ld) {
  const NonlinearGKSolver& s = s_;
  const GkConfig& c = s.config;
  const std::size_t nt = c.n_theta;
  const std::size_t vm = c.n_vpar * c.n_mu;
  const std::size_t nxy = c.n_kx * c.n_ky;
  auto d = [](auto* p) { return reinterpret_cast<double*>(p); };
  auto cd = [](const auto* p) { return reinterpret_cast<const double*>(p); };
  // The potential's derivatives, transformed once for every velocity point.
  Complex* plane = gx_.data();  // free until the first velocity point
  for (std::size_t ij = 0; ij < nxy; ++ij) plane[ij] = phi[ij * nt + t];
  derivatives(cd(plane), kx_.data(), ky_.data(), d(ax_.data()), d(ay_.data()), nxy);
  fft_.inverse(ax_.data());
  fft_.inverse(ay_.data());
  if (vm == 0) return;
  // The plane regrouped as vm slices of nx x ny, so each slice is contiguous;
  // four modes at a time, so that each store fills a cache line of a slice.
  Complex* slab = slab_.data();
  const std::size_t line = nt * vm;
  std::size_t ij0 = 0;
  for (; ij0 + 4 <= nxy; ij0 += 4) {
    const Complex* m0 = f_s + ij0 * line + t * vm;
    const Complex* m1 = m0 + line;
    const Complex* m2 = m1 + line;
    const Complex* m3 = m2 + line;
    for (std::size_t q = 0; q < vm; ++q) {
      Complex* to = slab + q * plane_ + ij0;
      to[0] = m0[q];
      to[1] = m1[q];
      to[2] = m2[q];
      to[3] = m3[q];
    }
  }
  for (std::size_t ij = ij0; ij < nxy; ++ij) {
    const Complex* from = f_s + ij * line + t * vm;
    for (std::size_t q = 0; q < vm; ++q) slab[q * plane_ + ij] = from[q];
  }
  Complex* gx = gx_.data();
  Complex* gy = gy_.data();
  for (std::size_t q = 0; q < vm; ++q) {
    // The slice is spent once its derivatives are formed; its bracket takes its place.
    Complex* slice = slab + q * plane_;
    derivatives(cd(slice), kx_.data(), ky_.data(), d(gx), d(gy), nxy);
    fft_.inverse(gx);
    fft_.inverse(gy);
    bracket(cd(ax_.data()), cd(ay_.data()), cd(gx), cd(gy), d(slice), nxy);
    fft_.forward(slice);
  }
  // Back to lines, each written as one run.
  for (const std::size_t k : kept_)
    for (std::size_t q = 0; q < vm; ++q) out[k * ld + q] = slab[q * plane_ + k];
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
    exb.compute(phi.data(), f_s.data(), t, plane.data(), vm);
    for (std::size_t ij = 0; ij < nxy; ++ij)
      std::copy(plane.data() + ij * vm, plane.data() + (ij + 1) * vm, out.data() + (ij * nt + t) * vm);
  }
  return out;
}

}  // namespace dd::gk
