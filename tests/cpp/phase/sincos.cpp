// Batched sine/cosine: every tier agrees with the scalar form to the bit, and
// the results stay within 2 ulp of the long-double library values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "base/cpu.hpp"
#include "phase/sincos.hpp"
#include "lane_paths.hpp"

namespace {

// Comparing bit patterns rather than values makes -0.0 differ from +0.0 and lets NaNs be compared
// at all, which `==` cannot do.
std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Inputs that stress every branch: signed zeros, quadrant edges, huge values
// around the saturation of the quadrant index, subnormals, infinities, NaNs.
std::vector<double> hard_inputs() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0,   -0.0,  inf,  -inf, std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(), std::bit_cast<double>(0x7FF0000000000123ull),
                           std::bit_cast<double>(0xFFF8000000000456ull), 4.9e-324, -4.9e-324, 2.2250738585072014e-308,
                           1.7976931348623157e308, -1.7976931348623157e308};
  // There are 81 multiples of pi/2, from -40 to 40. Each adds five values: itself, its two one-ulp
  // neighbours, and the points pi/4 to either side. That gives 405 inputs in all.
  for (int k = -40; k <= 40; ++k) {
    const double q = k * 1.5707963267948966;
    v.insert(v.end(), {q, std::nextafter(q, inf), std::nextafter(q, -inf), q + 0.7853981633974483,
                       q - 0.7853981633974483});
  }
  // There are 31 exponents, two signs, five factors and four variants each, so 1240 inputs lie
  // from 2^40 up past 2^71.
  for (int e = 40; e <= 70; ++e) {
    for (double s : {1.0, -1.0}) {
      const double p = s * std::ldexp(1.0, e);
      // n = x * 2/pi crosses 2^51 .. 2^64 in here, where the vector path
      // computes the quadrant differently from a plain int64 conversion.
      for (double f : {1.0, 1.5707963267948966, 3.0, 4.712388980384690, 0.99999999999999989})
        v.insert(v.end(), {p * f, std::nextafter(p * f, inf), std::nextafter(p * f, -inf), p * f + s * 3.0});
    }
  }
  return v;
}

// The fixed seed makes a failure reproducible. The index modulo 3 splits the inputs evenly into
// the three kinds below.
std::vector<double> random_inputs(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> v(n);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-30, 70);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0: v[i] = u(g) * 50.0; break;                              // the working range
      case 1: v[i] = std::ldexp(u(g), e(g)); break;                   // every magnitude
      // Raw 64-bit patterns also produce NaNs, infinities and subnormals at random.
      default: v[i] = std::bit_cast<double>(g()); break;              // any bit pattern
    }
  }
  return v;
}

// The scalar results are computed once as the reference. Each lane path must then match them bit
// for bit. `ASSERT_EQ` returns from this function at the first mismatch, so one bad path reports
// only its first differing element.
void expect_paths_agree(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<double> c1(n), s1(n);
  dd::batch_sincos_scalar(x.data(), c1.data(), s1.data(), n);
  for (const LanePath& path : lane_paths()) {
    const UseLanePath use(path);
    std::vector<double> c2(n), s2(n);
    dd::batch_sincos(x, c2, s2);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits_of(c1[i]), bits_of(c2[i])) << path.name() << " cos x=" << x[i] << " bits " << std::hex << bits_of(x[i]);
      ASSERT_EQ(bits_of(s1[i]), bits_of(s2[i])) << path.name() << " sin x=" << x[i] << " bits " << std::hex << bits_of(x[i]);
    }
  }
}

}  // namespace

TEST(BatchSinCos, VectorPathGivesScalarBits) {
  expect_paths_agree(hard_inputs());
  // With 3,000,000 inputs, each of the three kinds gets 1,000,000 values.
  expect_paths_agree(random_inputs(3'000'000, 12345));
  // Every slice length of the vector loops and their tails, at every offset.
  const auto x = hard_inputs();
  // For each length, every offset keeps the slice inside the first 40 hard inputs. For example,
  // len 17 gets offsets 0..23. Across all lengths that makes 585 slices.
  for (std::size_t len = 0; len <= 17; ++len)
    for (std::size_t off = 0; off + len <= 40; ++off) expect_paths_agree(std::vector<double>(x.begin() + off, x.begin() + off + len));
}

