// Float-to-count conversion and clamping with fixed NaN rules, shared by every
// model family (a bare cast or std::clamp would not keep these rules).
#pragma once
#include <cstdint>

namespace dd {

// Truncates toward zero; NaN and negatives give 0, values at or above 2^64
// give the largest count.
inline std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// min(hi, max(lo, v)) written with comparisons, for lo <= hi: a NaN passes
// through and values inside the bounds are returned unchanged.
inline double clamp_pass_nan(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace dd
