// Small conversions shared by the controllers: saturating float-to-count and
// monotonic-clock durations as float seconds.
#pragma once
#include <chrono>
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

using MonoClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// Whole seconds plus nanoseconds / 1e9; negative spans give 0.
inline double duration_seconds(MonoClock::duration d) {
  if (d.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

inline double seconds_since(MonoClock::time_point start) { return duration_seconds(MonoClock::now() - start); }

}  // namespace dd
