// NaN/infinity scans shared by every layer: elements visited in logical
// order, stopping at the first hit.
#pragma once
#include <cmath>
#include <cstddef>
#include <span>

#include "base/array2.hpp"

namespace dd {

// True when any element is NaN or +-inf; elements visited in logical order,
// stopping at the first hit. Empty inputs give false.
inline bool any_non_finite_1d(std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return true;
  }
  return false;
}

// Strided 1-D view (element stride, may be negative).
inline bool any_non_finite_1d(const double* data, std::size_t n, std::ptrdiff_t stride) {
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(data[static_cast<std::ptrdiff_t>(k) * stride])) return true;
  }
  return false;
}

inline bool any_non_finite_2d(const View2& v) {
  for (std::size_t i = 0; i < v.rows; ++i) {
    for (std::size_t j = 0; j < v.cols; ++j) {
      if (!std::isfinite(v(i, j))) return true;
    }
  }
  return false;
}

inline bool any_non_finite_2d(const Array2& a) { return any_non_finite_1d(a.data); }

}  // namespace dd
