// Batched pow, exp and log against the C library, bit for bit:
// arguments spread over many binades, both signs, values next to 1 and the
// special values, in arrays whose lengths leave partial vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "math/vecmath.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Builds 1000001 arguments of the form 2^e, with e uniform in [lo_exp, hi_exp). Entries with i % 5
// == 1 are replaced by values spread around 1, whose spread depends on a second exponent draw, and
// odd indices are negated when negatives is set. Then it appends signed zeros, ±1, 2, 0.5, both
// infinities, NaN, the smallest subnormal, the smallest normal, the largest finite value and
// -1e300. This gives 1000015 values, an odd count that ends in a partial vector.
std::vector<double> arguments(double lo_exp, double hi_exp, bool negatives, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0), expo(lo_exp, hi_exp);
  std::vector<double> x;
  for (int i = 0; i < 1000001; ++i) {
    double v = std::exp2(expo(rng));
    if (i % 5 == 1) v = 1.0 + (unit(rng) - 0.5) * std::exp2(-expo(rng) / 20.0 - 1.0);  // next to 1
    if (negatives && i % 2) v = -v;
    x.push_back(v);
  }
  for (double s : {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, kInf, -kInf, kNan, 5e-324, -5e-324, 2.2250738585072014e-308,
                   1.7976931348623157e308, -1e300})
    x.push_back(s);
  return x;
}

// NaNs match whatever their sign or payload; every other value, including -0.0 against +0.0, must
// match in every bit.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// One function under test: the batch routine, its scalar C library counterpart, and the exponent
// range and sign setting passed to arguments.
struct Case {
  std::string name;
  std::function<void(const double*, double*, std::size_t)> batch;
  std::function<double(double)> libm;
  double lo_exp, hi_exp;
  bool negatives;
};

class BatchMatchesLibm : public ::testing::TestWithParam<int> {};

// A function-local static, so every parameterised test indexes the same six cases; the Range(0, 6)
// instantiation must match this size.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"pow 1.5", [](const double* x, double* o, std::size_t n) { dd::pow_batch(x, 1.5, o, n); },
       [](double v) { return std::pow(v, 1.5); }, -700, 700, true},
      {"pow 2/3", [](const double* x, double* o, std::size_t n) { dd::pow_batch(x, 2.0 / 3.0, o, n); },
       [](double v) { return std::pow(v, 2.0 / 3.0); }, -200, 200, true},
      {"pow 1.64", [](const double* x, double* o, std::size_t n) { dd::pow_batch(x, 1.64, o, n); },
       [](double v) { return std::pow(v, 1.64); }, -100, 100, false},
      {"pow -0.33", [](const double* x, double* o, std::size_t n) { dd::pow_batch(x, -0.33, o, n); },
       [](double v) { return std::pow(v, -0.33); }, -300, 300, false},
      {"exp", [](const double* x, double* o, std::size_t n) { dd::exp_batch(x, o, n); },
       [](double v) { return std::exp(v); }, -40, 10, true},
      {"log", [](const double* x, double* o, std::size_t n) { dd::log_batch(x, o, n); },
       [](double v) { return std::log(v); }, -1070, 1020, true},
  };
  return all;
}

TEST_P(BatchMatchesLibm, EveryArgumentBitForBit) {
  const Case& c = cases()[static_cast<std::size_t>(GetParam())];
  // Seed 7 + index gives each case its own argument stream.
  const std::vector<double> x = arguments(c.lo_exp, c.hi_exp, c.negatives, 7 + GetParam());
  std::vector<double> out(x.size());
  c.batch(x.data(), out.data(), x.size());
  int bad = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (same_bits(out[i], c.libm(x[i]))) continue;
    // Only the first five mismatches are printed, which keeps the output bounded, while bad still
    // counts every one of them.
    if (++bad <= 5) ADD_FAILURE() << c.name << " of " << x[i] << ": " << out[i] << " vs " << c.libm(x[i]);
  }
  EXPECT_EQ(bad, 0) << c.name;
}

TEST_P(BatchMatchesLibm, InPlaceAndPartialVectors) {
  const Case& c = cases()[static_cast<std::size_t>(GetParam())];
  const std::vector<double> x = arguments(c.lo_exp, c.hi_exp, c.negatives, 99);
  // Sizes 0 and 1 and the odd sizes 7, 9 and 17 leave remainders for vector widths of 2, 4 and 8.
  for (std::size_t n : {0, 1, 7, 9, 17}) {
    // Copies n + 1 values; the extra value is a guard that a batch call over n elements must leave
    // untouched.
    std::vector<double> buf(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n) + 1);
    const double guard = buf[n];
    // Passing the same pointer as input and output checks that the routine works in place.
    c.batch(buf.data(), buf.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same_bits(buf[i], c.libm(x[i]))) << c.name << " n=" << n;
    EXPECT_TRUE(same_bits(buf[n], guard)) << c.name << ": wrote past the end";
  }
}

INSTANTIATE_TEST_SUITE_P(Functions, BatchMatchesLibm, ::testing::Range(0, 6));

}  // namespace
