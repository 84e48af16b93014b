// Failure paths of the flight simulator that the fixed limits keep out of
// reach from Python: envelope checks, delay-line failures inside a tick, and
// the telemetry ring's wrap-around.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "control/flight_sim.hpp"
#include "control/telemetry.hpp"

namespace {

dd::FlightSimulator fresh(double control_hz = 100.0) {
  auto sim = dd::make_flight_simulator(6.2, 0.0, control_hz);
  EXPECT_TRUE(sim.ok());
  return std::move(sim).value();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FlightEnvelope, FirstFailureWinsWithFieldNameAndValue) {
  struct Case {
    void (*spoil)(dd::FlightSimulator&);
    const char* message;
  };
  const Case cases[] = {
      {[](dd::FlightSimulator& s) { s.curr_r = kNaN; }, "non-finite simulator state curr_r=NaN"},
      {[](dd::FlightSimulator& s) { s.curr_ip_ma = -kInf; s.curr_beta = kNaN; },
       "non-finite simulator state curr_ip_ma=-inf"},
      {[](dd::FlightSimulator& s) { s.curr_heating_mw = kInf; }, "non-finite simulator state curr_heating_mw=inf"},
      {[](dd::FlightSimulator& s) { s.curr_heating_mw = 150.0; s.curr_beta = 0.1; },
       "heating command out of physical envelope: 150 MW"},
      {[](dd::FlightSimulator& s) { s.curr_heating_mw = -0.5; }, "heating command out of physical envelope: -0.5 MW"},
      {[](dd::FlightSimulator& s) { s.curr_beta = 0.1; }, "beta out of physical envelope: 0.1"},
      {[](dd::FlightSimulator& s) { s.pf_state[1] = kNaN; },
       "PF actuator state vector invalid (must be 2 finite elements)"},
  };
  for (const auto& c : cases) {
    auto sim = fresh();
    c.spoil(sim);
    const auto st = dd::validate_flight_state(sim);
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().message(), std::string("Physics constraint violated: ") + c.message);
    // Preparation fails before emptying anything.
    dd::telemetry_push(sim, 1.0, 2.0, 3.0);
    EXPECT_FALSE(dd::prepare_flight_shot(sim, 1.0).ok());
    EXPECT_EQ(sim.ring_r.count, 1u);
  }
}

TEST(FlightTick, DelayLineFailureIsWrappedAndPushesNoTelemetry) {
  auto sim = fresh(10.0);  // no transport delay
  sim.delay_line.lag_alpha = kNaN;
  const auto m = dd::flight_sim_step(sim, 0, 1.0);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "Configuration error: Configuration error: delay-line output became non-finite");
  EXPECT_EQ(sim.ring_r.count, 0u);
  // Updates before the failure stand: the PID has seen one error sample.
  EXPECT_NE(sim.pid_r.prev_error, 0.0);
  EXPECT_EQ(sim.delay_line.queued(), 0u);
}

TEST(DelayLine, ChecksLengthThenFinitenessThenDelays) {
  auto line = dd::make_delay_line(2, 3, 0.5);
  const double three[] = {1.0, 2.0, 3.0};
  auto bad_len = dd::delay_line_push(line, three);
  ASSERT_FALSE(bad_len.ok());
  EXPECT_EQ(bad_len.error().text, "delay-line command length mismatch: expected 2, got 3");
  const double inf_cmd[] = {1.0, kInf};
  auto bad_val = dd::delay_line_push(line, inf_cmd);
  ASSERT_FALSE(bad_val.ok());
  EXPECT_EQ(bad_val.error().text, "delay-line command must contain only finite values");
  EXPECT_TRUE(line.queue.empty());

  // The command pushed at push k comes out at push k + 3; zeros before.
  double lag_ref = 0.0;
  for (int k = 0; k < 10; ++k) {
    const double cmd[] = {static_cast<double>(k + 1), -1.0};
    ASSERT_TRUE(dd::delay_line_push(line, cmd).ok());
    const double want = k >= 3 ? static_cast<double>(k - 2) : 0.0;
    EXPECT_EQ(line.output[0], want) << k;
    EXPECT_EQ(line.output[1], k >= 3 ? -1.0 : 0.0);
    lag_ref = (1.0 - 0.5) * lag_ref + 0.5 * want;
    EXPECT_EQ(line.lag[0], lag_ref);
  }
  EXPECT_EQ(line.queued(), 3u);
  dd::reset_delay_line(line);
  EXPECT_TRUE(line.queue.empty());
  EXPECT_EQ(line.lag[0], 0.0);
  EXPECT_EQ(line.lag[1], 0.0);
}