// The public entry points at each tier, with and without running sums:
// outputs, sums and untouched elements all equal the scalar form's.
TEST(BatchSinCos, EveryTierGivesScalarBitsThroughEveryEntryPoint) {
  std::vector<double> x = hard_inputs();
  // `hard` marks the first random element, so the offsets below can be chosen to fall on specials,
  // straddle the boundary (hard - 4), or lie wholly in ordinary values.
  const std::size_t hard = x.size();
  std::mt19937_64 g(99);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  for (int i = 0; i < 2000; ++i) x.push_back(u(g));
  for (std::size_t len = 0; len <= 9; ++len) {
    // Specials, then ordinary phases, whose sums show any change of order.
    for (std::size_t off : {std::size_t{0}, std::size_t{5}, std::size_t{11}, hard - 4, hard + 3, hard + 1000}) {
      const std::span<const double> in(x.data() + off, len);
      // Each buffer has one extra element holding 7.0 that no call may overwrite. The check loop
      // below covers index `len` to catch a write past the end.
      std::vector<double> c_ref(len + 1, 7.0), s_ref(len + 1, 7.0);
      dd::batch_sincos_scalar(in.data(), c_ref.data(), s_ref.data(), len);
      // The running sums start at -0.0 so that an empty slice must hand back -0.0 bits. The 0.5
      // and -1.5 seeds show that `sum2`'s second pair adds onto existing values. The reference
      // adds element by element in order, so any reordering changes the bits.
      double sums_ref[4] = {-0.0, -0.0, 0.5, -1.5};
      for (std::size_t i = 0; i < len; ++i) {
        for (int k = 0; k < 2; ++k) sums_ref[2 * k] += c_ref[i], sums_ref[2 * k + 1] += s_ref[i];
      }
      for (const LanePath& t : lane_paths()) {
        const UseLanePath use(t);
        std::vector<double> c(len + 1, 7.0), s(len + 1, 7.0), c1(len), s1(len), c2(len), s2(len);
        // Only the first `len` elements are handed over, leaving the sentinel past them.
        dd::batch_sincos(in, std::span(c).first(len), std::span(s).first(len));
        double one[2] = {-0.0, -0.0}, two[4] = {-0.0, -0.0, 0.5, -1.5};
        dd::batch_sincos_sum(in.data(), c1.data(), s1.data(), len, one);
        dd::batch_sincos_sum2(in.data(), c2.data(), s2.data(), len, two);
        for (std::size_t i = 0; i <= len; ++i) {
          ASSERT_EQ(bits_of(c[i]), bits_of(c_ref[i])) << t.name() << " len " << len << " i " << i;
          ASSERT_EQ(bits_of(s[i]), bits_of(s_ref[i])) << t.name() << " len " << len << " i " << i;
        }
        for (std::size_t i = 0; i < len; ++i) {
          for (const auto* out : {&c1, &c2}) ASSERT_EQ(bits_of((*out)[i]), bits_of(c_ref[i]));
          for (const auto* out : {&s1, &s2}) ASSERT_EQ(bits_of((*out)[i]), bits_of(s_ref[i]));
        }
        // Which NaN a sum of NaNs carries is the compiler's choice of operand order.
        auto sum_bits = [](double v) { return std::isnan(v) ? bits_of(NAN) : bits_of(v); };
        for (int k = 0; k < 2; ++k) ASSERT_EQ(sum_bits(one[k]), sum_bits(sums_ref[k])) << t.name() << len;
        for (int k = 0; k < 4; ++k) ASSERT_EQ(sum_bits(two[k]), sum_bits(sums_ref[k])) << t.name() << len;
      }
    }
  }
}

TEST(BatchSinCos, WithinTwoUlpOfLibraryUpToFifty) {
  const std::size_t n = 2'000'000;
  std::vector<double> x(n), c(n), s(n);
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  for (auto& v : x) v = u(g);
  dd::batch_sincos(x, c, s);
  // The error is measured in units of the spacing just above |exact| rounded to double. For exact
  // = 0.5, the ulp is 2^-53.
  auto ulp_err = [](double got, long double exact) {
    const double e = static_cast<double>(exact);
    const double ulp = std::nextafter(std::fabs(e), INFINITY) - std::fabs(e);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
  };
  double worst_c = 0, worst_s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The `long double` library values serve as the exact reference.
    const long double ec = std::cos(static_cast<long double>(x[i]));
    const long double es = std::sin(static_cast<long double>(x[i]));
    // Values near a zero of cos or sin are skipped, because there a tiny absolute error is a huge
    // number of ulps.
    if (std::fabs(ec) > 0.001L) worst_c = std::max(worst_c, ulp_err(c[i], ec));
    if (std::fabs(es) > 0.001L) worst_s = std::max(worst_s, ulp_err(s[i], es));
  }
  EXPECT_LE(worst_c, 2.0);
  EXPECT_LE(worst_s, 2.0);
}

TEST(BatchSinCos, KnownValuesAndSpecials) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<double> x = {0.0, -0.0, 3.141592653589793, -3.141592653589793, 1.5707963267948966, nan, inf, -inf};
  std::vector<double> c(x.size()), s(x.size());
  dd::batch_sincos(x, c, s);
  // These are bit comparisons, so a -0.0 sine for either zero input would fail.
  for (int i : {0, 1}) {
    EXPECT_EQ(bits_of(c[i]), bits_of(1.0));
    EXPECT_EQ(bits_of(s[i]), bits_of(0.0)) << "sine of a signed zero is +0.0";
  }
  EXPECT_EQ(c[2], -1.0);
  // The double nearest pi is not pi itself, so the sine is this small positive value rather than
  // zero.
  EXPECT_EQ(s[2], 1.2246467991473532e-16);
  EXPECT_EQ(c[3], -1.0);
  EXPECT_EQ(s[3], -1.2246467991473532e-16);
  // Likewise, the cosine of the double nearest pi/2 is not exactly zero.
  EXPECT_EQ(c[4], 6.123233995736766e-17);
  EXPECT_EQ(s[4], 1.0);
  for (int i : {5, 6, 7}) {
    EXPECT_TRUE(std::isnan(c[i]));
    EXPECT_TRUE(std::isnan(s[i]));
  }
}

// With six inputs, four cos slots and five sin slots, only the four indices common to all three
// are written.
TEST(BatchSinCos, WritesOnlyTheCommonPrefix) {
  const std::vector<double> x = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  std::vector<double> c(4, 7.0), s(6, 7.0);
  dd::batch_sincos(x, c, std::span(s).first(5));
  EXPECT_NE(c[3], 7.0);
  EXPECT_NE(s[3], 7.0);
  EXPECT_EQ(s[4], 7.0);
  EXPECT_EQ(s[5], 7.0);
  std::vector<double> untouched(3, 7.0), none;
  // An empty input writes nothing, even when both outputs are the same buffer.
  dd::batch_sincos(none, untouched, untouched);
  EXPECT_EQ(untouched, std::vector<double>(3, 7.0));
}
