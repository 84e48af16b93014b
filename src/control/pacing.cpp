// Monotonic-clock readings and waits.
#include "control/pacing.hpp"

#include <cerrno>
#include <limits>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "base/numfmt.hpp"

namespace dd {

namespace {
constexpr std::int64_t kNanosPerSec = 1000000000;
}

Duration duration_sub(Duration a, Duration b) {
  // b == a gives zero. With a borrow, {3 s, 100 ns} - {1 s, 200 ns} is {1 s, 999999900 ns}.
  check(b < a || b == a, "duration_sub: overflow when subtracting durations");
  if (a.nanos >= b.nanos) return Duration{a.secs - b.secs, a.nanos - b.nanos};
  return Duration{a.secs - b.secs - 1, static_cast<std::uint32_t>(a.nanos + kNanosPerSec - b.nanos)};
}

Instant monotonic_now() {
  timespec ts{};
  // CLOCK_MONOTONIC cannot fail with a valid clock id and pointer.
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

Duration saturating_elapsed(Instant earlier, Instant later) {
  if (later < earlier) return Duration{};
  std::int64_t s = later.sec - earlier.sec;
  std::int64_t ns = later.nsec - earlier.nsec;
  // Normalised nsec values differ by less than a second, so one borrow suffices: {5 s, 900000000
  // ns} to {7 s, 100000000 ns} gives {1 s, 200000000 ns}.
  if (ns < 0) {
    ns += kNanosPerSec;
    s -= 1;
  }
  return Duration{static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(ns)};
}

namespace {

// A duration as a timespec; an absurdly long one is capped at time_t's range.
timespec to_timespec(Duration d) {
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
  timespec ts{};
  // Seconds beyond time_t are capped, which turns an absurd wait into the longest one the call can
  // express.
  ts.tv_sec = static_cast<time_t>(d.secs > kMaxSecs ? kMaxSecs : d.secs);
  ts.tv_nsec = static_cast<long>(d.nanos);
  return ts;
}

}  // namespace

void sleep_for(Duration d) {
#if defined(__linux__)
  if (d.is_zero()) return;
  timespec req = to_timespec(d);
  timespec rem{};
  for (;;) {
    // Flags 0 makes the sleep relative. clock_nanosleep reports its error as the return value
    // rather than in errno, and on EINTR `rem` holds the time still to sleep.
    const int rc = ::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem);
    if (rc == 0) return;
    if (rc == EINTR) {
      req = rem;
      continue;
    }
    internal_failure(fmt("clock_nanosleep failed (os error {})", rc));
  }
#else
  sleep_for_by_deadline(d);
#endif
}

void sleep_for_by_deadline(Duration d) {
  if (d.is_zero()) return;
  const Instant start = monotonic_now();
  Instant deadline{};
  // Past the clock's range the deadline is never reached.
  if (!checked_add(start, d, deadline)) deadline = Instant{INT64_MAX, kNanosPerSec - 1};
  for (Instant now = start; now < deadline; now = monotonic_now()) {
    // Each nanosleep asks for the rest of the time to the deadline, and the loop re-reads the
    // clock, so an early or interrupted return just sleeps again.
    const timespec req = to_timespec(saturating_elapsed(now, deadline));
    if (::nanosleep(&req, nullptr) != 0 && errno != EINTR)
      internal_failure(fmt("nanosleep failed (os error {})", errno));
  }
}

void spin_until_elapsed(Instant origin, Duration period) {
  for (;;) {
    if (saturating_elapsed(origin, monotonic_now()) >= period) return;
    cpu_relax();
  }
}

void spin_until(Instant deadline) {
  while (monotonic_now() < deadline) cpu_relax();
}

bool checked_add(Instant t, Duration d, Instant& out) {
  // A seconds count above INT64_MAX cannot be converted to the signed field, so it is refused
  // before the add.
  if (d.secs > static_cast<std::uint64_t>(INT64_MAX)) return false;
  std::int64_t s = 0;
  if (__builtin_add_overflow(t.sec, static_cast<std::int64_t>(d.secs), &s)) return false;
  std::int64_t ns = t.nsec + static_cast<std::int64_t>(d.nanos);
  // Both nanosecond parts are below 1e9, so their sum is below 2e9 and one carry into the seconds
  // normalises it.
  if (ns >= kNanosPerSec) {
    ns -= kNanosPerSec;
    if (__builtin_add_overflow(s, std::int64_t{1}, &s)) return false;
  }
  out = Instant{s, ns};
  return true;
}

Instant pace_step(Instant last, Duration period, PacingMode mode) {
  const Duration elapsed = saturating_elapsed(last, monotonic_now());
  if (elapsed < period) {
    if (mode == PacingMode::Spin) {
      // Spin waits against the fixed origin `last`, while sleep waits for the remainder measured
      // once above. Either way the clock is read again afterwards, so the next step starts from
      // the real wake time.
      spin_until_elapsed(last, period);
    } else {
      sleep_for(duration_sub(period, elapsed));
    }
  }
  return monotonic_now();
}

}  // namespace dd