// A command can only come out if its exit push count fits 64 bits; the line
// keeps no others, so a saturated delay holds no memory however long it runs.
TEST(DelayLine, KeepsOnlyCommandsThatCanStillComeOut) {
  auto line = dd::make_delay_line(2, UINT64_MAX, 0.5);
  for (int k = 0; k < 100000; ++k) {
    const double cmd[] = {1.0 + k, -1.0};
    ASSERT_TRUE(dd::delay_line_push(line, cmd).ok());
    ASSERT_EQ(line.output[0], 0.0);
  }
  EXPECT_TRUE(line.queue.empty());
  EXPECT_EQ(line.lag[0], 0.0);

  // Exits of the first three pushes fit: they are kept and come out in order
  // once the push count reaches them; later pushes are dropped.
  auto near = dd::make_delay_line(1, UINT64_MAX - 3, 0.5);
  for (int k = 1; k <= 10; ++k) {
    const double cmd[] = {static_cast<double>(k)};
    ASSERT_TRUE(dd::delay_line_push(near, cmd).ok());
  }
  EXPECT_EQ(near.queued(), 3u);
  near.pushed = UINT64_MAX - 3;  // as if the pushes in between had run
  for (int k = 1; k <= 3; ++k) {
    const double cmd[] = {100.0};
    ASSERT_TRUE(dd::delay_line_push(near, cmd).ok());
    EXPECT_EQ(near.output[0], static_cast<double>(k));
  }
  EXPECT_TRUE(near.queue.empty());

  // A reset starts the count again.
  dd::reset_delay_line(near);
  EXPECT_EQ(near.pushed, 0u);
}

TEST(TelemetryRing, KeepsTheLastCapacityValuesOldestFirst) {
  auto ring = dd::make_telemetry_ring(4);
  EXPECT_TRUE(dd::telemetry_ring_to_vec(ring).empty());
  for (int v = 1; v <= 3; ++v) dd::telemetry_ring_push(ring, v);
  EXPECT_EQ(dd::telemetry_ring_to_vec(ring), (std::vector<double>{1, 2, 3}));
  for (int v = 4; v <= 9; ++v) dd::telemetry_ring_push(ring, v);
  EXPECT_EQ(dd::telemetry_ring_to_vec(ring), (std::vector<double>{6, 7, 8, 9}));
  dd::telemetry_ring_clear(ring);
  dd::telemetry_ring_push(ring, 10);
  EXPECT_EQ(dd::telemetry_ring_to_vec(ring), (std::vector<double>{10}));
}

// The pacing period is rounded from the exact binary value of control_dt:
// 5e-10 lies just above half a nanosecond, 4.5e-9 just below 4.5 ns, and
// 2^-10 s is exactly 976562.5 ns (a tie, to even).
TEST(FlightPacing, PeriodRoundsToTheNearestNanosecond) {
  struct Case {
    double seconds;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {1e-4, 0, 100000},     {5e-10, 0, 1},         {2.5e-9, 0, 3}, {4.5e-9, 0, 4},
      {0x1p-10, 0, 976562},  {1.5, 1, 500000000},   {0.0, 0, 0},    {5e-324, 0, 0},
      {0x1.fffffffffffffp63, 18446744073709549568u, 0},
  };
  for (const auto& c : cases) {
    const dd::Duration d = dd::period_duration(c.seconds);
    EXPECT_EQ(d.secs, c.secs) << c.seconds;
    EXPECT_EQ(d.nanos, c.nanos) << c.seconds;
  }
  EXPECT_THROW(dd::period_duration(0x1p64), dd::InternalError);
  EXPECT_THROW(dd::period_duration(kNaN), dd::InternalError);
}

TEST(FlightSimulator, SaturatingDelayAndGains) {
  EXPECT_EQ(fresh(10000.0).delay_line.delay_steps, 500u);
  EXPECT_EQ(fresh(19.9).delay_line.delay_steps, 0u);
  EXPECT_EQ(fresh(1e300).delay_line.delay_steps, UINT64_MAX);
  const auto sim = fresh(10000.0);
  EXPECT_EQ(sim.pid_r.ki, 0.1 * (1e-4 / 0.01));
  EXPECT_EQ(sim.pid_z.kd, 2.0 * (0.01 / 1e-4));
  EXPECT_EQ(sim.ring_ip.buffer.size(), 1000000u);
}

}  // namespace
