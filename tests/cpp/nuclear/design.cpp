// Design scan: attempt limit, draw order and ranges on seeded or scripted
// generators (the Python face only has the unseeded per-thread generator).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "nuclear/design.hpp"

namespace {

TEST(DesignScanLimit, TenAttemptsPerSampleSaturating) {
  EXPECT_EQ(dd::design_scan_attempt_limit(1), 10u);
  EXPECT_EQ(dd::design_scan_attempt_limit(12345), 123450u);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(dd::design_scan_attempt_limit(kMax / 10), (kMax / 10) * 10);
  // 10 n would wrap to a small number (here 2^63 * 10 mod 2^64 = 0).
  EXPECT_EQ(dd::design_scan_attempt_limit(kMax / 10 + 1), kMax);
  EXPECT_EQ(dd::design_scan_attempt_limit(std::uint64_t{1} << 63), kMax);
  EXPECT_EQ(dd::design_scan_attempt_limit(kMax), kMax);
}

// Every 64-bit output is zero: u = 0, so each draw is the low end of its range.
// (2, 4, 5) fails the filter: 2 * (5 (2/3)^2 4) / (2 * 5) = 1.78 < 3.
struct ZeroRng {
  std::uint64_t draws = 0;
  std::uint64_t next_u64() {
    ++draws;
    return 0;
  }
};

TEST(DesignScan, StopsAfterTenAttemptsPerSampleWhenNothingPasses) {
  ZeroRng rng;
  EXPECT_FALSE(dd::design_point_accepted(2.0, 4.0, 5.0));
  const auto kept = dd::run_design_scan(7, rng);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(rng.draws, 3u * 70u);  // R, B, Ip per attempt
}

TEST(DesignScan, ZeroSamplesDrawNothing) {
  ZeroRng rng;
  EXPECT_TRUE(dd::run_design_scan(0, rng).empty());
  EXPECT_EQ(rng.draws, 0u);
}

TEST(DesignScan, SeededPointsFollowDrawOrderRangesAndFilter) {
  const std::uint64_t n = 2000;
  auto rng = dd::ChaCha12Rng::from_seed_u64(11);
  const auto kept = dd::run_design_scan(n, rng);
  ASSERT_EQ(kept.size(), n);  // about half of all draws pass; 10 n attempts suffice

  // Replay the draws: R, then B, then Ip per attempt, rejected points dropped.
  auto replay = dd::ChaCha12Rng::from_seed_u64(11);
  std::size_t next = 0;
  while (next < kept.size()) {
    const double R = dd::uniform_in(replay, 2.0, 9.0);
    const double B = dd::uniform_in(replay, 4.0, 12.0);
    const double Ip = dd::uniform_in(replay, 5.0, 25.0);
    if (!dd::design_point_accepted(R, B, Ip)) continue;
    const auto& e = kept[next++];
    ASSERT_EQ(e.R, R);
    ASSERT_EQ(e.B, B);
    ASSERT_EQ(e.Ip, Ip);
    ASSERT_TRUE(R >= 2.0 && R < 9.0 && B >= 4.0 && B < 12.0 && Ip >= 5.0 && Ip < 25.0);
    const auto ref = dd::design_scaling_surrogate(R, B, Ip, dd::DesignLimits{});
    ASSERT_EQ(e.Div_Load_Optimized, ref.Div_Load_Optimized);
    ASSERT_EQ(e.Constraint_OK, ref.Constraint_OK);
  }
}

}  // namespace
