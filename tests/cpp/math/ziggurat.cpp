// Ziggurat normal sampler: table construction, distribution, tail rate,
// reproducibility. References: the standard normal CDF via erfc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace {

// The standard normal CDF written with erfc, which keeps its accuracy in the lower tail, where 1 +
// erf would cancel.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(ZigguratTables, LayersHaveEqualAreaAndCloseAtTheTop) {
  const auto& t = dd::ziggurat_tables();
  // Every layer, including the base strip with its tail, must have this same area V.
  const double v = dd::ZigguratTables::kLayerArea;
  EXPECT_EQ(t.x[1], dd::ZigguratTables::kTailStart);
  // x[256] = 0 with f[256] = 1 means the top layer closes at the peak of the unnormalised density
  // exp(-x^2/2).
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_EQ(t.f[256], 1.0);
  // Base strip: rectangle R * f(R) plus the tail integral equals V.
  const double r = dd::ZigguratTables::kTailStart;
  // The integral of exp(-t^2/2) from r to infinity equals sqrt(pi/2) erfc(r / sqrt 2).
  const double tail = std::sqrt(M_PI / 2.0) * std::erfc(r / std::sqrt(2.0));
  EXPECT_NEAR(r * std::exp(-r * r / 2.0) + tail, v, 1e-9);
  // x[0] is set so that a rectangle of height f[1] has area V, which stands in for the base strip
  // and its tail.
  EXPECT_NEAR(t.x[0] * t.f[1], v, 1e-15);
  for (std::size_t i = 1; i < 256; ++i) {
    EXPECT_GT(t.x[i], t.x[i + 1]) << i;
    // Layer i spans heights f[i] to f[i+1] over width x[i]; each layer must have area V, and the
    // widths must fall strictly.
    EXPECT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]), v, 1e-9) << i;
  }
}

TEST(ZigguratNormal, MomentsOfManyDraws) {
  auto rng = dd::ChaCha12Rng::from_seed_u64(2024);
  const int n = 2'000'000;
  double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (int k = 0; k < n; ++k) {
    const double z = dd::standard_normal(rng);
    s1 += z;
    s2 += z * z;
    s3 += z * z * z;
    s4 += z * z * z * z;
  }
  // Standard errors: mean 1/sqrt(n), variance sqrt(2/n), skew sqrt(15/n), 4th moment sqrt(96/n).
  EXPECT_NEAR(s1 / n, 0.0, 5.0 / std::sqrt(n));
  EXPECT_NEAR(s2 / n, 1.0, 5.0 * std::sqrt(2.0 / n));
  EXPECT_NEAR(s3 / n, 0.0, 5.0 * std::sqrt(15.0 / n));
  // The fourth moment of a standard normal is 3.
  EXPECT_NEAR(s4 / n, 3.0, 5.0 * std::sqrt(96.0 / n));
}

TEST(ZigguratNormal, KolmogorovSmirnovAgainstNormalCdf) {
  auto rng = dd::ChaCha12Rng::from_seed_u64(99);
  const std::size_t n = 200'000;
  std::vector<double> z(n);
  for (auto& v : z) v = dd::standard_normal(rng);
  std::sort(z.begin(), z.end());  // finite draws only
  double d = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double c = normal_cdf(z[k]);
    // The KS statistic is the largest gap between the CDF and the empirical step function, checked
    // on both sides of each step, at k/n and at (k+1)/n.
    d = std::max(d, std::max(c - double(k) / n, double(k + 1) / n - c));
  }
  // 0.1 % critical value of the one-sample KS statistic.
  EXPECT_LT(d, 1.95 / std::sqrt(double(n)));
}

TEST(ZigguratNormal, TailBeyondRAtTheNormalRateAndBothSigns) {
  auto rng = dd::ChaCha12Rng::from_seed_u64(7);
  const double r = dd::ZigguratTables::kTailStart;
  const int n = 8'000'000;
  int above = 0, below = 0, far = 0;
  for (int k = 0; k < n; ++k) {
    const double z = dd::standard_normal(rng);
    if (z > r) ++above;
    if (z < -r) ++below;
    if (std::fabs(z) > 4.5) ++far;
  }
  // Each count is close to Poisson, so its standard deviation is the square root of its mean.
  const double p = std::erfc(r / std::sqrt(2.0)) / 2.0;  // one side
  const double mean = p * n, sd = std::sqrt(mean);
  EXPECT_NEAR(above, mean, 5 * sd);
  EXPECT_NEAR(below, mean, 5 * sd);
  const double pf = std::erfc(4.5 / std::sqrt(2.0)) * n;
  // The +1 keeps the bound from becoming too tight when the expected count beyond 4.5 is small.
  EXPECT_NEAR(far, pf, 5 * std::sqrt(pf) + 1);
}

