// The tier cap: tests lower it and lift it again, never above what the
// processor has, and the feature word is detected once with its mark set.
#include <gtest/gtest.h>

#include <string>

#include "base/cpu.hpp"

TEST(CpuTier, CapLowersAndLiftsButNeverExceedsTheProcessor) {
  const dd::CpuTier best = dd::cpu_detected_tier();
  EXPECT_LE(static_cast<int>(dd::cpu_tier()), static_cast<int>(best));
  dd::cap_cpu_tier(dd::CpuTier::baseline);
  EXPECT_EQ(dd::cpu_tier(), dd::CpuTier::baseline);
  if (best >= dd::CpuTier::avx2) {
    dd::cap_cpu_tier(dd::CpuTier::avx2);
    EXPECT_EQ(dd::cpu_tier(), dd::CpuTier::avx2);
  }
  dd::cap_cpu_tier(dd::kTopCpuTier);
  EXPECT_EQ(dd::cpu_tier(), best);
  EXPECT_EQ(std::string(dd::cpu_tier_name(dd::CpuTier::baseline)), "baseline");
  EXPECT_EQ(std::string(dd::cpu_tier_name(dd::CpuTier::avx2)), "avx2");
  EXPECT_EQ(std::string(dd::cpu_tier_name(dd::CpuTier::avx512)), "avx512");
}

TEST(CpuTier, FeatureWordIsMarkedAndStable) {
  const std::uint64_t w = dd::cpu_feature_word();
  EXPECT_NE(w & dd::kCpuDetected, 0u);
  EXPECT_EQ(dd::cpu_feature_word(), w);
  const bool both = (w & dd::kCpuAvx2) != 0 && (w & dd::kCpuFma) != 0;
  EXPECT_EQ(dd::cpu_detected_tier() >= dd::CpuTier::avx2, both);
  EXPECT_EQ(dd::cpu_detected_tier() == dd::CpuTier::avx512, both && (w & dd::kCpuAvx512) != 0);
#if !DD_HAVE_AVX2_TIER
  EXPECT_EQ(dd::cpu_detected_tier(), dd::CpuTier::baseline);
#endif
}
