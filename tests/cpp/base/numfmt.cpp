/*
 * Checks the number formatting helpers and the error texts built on them. fmt_num gives the
 * shortest text that reads back to the same double and never uses an exponent, and fmt_fixed and
 * fmt_exp round the exact binary value to a given count of digits. fmt substitutes its arguments
 * in order, and FusionError and InternalError carry fixed message formats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "base/error.hpp"
#include "base/numfmt.hpp"

using dd::fmt_exp;
using dd::fmt_fixed;
using dd::fmt_num;

TEST(NumFmt, ShortestWithoutExponent) {
  EXPECT_EQ(fmt_num(0.5), "0.5");
  EXPECT_EQ(fmt_num(150.0), "150");
  // Very small and very large values are written out in full, with no switch to an exponent.
  EXPECT_EQ(fmt_num(1e-7), "0.0000001");
  EXPECT_EQ(fmt_num(1e21), "1000000000000000000000");
  EXPECT_EQ(fmt_num(-0.0), "-0");
  EXPECT_EQ(fmt_num(0.0), "0");
  EXPECT_EQ(fmt_num(-1.0), "-1");
  // 0.1 + 0.2 is not the double nearest 0.3, so telling them apart takes 17 significant digits.
  EXPECT_EQ(fmt_num(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(fmt_num(std::nan("")), "NaN");
  EXPECT_EQ(fmt_num(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(fmt_num(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(fmt_num(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
}

TEST(NumFmt, ShortestRoundTripsOnRandomBits) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, 8);
    // NaN is skipped because it never compares equal to itself, even after an exact round trip.
    if (!std::isfinite(v)) continue;
    std::string s = fmt_num(v);
    ASSERT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(NumFmt, FixedAndExponentForms) {
  // Rounding goes by the stored binary value, and exact ties go to even. 0.125 gives 0.12 and
  // 0.375 gives 0.38, while 1.005 is stored just below itself and gives 1.00.
  EXPECT_EQ(fmt_fixed(0.125, 2), "0.12");
  EXPECT_EQ(fmt_fixed(0.375, 2), "0.38");
  EXPECT_EQ(fmt_fixed(1.005, 2), "1.00");
  EXPECT_EQ(fmt_fixed(-0.001, 2), "-0.00");
  EXPECT_EQ(fmt_fixed(0.005, 2), "0.01");
  EXPECT_EQ(fmt_fixed(-0.04, 1), "-0.0");
  EXPECT_EQ(fmt_fixed(1e21, 1), "1000000000000000000000.0");
  EXPECT_EQ(fmt_fixed(std::nan(""), 2), "NaN");
  // 987.5 is 9.875e2, an exact tie that rounds to the even 9.88; 986.5 becomes 9.865, which goes
  // to 9.86.
  EXPECT_EQ(fmt_exp(987.5, 2), "9.88e2");
  EXPECT_EQ(fmt_exp(986.5, 2), "9.86e2");
  EXPECT_EQ(fmt_exp(0.000123, 2), "1.23e-4");
  EXPECT_EQ(fmt_exp(2.5e-7, 2), "2.50e-7");
  EXPECT_EQ(fmt_exp(-0.001, 2), "-1.00e-3");
  EXPECT_EQ(fmt_exp(0.1, 3), "1.000e-1");
  EXPECT_EQ(fmt_exp(1.0, 3), "1.000e0");
  // Rounding 9.999 up carries into a new digit, so the exponent rises by one.
  EXPECT_EQ(fmt_exp(9.999, 2), "1.00e1");
  EXPECT_EQ(fmt_exp(0.0, 2), "0.00e0");
  EXPECT_EQ(fmt_exp(-0.0, 2), "-0.00e0");
  EXPECT_EQ(fmt_exp(3.14159e-7, 2), "3.14e-7");
  EXPECT_EQ(fmt_exp(-std::numeric_limits<double>::infinity(), 2), "-inf");
}

TEST(NumFmt, Substitution) {
  EXPECT_EQ(dd::fmt("a={}, b={}, c={}", 0.5, std::uint64_t{3}, std::string("x")), "a=0.5, b=3, c=x");
}

TEST(FusionErrorText, Messages) {
  EXPECT_EQ(dd::FusionError::solver_diverged(7, "NaN").message(), "Solver diverged at iteration 7: NaN");
  EXPECT_EQ(dd::FusionError::grid_index(3, 12).message(), "Grid index out of bounds: row=3, col=12");
  // io_errno adds the system's text for the error number and then the number itself.
  EXPECT_EQ(dd::FusionError::io_errno(2).message(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(dd::FusionError::config("x").message(), "Configuration error: x");
}

TEST(InternalFailure, ThrowsWithText) {
  EXPECT_THROW(dd::check_index(3, 3), dd::InternalError);
  try {
    // The text passed to check becomes what() unchanged.
    dd::check(false, "boom");
  } catch (const dd::InternalError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}