TEST(ZigguratNormal, SameSeedSameDrawsDifferentSeedDifferentDraws) {
  auto a = dd::ChaCha12Rng::from_seed_u64(5), b = dd::ChaCha12Rng::from_seed_u64(5),
       c = dd::ChaCha12Rng::from_seed_u64(6);
  int differ = 0;
  for (int k = 0; k < 1000; ++k) {
    const double za = dd::standard_normal(a);
    EXPECT_EQ(za, dd::standard_normal(b));
    differ += za != dd::standard_normal(c);
  }
  // Independent streams should almost never give equal doubles; allowing up to ten matches in 1000
  // draws leaves slack.
  EXPECT_GT(differ, 990);
}

TEST(ZigguratNormal, FirstDrawUsesLowByteAsLayerAndHighBitsAsSign) {
  // The first 64-bit word decides the first draw when it lands inside a layer.
  auto words = dd::ChaCha12Rng::from_seed_u64(42);
  auto rng = dd::ChaCha12Rng::from_seed_u64(42);
  const std::uint64_t v = words.next_u64();
  const auto& t = dd::ziggurat_tables();
  // The low 8 bits pick layer i in [0, 255], so x[i + 1] stays within the 257-entry table.
  const std::size_t i = v & 0xff;
  const double u = dd::detail::symmetric_unit_from_high52(v);
  const double x = u * t.x[i];
  const double z = dd::standard_normal(rng);
  // The first word alone fixes the draw only when the point falls inside the next layer's width;
  // in other cases the comparison is skipped.
  if (std::fabs(x) < t.x[i + 1]) {
    EXPECT_EQ(z, x);
  }
  EXPECT_GE(u, -1.0);
  EXPECT_LT(u, 1.0);
  EXPECT_EQ(dd::detail::symmetric_unit_from_high52(0), -1.0);
  // The all-ones word gives 1 - 2^-51, so the symmetric uniform covers [-1, 1) in steps of 2^-51.
  EXPECT_EQ(dd::detail::symmetric_unit_from_high52(~0ull), 1.0 - 0x1.0p-51);
  EXPECT_GT(dd::detail::open_unit_from_high52(0), 0.0);
  EXPECT_LT(dd::detail::open_unit_from_high52(~0ull), 1.0);
}

// The uniforms equal the classic mantissa construction bit for bit, so the
// normal stream does not depend on how they are written.
double from_mantissa(std::uint64_t exponent_bits, std::uint64_t v, double offset) {
  // The top 52 bits of v become the mantissa under a fixed exponent, which gives evenly spaced
  // values within one binade before the offset is subtracted.
  const std::uint64_t bits = exponent_bits | (v >> 12);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x - offset;
}

TEST(ZigguratNormal, UniformsEqualTheMantissaConstruction) {
  auto rng = dd::ChaCha12Rng::from_seed_u64(11);
  // The edge words are zero, all ones, only the top bit, all but the top bit, the top bit plus the
  // 12 low bits that the shift discards, and bit 12, the lowest bit that is kept.
  std::vector<std::uint64_t> words{0, ~0ull, 1ull << 63, (1ull << 63) - 1, 0x8000000000000fffull, 4096};
  for (int k = 0; k < 100000; ++k) words.push_back(rng.next_u64());
  for (const std::uint64_t v : words) {
    const double s = dd::detail::symmetric_unit_from_high52(v);
    const double o = dd::detail::open_unit_from_high52(v);
    // The exponent of 2.0 gives [2, 4) in steps of 2^-51, and subtracting 3 maps this to [-1, 1).
    const double s_ref = from_mantissa(0x4000000000000000ull, v, 3.0);
    // The exponent of 1.0 gives [1, 2) in steps of 2^-52, and subtracting 1 - 2^-53 gives [2^-53,
    // 1 - 2^-53] exactly, open at both ends of (0, 1).
    const double o_ref = from_mantissa(0x3FF0000000000000ull, v, 1.0 - 0x1.0p-53);
    EXPECT_EQ(std::memcmp(&s, &s_ref, sizeof s), 0) << v;
    EXPECT_EQ(std::memcmp(&o, &o_ref, sizeof o), 0) << v;
  }
}

TEST(ZigguratNormal, ThreadGeneratorDraws) {
  double s = 0;
  for (int k = 0; k < 1000; ++k) s += dd::standard_normal(dd::thread_rng());
  EXPECT_TRUE(std::isfinite(s));
  // The mean of 1000 draws has a standard deviation of about 0.032, so 0.2 is over six standard
  // errors.
  EXPECT_LT(std::fabs(s / 1000), 0.2);
}

}  // namespace
