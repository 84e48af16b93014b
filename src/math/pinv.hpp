// Moore-Penrose pseudo-inverse P = V diag(1/sigma) U^T, with V and sigma^2
// from a cyclic Jacobi eigen-decomposition of A^T A.
#pragma once
#include "base/array2.hpp"

namespace dd {

// m x n matrix A (any strides) -> new n x m pseudo-inverse. Thresholds are
// absolute: singular values <= 1e-12 are dropped, no other regularisation.
// Never fails; non-finite entries propagate.
Array2 pseudo_inverse(const View2& a);
inline Array2 pseudo_inverse(const Array2& a) { return pseudo_inverse(a.view()); }

}  // namespace dd
