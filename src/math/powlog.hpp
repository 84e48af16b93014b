// Batched pow for a few fixed exponents, and batched log, that give exactly
// what the C library's std::pow and std::log give, on every machine.
//
// Each value is first evaluated as a double-double hi + lo with a proven
// relative error bound (math/powlog_kernels.hpp). Where hi + lo lies far
// enough from every rounding boundary that neither that bound nor the worst
// error of any variant of the C library's own function (with or without FMA)
// can move the correctly rounded result, the result is hi; everywhere else,
// and for every special input, the C library is asked.
#pragma once
#include <cstddef>

namespace dd {

// out[i] = std::pow(x[i], y), bit for bit. Evaluated here for y = 1.5,
// 2.0 / 3.0, 1.33, 1.64 and 0.33; any other y goes to the C library. out may
// be x.
void pow_batch(const double* x, double y, double* out, std::size_t n);

// out[i] = std::log(x[i]), bit for bit. out may be x.
void log_batch(const double* x, double* out, std::size_t n);

}  // namespace dd
