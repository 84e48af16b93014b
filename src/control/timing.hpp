// Saturating float-to-count conversion shared by the controllers.
#pragma once
#include <cmath>
#include <cstdint>

namespace dd {

// Truncates toward zero; NaN and negatives give 0, values at or above 2^64
// give the largest count.
inline std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace dd
