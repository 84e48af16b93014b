// Monotonic-clock pacing: clock readings, durations, and the two ways of
// waiting (a sleep on the monotonic clock, or a busy-wait with the processor's
// pause hint). Both block the calling thread; callers keep the interpreter
// lock, so nothing else runs in this process during the wait.
// Nothing here is about control: it sits with the controllers because the RMF
// controller and the shot simulator are the only code that paces today.
#pragma once
#include <cstdint>
#include <ctime>

#include "base/conversions.hpp"  // saturating_u64

namespace dd {

// A span of time: whole seconds and nanoseconds (< 1e9).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static Duration from_nanos(std::uint64_t ns) {
    return Duration{ns / 1000000000u, static_cast<std::uint32_t>(ns % 1000000000u)};
  }
  // Seconds as float64: whole seconds plus nanoseconds / 1e9.
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  bool is_zero() const { return secs == 0 && nanos == 0; }
};

inline bool operator<(Duration a, Duration b) {
  return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
}
inline bool operator>=(Duration a, Duration b) { return !(a < b); }
inline bool operator==(Duration a, Duration b) { return a.secs == b.secs && a.nanos == b.nanos; }

// a - b; b must not exceed a.
Duration duration_sub(Duration a, Duration b);

// A reading of CLOCK_MONOTONIC.
struct Instant {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;  // 0 <= nsec < 1e9
};

Instant monotonic_now();

// later - earlier, or zero when `later` is earlier.
Duration saturating_elapsed(Instant earlier, Instant later);

// Seconds from `earlier` to `later` as float64 (0.0 when `later` is earlier).
inline double seconds_between(Instant earlier, Instant later) {
  return saturating_elapsed(earlier, later).as_secs_f64();
}

// Sleeps for `d` on the monotonic clock: a relative clock_nanosleep on Linux,
// sleep_for_by_deadline elsewhere. An interrupted sleep resumes for the time
// that remains; zero does not sleep. Any other failure of the sleep is an
// internal failure.
void sleep_for(Duration d);

// The same with plain nanosleep, for systems without clock_nanosleep: it
// sleeps again until the monotonic clock reaches the deadline, since
// nanosleep may measure on another clock or come back early.
void sleep_for_by_deadline(Duration d);

// Busy-waits (pause hint between clock reads) until at least `period` has
// passed since `origin`, compared in whole nanoseconds.
void spin_until_elapsed(Instant origin, Duration period);

// Busy-waits until the monotonic clock reads `deadline` or later.
void spin_until(Instant deadline);

// Instant plus duration. Returns false (and leaves `out` alone) when the
// result does not fit the clock's range.
bool checked_add(Instant t, Duration d, Instant& out);

inline bool operator<(Instant a, Instant b) { return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec); }

enum class PacingMode : std::uint8_t { Sleep = 0, Spin = 1 };

// The per-step wait of a paced loop: waits until `period` has passed since
// `last` (sleeping or spinning), then returns the clock read after the wait.
// Lateness is not made up: a step already later than `period` does not wait.
Instant pace_step(Instant last, Duration period, PacingMode mode);

}  // namespace dd
