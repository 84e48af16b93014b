// The batched pow and log against the C library, bit for bit, at every tier;
// the lane formulas at every lane type and in both product forms; and the
// rounding decision at and next to rounding boundaries. The 10^9-argument
// sweep with both C library variants is tools/powlog_sweep.cpp.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "lane_paths.hpp"
#include "math/powlog.hpp"
#include "math/powlog_kernels.hpp"

namespace {

using namespace dd;
using namespace dd::powlog;

constexpr double kExponents[] = {1.5, 2.0 / 3.0, 1.33, 1.64, 0.33};

std::uint64_t bits(double v) { return u64_of(v); }
double from(std::uint64_t b) { return from_u64<double>(b); }

// Special inputs, the edges of the evaluated ranges, and random doubles of
// every sign, exponent and mantissa (NaN and infinity included).
std::vector<double> arguments(std::size_t n_random, std::uint64_t seed) {
  std::vector<double> x = {0.0,         -0.0,         1.0,          -1.0,          2.0,          0.5,
                           4.0,         0x1p-1022,    0x1p-1023,    0x1p-1074,     DBL_MAX,      DBL_TRUE_MIN,
                           0x1p-600,    0x1p600,      0x1.0000000000001p-600,      0x1.fffffffffffffp599,
                           0x1p-601,    0x1.0000000000001p600,      1e-300,        1e300,        0x1.4p-472,
                           0x1p-431,    0x1p-472,     std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                           1.0 - 0x1p-53, 1.0 + 0x1p-52, 1.0 - 0x1p-10, 1.0 + 0x1p-9, 0x1.fffffffffffffp-1};
  // Around 1 (interval 0 of the log table and its neighbours).
  for (int e = 1; e <= 60; ++e) {
    x.push_back(1.0 + std::ldexp(1.0, -e));
    x.push_back(1.0 - std::ldexp(1.0, -e));
  }
  std::mt19937_64 g(seed);
  for (std::size_t i = 0; i < n_random; ++i) {
    const std::uint64_t b = g();
    // Three in four positive normal (the values the formulas take), the rest
    // any bit pattern.
    x.push_back(i % 4 == 3 ? from(b) : from(0x0010000000000000u + b % 0x7fe0000000000000u));
  }
  return x;
}

void expect_libm(const std::vector<double>& x, const std::vector<double>& got, double y, bool log, const char* tier) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = log ? std::log(x[i]) : std::pow(x[i], y);
    // NaN results compare as NaN: the C library's NaN sign is its own.
    if (std::isnan(want) && std::isnan(got[i])) continue;
    ASSERT_EQ(bits(got[i]), bits(want)) << tier << (log ? " log(" : " pow(") << std::hexfloat << x[i] << ", " << y
                                        << "): " << got[i] << " vs " << want;
  }
}

TEST(PowLogBatch, EqualsTheCLibraryAtEveryTier) {
  const std::vector<double> x = arguments(1 << 20, 1);
  for (const LanePath& path : lane_paths()) {
    const UseLanePath use(path);
    const std::string name = path.name();
    const char* tier = name.c_str();
    std::vector<double> out(x.size());
    log_batch(x.data(), out.data(), x.size());
    expect_libm(x, out, 0.0, true, tier);
    for (double y : kExponents) {
      pow_batch(x.data(), y, out.data(), x.size());
      expect_libm(x, out, y, false, tier);
    }
    // In place, at every length up to a few vectors and across a chunk.
    for (std::size_t n : {0, 1, 2, 3, 5, 7, 8, 9, 17, 511, 512, 513, 1100}) {
      std::vector<double> v(x.begin() + 40, x.begin() + 40 + static_cast<std::ptrdiff_t>(n));
      const std::vector<double> orig = v;
      pow_batch(v.data(), 1.64, v.data(), n);
      expect_libm(orig, v, 1.64, false, tier);
      v = orig;
      log_batch(v.data(), v.data(), n);
      expect_libm(orig, v, 0.0, true, tier);
    }
  }
}

TEST(PowLogBatch, OtherExponentsGoToTheCLibrary) {
  const std::vector<double> x = arguments(1000, 2);
  std::vector<double> out(x.size());
  for (double y : {2.0, 0.5, -1.5, 1.5000000000000002, 0.0}) {
    pow_batch(x.data(), y, out.data(), x.size());
    expect_libm(x, out, y, false, "any");
  }
}

// ------------------------------------------------------------ the formulas

struct Pair {
  double hi, lo;
  bool ok;
};

// One formula at lane type V (product form Fma) over x, lane by lane.
template <class V, bool Fma>
DD_LANES_INLINE std::vector<Pair> evaluate(int which, const std::vector<double>& x) {
  constexpr std::size_t L = lanes_of<V>;
  std::vector<Pair> r(x.size());
  for (std::size_t i = 0; i + L <= x.size(); i += L) {
    const V xv = load<V>(x.data() + i);
    V hi, lo, out;
    MaskOf<V> ok;
    if (which == 0) {
      log_dd<V, Fma>(xv, hi, lo);
      ok = log_lanes<V, Fma>(xv, out);
    } else if (which == 1) {
      pow15_dd<V, Fma>(xv, hi, lo);
      ok = pow15_lanes<V, Fma>(xv, out);
    } else {
      U64Of<V> scale;
      V abs_t;
      pow_dd<V, Fma>(xv, kExponents[which - 1], hi, lo, scale, abs_t);
      ok = pow_lanes<V, Fma>(xv, kExponents[which - 1], out);
    }
    for (std::size_t k = 0; k < L; ++k) r[i + k] = {lane(hi, k), lane(lo, k), lane_set<V>(ok, k)};
  }
  return r;
}

