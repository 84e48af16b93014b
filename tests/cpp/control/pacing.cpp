/*
 * Tests the timing helpers behind control pacing: saturating double to u64 conversion, Duration
 * and Instant arithmetic with borrows, carries and overflow checks, deadline waits in sleep and
 * spin modes, and sleeps that go on after a signal cuts them short.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

#include "base/error.hpp"
#include "control/pacing.hpp"

namespace {

TEST(Pacing, SaturatingConversion) {
  // NaN and negative inputs give 0, fractions truncate (12.9 gives 12), and 2^64 or more
  // saturates.
  EXPECT_EQ(dd::saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(dd::saturating_u64(-1.5), 0u);
  EXPECT_EQ(dd::saturating_u64(12.9), 12u);
  EXPECT_EQ(dd::saturating_u64(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(dd::saturating_u64(INFINITY), UINT64_MAX);
  // This is the largest double below 2^64, which is 2^64 - 2048, and it converts exactly.
  EXPECT_EQ(dd::saturating_u64(18446744073709549568.0), 18446744073709549568ull);
}

TEST(Pacing, DurationArithmetic) {
  const auto d = dd::Duration::from_nanos(2500000001ull);
  EXPECT_EQ(d.secs, 2u);
  EXPECT_EQ(d.nanos, 500000001u);
  // The subtraction borrows a second: 2.500000001 - 0.6 = 1.900000001. A result below zero throws
  // instead.
  EXPECT_EQ(dd::duration_sub(d, dd::Duration{0, 600000000}), (dd::Duration{1, 900000001}));
  EXPECT_DOUBLE_EQ(d.as_secs_f64(), 2.500000001);
  EXPECT_THROW(dd::duration_sub(dd::Duration{0, 1}, d), dd::InternalError);
}

TEST(Pacing, ElapsedSaturatesAtZero) {
  const dd::Instant a{10, 900000000}, b{11, 100000000};
  // From 10.9 s to 11.1 s is 0.2 s across a second boundary; the reverse order gives zero, not a
  // negative.
  EXPECT_EQ(dd::saturating_elapsed(a, b), (dd::Duration{0, 200000000}));
  EXPECT_EQ(dd::saturating_elapsed(b, a), (dd::Duration{}));
  EXPECT_DOUBLE_EQ(dd::seconds_between(a, b), 0.2);
}

TEST(Pacing, CheckedAddCarriesAndDetectsOverflow) {
  dd::Instant out{};
  // The nanoseconds carry: 999999999 + 2 ns gives one more second and 1 ns.
  ASSERT_TRUE(dd::checked_add(dd::Instant{1, 999999999}, dd::Duration{0, 2}, out));
  EXPECT_EQ(out.sec, 2);
  EXPECT_EQ(out.nsec, 1);
  // The sum does not fit the signed seconds, so the call reports false.
  EXPECT_FALSE(dd::checked_add(dd::Instant{INT64_MAX, 999999999}, dd::Duration{0, 1}, out));
  EXPECT_FALSE(dd::checked_add(dd::Instant{0, 0}, dd::Duration{UINT64_MAX, 0}, out));
}

TEST(Pacing, WaitsLastAtLeastThePeriod) {
  const dd::Duration period = dd::Duration::from_nanos(2000000);  // 2 ms
  for (auto mode : {dd::PacingMode::Sleep, dd::PacingMode::Spin}) {
    const dd::Instant start = dd::monotonic_now();
    // Each mode must return no earlier than start plus the period.
    const dd::Instant after = dd::pace_step(start, period, mode);
    EXPECT_GE(dd::saturating_elapsed(start, after), period);
  }
  // A step already late does not wait.
  const dd::Instant old{0, 0};
  const dd::Instant t0 = dd::monotonic_now();
  // The deadline from the zero instant has long passed, so pace_step returns well inside one
  // period.
  const dd::Instant t1 = dd::pace_step(old, period, dd::PacingMode::Sleep);
  EXPECT_LT(dd::saturating_elapsed(t0, t1), period);
  dd::sleep_for(dd::Duration{});
}

TEST(Pacing, SpinUntilDeadline) {
  dd::Instant deadline{};
  ASSERT_TRUE(dd::checked_add(dd::monotonic_now(), dd::Duration::from_nanos(1000000), deadline));
  dd::spin_until(deadline);
  EXPECT_FALSE(dd::monotonic_now() < deadline);
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST(Pacing, SleepsLastTheirDurationThroughSignals) {
  // A signal handler without SA_RESTART cuts a sleep short; both sleeps go on
  // for the time that remains. sleep_for_by_deadline is the sleep of systems
  // without clock_nanosleep.
  struct sigaction act {}, old {};
  // The zeroed sa_flags leave out SA_RESTART, so SIGUSR1 interrupts the sleep.
  act.sa_handler = count_signal;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
  const dd::Duration d = dd::Duration::from_nanos(30000000);  // 30 ms
  for (auto sleep : {&dd::sleep_for, &dd::sleep_for_by_deadline}) {
    sleep(dd::Duration{});  // zero does not sleep
    const int before = g_signals.load();
    const pthread_t sleeper = pthread_self();
    // The signal arrives about 5 ms into the 30 ms sleep.
    std::thread poke([sleeper] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pthread_kill(sleeper, SIGUSR1);
    });
    const dd::Instant start = dd::monotonic_now();
    sleep(d);
    const dd::Duration slept = dd::saturating_elapsed(start, dd::monotonic_now());
    poke.join();
    // Both checks together show the interrupted sleep still lasted its full time, with exactly one
    // signal handled.
    EXPECT_GE(slept, d);
    EXPECT_EQ(g_signals.load(), before + 1);
  }
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
