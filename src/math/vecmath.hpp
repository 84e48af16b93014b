// pow, exp and log over arrays, with the C library's own results bit for bit.
//
// Eight arguments at a time are evaluated in double-double (relative error
// below 2^-64). Where that value lies at least 1/32 ulp away from a rounding
// boundary, the correctly rounded double is known, and the C library, whose
// error stays below 0.52 ulp, returns that same double. Every other argument
// (near a boundary, special or out of range, and all of them on processors
// without AVX-512) is handed to the C library itself.
#pragma once
#include <cstddef>

namespace dd {

// out[i] = std::pow(x[i], y); out may be x.
void pow_batch(const double* x, double y, double* out, std::size_t n);

// out[i] = std::exp(x[i]); out may be x.
void exp_batch(const double* x, double* out, std::size_t n);

// out[i] = std::log(x[i]); out may be x.
void log_batch(const double* x, double* out, std::size_t n);

// out[i] = std::cbrt(x[i]) and std::tanh(x[i]); out may be x. Neither is
// correctly rounded in the C library, so no shortcut can know its bits: these
// call it for every element.
void cbrt_batch(const double* x, double* out, std::size_t n);
void tanh_batch(const double* x, double* out, std::size_t n);

}  // namespace dd
