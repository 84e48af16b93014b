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

// out[i] = std::cbrt(x[i]); out may be x. The C library's cbrt is not
// correctly rounded, so this one is its algorithm written out, used once it
// has matched std::cbrt on a set of probe arguments in this process.
void cbrt_batch(const double* x, double* out, std::size_t n);

// out[i] = std::tanh(x[i]); out may be x. Like cbrt: the C library's tanh
// (and the expm1 under it) written out, used once it has matched std::tanh on
// a set of probe arguments in this process.
void tanh_batch(const double* x, double* out, std::size_t n);

// Whether cbrt_batch and tanh_batch run their written-out algorithms here
// (false without AVX-512, or where the C library computes differently).
bool libc_algorithms_reproduced();

}  // namespace dd
