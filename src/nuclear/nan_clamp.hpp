// Clamping that lets a NaN through: the reference formulas clamp with
// comparisons, where std::clamp/fmin/fmax would not keep the NaN.
#pragma once

namespace dd {

// min(hi, max(lo, x)) for lo <= hi; NaN stays NaN.
inline double clamp_nan_through(double x, double lo, double hi) {
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}

}  // namespace dd
