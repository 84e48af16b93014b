// Complex products written out part by part (the operand order is part of the
// result; std::complex operators would route through __muldc3), and the
// spectral pieces of the right-hand side.
#pragma once
#include <utility>
#include <vector>

#include "math/complex_lanes.hpp"
#include "math/fft.hpp"
#include "physics/gk_solver.hpp"

namespace dd::gk::detail {

// (a.re b.re - a.im b.im, a.re b.im + a.im b.re), a value at a time or in lanes.
template <class V>
DD_LANES_INLINE Cx<V> cmul(const Cx<V>& a, const Cx<V>& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// (i k) * z with the purely imaginary factor (k * 0.0, k).
template <class V>
DD_LANES_INLINE Cx<V> imag_mul(V k, const Cx<V>& z) {
  const V k0 = k * 0.0;
  return {k0 * z.re - k * z.im, k * z.re + k0 * z.im};
}

inline Complex cmul(const Complex& a, const Complex& b) {
  const Cx<double> r = cmul<double>({a.real(), a.imag()}, {b.real(), b.imag()});
  return Complex(r.re, r.im);
}

inline Complex imag_mul(double k, const Complex& z) {
  const Cx<double> r = imag_mul<double>(k, {z.real(), z.imag()});
  return Complex(r.re, r.im);
}

// gx = (i kx) g and gy = (i ky) g over n values, as imag_mul forms them.
void exb_derivatives(const Complex* g, const double* kx, const double* ky, Complex* gx, Complex* gy, std::size_t n);

// prod = ax gy - ay gx over n values, each product as cmul forms it.
void exb_bracket(const Complex* ax, const Complex* ay, const Complex* gx, const Complex* gy, Complex* prod,
                 std::size_t n);

using AlignedCVec = std::vector<Complex, AlignedAllocator<Complex>>;

// The E x B bracket of one species one theta plane at a time; transforms and
// buffers are made once and serve every plane.
class ExbPlane {
 public:
  explicit ExbPlane(const NonlinearGKSolver& s);
  // N_s at theta index t: out[(i * n_ky + j) * ld + q] for k_x index i, k_y
  // index j and velocity point q (v_par outer, mu inner). Modes the dealiasing
  // removes are not written: their N_s is zero, so a zeroed `out` holds it.
  void compute(const Complex* phi, const Complex* f_s, std::size_t t, Complex* out, std::size_t ld);

 private:
  const NonlinearGKSolver& s_;
  ComplexFft2 fft_;
  std::size_t plane_;                 // slab stride between the slices of the velocity points
  std::vector<double> kx_, ky_;       // k_x and k_y of every (i, j)
  std::vector<std::pair<std::size_t, std::size_t>> kept_;  // runs (first, count) of the modes the dealiasing keeps
  AlignedCVec ax_, ay_, slab_, gx_, gy_;
};

}  // namespace dd::gk::detail
