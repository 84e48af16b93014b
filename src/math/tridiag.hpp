// Thomas algorithm for one tridiagonal system a[i] x[i-1] + b[i] x[i] + c[i] x[i+1] = d[i].
#pragma once
#include <span>
#include <vector>

namespace dd {

// Solves the system of size n = d.size() without pivoting and returns x.
// a[0] and c[n-1] are never used. A zero pivot yields inf/NaN in x, which the
// caller's own finiteness checks catch. n == 0 or a length other than n is an
// internal failure.
std::vector<double> solve_tridiagonal(std::span<const double> a, std::span<const double> b,
                                      std::span<const double> c, std::span<const double> d);

}  // namespace dd