#if DD_HAVE_AVX2_TIER
DD_TARGET_AVX2_FMA std::vector<Pair> evaluate_avx2(int which, const std::vector<double>& x) {
  return evaluate<D4, true>(which, x);
}
DD_TARGET_AVX512 std::vector<Pair> evaluate_avx512(int which, const std::vector<double>& x) {
  return evaluate<D8, true>(which, x);
}
#endif

// Every lane type, and the FMA form where the processor has one, gives the
// same hi, lo and decision as the scalar form without FMA: the products are
// exact either way and every other operation is the same.
TEST(PowLogFormulas, SameBitsAtEveryLaneTypeAndProductForm) {
  std::vector<double> x = arguments(1 << 14, 3);
  x.resize(x.size() / 8 * 8);
  for (int which = 0; which <= 5; ++which) {
    const std::vector<Pair> want = evaluate<double, false>(which, x);
    std::vector<std::vector<Pair>> forms = {evaluate<D2, false>(which, x), evaluate<D4, false>(which, x),
                                            evaluate<D8, false>(which, x)};
#if DD_HAVE_AVX2_TIER
    if (cpu_detected_tier() >= CpuTier::avx2) forms.push_back(evaluate_avx2(which, x));
    if (cpu_detected_tier() >= CpuTier::avx512) forms.push_back(evaluate_avx512(which, x));
#endif
    for (const auto& got : forms) {
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!want[i].ok) continue;  // hi and lo of special inputs are not used
        ASSERT_EQ(bits(got[i].hi), bits(want[i].hi)) << which << " " << std::hexfloat << x[i];
        ASSERT_EQ(bits(got[i].lo), bits(want[i].lo)) << which << " " << std::hexfloat << x[i];
        ASSERT_EQ(got[i].ok, want[i].ok) << which << " " << std::hexfloat << x[i];
      }
    }
  }
}

// x = t^2 with t of 18 bits whose cube has 54 significant bits, the last
// set: x^1.5 = t^3 is exactly halfway between two doubles. Such values
// must be left to the C library, and the batch must still equal it.
TEST(PowLogFormulas, ExactMidpointsOfThreeHalvesAreLeftOpen) {
  std::vector<double> x;
  for (std::uint64_t t = (1u << 17) + 1; t < (1u << 18) && x.size() < 4000; t += 2) {
    const unsigned __int128 cube = static_cast<unsigned __int128>(t) * t * t;
    if (cube >> 53 != 0 && cube >> 54 == 0) {
      for (int e : {-300, -20, 0, 17, 290}) x.push_back(std::ldexp(static_cast<double>(t * t), 2 * e - 36));
    }
  }
  ASSERT_GT(x.size(), 1000u);
  for (double v : x) {
    double out;
    EXPECT_FALSE((pow15_lanes<double, false>(v, out))) << std::hexfloat << v;
  }
  std::vector<double> out(x.size());
  pow_batch(x.data(), 1.5, out.data(), x.size());
  expect_libm(x, out, 1.5, false, "midpoints");
}

// log(1 - i 2^-53) and log(1 + i 2^-52) for these i lie within 2^-40 ulp of
// a midpoint (the square term of the series is half an ulp, the cube term
// below 2^-40 ulp): left open, and the batch equals the C library.
TEST(PowLogFormulas, NearMidpointLogsAreLeftOpen) {
  std::vector<double> x;
  for (int i : {2, 12, 40, 56, 144, 176}) x.push_back(1.0 - i * 0x1p-53);
  for (int i : {6, 20, 28, 72, 88}) x.push_back(1.0 + i * 0x1p-52);
  for (double v : x) {
    double out;
    EXPECT_FALSE((log_lanes<double, false>(v, out))) << std::hexfloat << v;
  }
  std::vector<double> out(x.size());
  log_batch(x.data(), out.data(), x.size());
  expect_libm(x, out, 0.0, true, "near midpoints");
}

// Pairs hi + lo placed at a midpoint, within 2^-40 ulp of one, and just
// inside and outside the margin: only the last kind may be answered.
TEST(PowLogDecision, RejectsEverythingNearAMidpoint) {
  std::mt19937_64 g(4);
  for (int i = 0; i < 200000; ++i) {
    double hi = from(0x0010000000000000u + g() % 0x7fe0000000000000u);
    if ((bits(hi) & 0x000fffffffffffffu) == 0) continue;
    if (std::fabs(hi) < 0x1p-960) continue;
    const double ulp = std::nextafter(hi, INFINITY) - hi;  // hi not a power of two: either side
    const double sign = g() & 1 ? 1.0 : -1.0;
    const double margin = i % 2 ? kLogMargin : kPowMargin;
    const double near_mid = sign * ulp * (0.5 - std::ldexp(static_cast<double>(g() % 1024), -50));
    EXPECT_FALSE(clear_of_midpoints<double>(hi, near_mid, 0.5 - margin)) << std::hexfloat << hi;
    EXPECT_FALSE(clear_of_midpoints<double>(hi, sign * ulp * 0.5, 0.5 - margin));
    EXPECT_FALSE(clear_of_midpoints<double>(hi, sign * ulp * (0.5 - margin), 0.5 - margin));
    EXPECT_TRUE(clear_of_midpoints<double>(hi, sign * ulp * (0.5 - margin) * (1 - 0x1p-40), 0.5 - margin));
    EXPECT_TRUE(clear_of_midpoints<double>(hi, 0.0, 0.5 - margin));
  }
  // Powers of two and zero are never answered.
  for (double hi : {1.0, 0.5, 0x1p-300, 0x1p300, -2.0, 0.0}) EXPECT_FALSE(clear_of_midpoints<double>(hi, 0.0, 0.4));
}

}  // namespace
