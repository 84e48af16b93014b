// Complex products written out part by part (the operand order is part of the
// result; std::complex operators would route through __muldc3).
#pragma once
#include "physics/gk_solver.hpp"

namespace dd::gk::detail {

// (a.re b.re - a.im b.im, a.re b.im + a.im b.re)
inline Complex cmul(const Complex& a, const Complex& b) {
  return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// (i k) * z with the purely imaginary factor (k * 0.0, k).
inline Complex imag_mul(double k, const Complex& z) {
  const double k0 = k * 0.0;
  return Complex(k0 * z.real() - k * z.imag(), k * z.real() + k0 * z.imag());
}

}  // namespace dd::gk::detail
