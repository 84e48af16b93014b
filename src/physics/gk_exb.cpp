// E x B nonlinearity: the Poisson bracket of phi and one species, evaluated
// pseudo-spectrally per (theta, v_par, mu) point and dealiased.
#include <algorithm>
#include <cstdint>

#include "base/error.hpp"
#include "base/tiers.hpp"
#include "math/complex_lanes.hpp"
#include "math/fft.hpp"
#include "physics/gk_solver.hpp"
#include "physics/gk_spectral.hpp"

namespace dd::gk {

namespace detail {

namespace {

// The element loops of the bracket over lanes of V values, split into real and
// imaginary parts, with the products of imag_mul and cmul.
// A remainder shorter than V goes through zero-padded copies as one more
// block, so scalar complex products never appear in tier code (AVX-512 code
// would fuse them).

template <class V>
DD_LANES_INLINE void derivatives_block(const Complex* g, const double* kx, const double* ky, Complex* gx,
                                       Complex* gy) {
  const Cx<V> z = load<V>(g);
  store(gx, imag_mul(interleave_halves(load<V>(kx)), z));
  store(gy, imag_mul(interleave_halves(load<V>(ky)), z));
}

template <class V>
DD_LANES_INLINE void bracket_block(const Complex* ax, const Complex* ay, const Complex* gx, const Complex* gy,
                                   Complex* prod) {
  const Cx<V> u = cmul(load<V>(ax), load<V>(gy));
  const Cx<V> w = cmul(load<V>(ay), load<V>(gx));
  store(prod, Cx<V>{u.re - w.re, u.im - w.im});
}

// Copies of the last m < L values of each array, zero-padded to L.
template <std::size_t L>
struct Tail {
  std::size_t m;
  template <class T>
  DD_LANES_INLINE void copy_in(T (&to)[L], const T* from) const {
    for (std::size_t k = 0; k < L; ++k) to[k] = k < m ? from[k] : T();
  }
  template <class T>
  DD_LANES_INLINE void copy_out(T* to, const T (&from)[L]) const {
    for (std::size_t k = 0; k < m; ++k) to[k] = from[k];
  }
};

struct Derivatives {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const Complex* g, const double* kx, const double* ky, Complex* gx, Complex* gy,
                                  std::size_t n) {
    constexpr std::size_t L = lanes_of<V>;
    std::size_t k = 0;
    for (; n - k >= L; k += L) derivatives_block<V>(g + k, kx + k, ky + k, gx + k, gy + k);
    if (k == n) return;
    const Tail<L> tail{n - k};
    Complex g_[L], gx_[L], gy_[L];
    double kx_[L], ky_[L];
    tail.copy_in(g_, g + k);
    tail.copy_in(kx_, kx + k);
    tail.copy_in(ky_, ky + k);
    derivatives_block<V>(g_, kx_, ky_, gx_, gy_);
    tail.copy_out(gx + k, gx_);
    tail.copy_out(gy + k, gy_);
  }
};

struct Bracket {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const Complex* ax, const Complex* ay, const Complex* gx, const Complex* gy,
                                  Complex* prod, std::size_t n) {
    constexpr std::size_t L = lanes_of<V>;
    std::size_t k = 0;
    for (; n - k >= L; k += L) bracket_block<V>(ax + k, ay + k, gx + k, gy + k, prod + k);
    if (k == n) return;
    const Tail<L> tail{n - k};
    Complex ax_[L], ay_[L], gx_[L], gy_[L], prod_[L];
    tail.copy_in(ax_, ax + k);
    tail.copy_in(ay_, ay + k);
    tail.copy_in(gx_, gx + k);
    tail.copy_in(gy_, gy + k);
    bracket_block<V>(ax_, ay_, gx_, gy_, prod_);
    tail.copy_out(prod + k, prod_);
  }
};

}  // namespace

void exb_derivatives(const Complex* g, const double* kx, const double* ky, Complex* gx, Complex* gy, std::size_t n) {
  run_tiered<Derivatives>(g, kx, ky, gx, gy, n);
}

void exb_bracket(const Complex* ax, const Complex* ay, const Complex* gx, const Complex* gy, Complex* prod,
                 std::size_t n) {
  run_tiered<Bracket>(ax, ay, gx, gy, prod, n);
}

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
      const std::size_t k = i * s.config.n_ky + j;
      kx_[k] = s.kx[i];
      ky_[k] = s.ky[j];
      if (!s.dealias_mask[k]) continue;
      if (kept_.empty() || kept_.back().first + kept_.back().second != k) kept_.push_back({k, 0});
      ++kept_.back().second;
    }
}

void ExbPlane::compute(const Complex* phi, const Complex* f_s, std::size_t t, Complex* out, std::size_t ld) {
  const NonlinearGKSolver& s = s_;
  const GkConfig& c = s.config;
  const std::size_t nt = c.n_theta;
  const std::size_t vm = c.n_vpar * c.n_mu;
  const std::size_t nxy = c.n_kx * c.n_ky;
  // The potential's derivatives, transformed once for every velocity point.
  Complex* plane = gx_.data();  // free until the first velocity point
  for (std::size_t ij = 0; ij < nxy; ++ij) plane[ij] = phi[ij * nt + t];
  exb_derivatives(plane, kx_.data(), ky_.data(), ax_.data(), ay_.data(), nxy);
  fft_.inverse(ax_.data());
  fft_.inverse(ay_.data());
  if (vm == 0) return;
  // The plane regrouped as vm slices of nx x ny, so each slice is contiguous:
  // the transforms' column copy, with the velocity points as the columns.
  Complex* slab = slab_.data();
  copy_to_lane(f_s + t * vm, nt * vm, slab, plane_, nxy, vm);
  Complex* gx = gx_.data();
  Complex* gy = gy_.data();
  for (std::size_t q = 0; q < vm; ++q) {
    // The slice is spent once its derivatives are formed; its bracket takes its place.
    Complex* slice = slab + q * plane_;
    exb_derivatives(slice, kx_.data(), ky_.data(), gx, gy, nxy);
    fft_.inverse(gx);
    fft_.inverse(gy);
    exb_bracket(ax_.data(), ay_.data(), gx, gy, slice, nxy);
    fft_.forward(slice);
  }
  // Back to lines, each run of kept modes by the copy back from a lane.
  for (const auto& [k, count] : kept_) copy_from_lane(out + k * ld, ld, slab + k, plane_, count, vm, 1.0);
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
