// Petri-net kernels against their documented sums and comparisons, bit for
// bit, at every vector tier: the sampler's hit count over every stretch
// length and its 64-bit totals, and the matrix-vector product in every
// summation order and layout over shapes around the blocks of eight.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "control/korvel.hpp"
#include "math/random.hpp"
#include "lane_paths.hpp"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(KorvelCountHits, EachElementComparesWithItsOwnDrawAtEveryTier) {
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-0.1, 1.1);
  // Draws whose uniform is 0, just below 1, and exactly 0.5 (where p = 0.5
  // fires neither way), then random ones.
  const std::uint64_t fixed[] = {0, 0x7ff, ~std::uint64_t{0}, std::uint64_t{1} << 63};
  const double probs[] = {0.0, 1.0, 0.5, std::numeric_limits<double>::quiet_NaN(), 0x1.fffffffffffffp-1};
  for (std::size_t m : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 512}) {
    std::vector<double> p(m);
    std::vector<std::uint64_t> draws(m);
    for (std::size_t k = 0; k < m; ++k) {
      p[k] = k % 3 == 0 ? probs[k / 3 % std::size(probs)] : u(g);
      draws[k] = k % 2 == 0 ? fixed[k / 2 % std::size(fixed)] : g();
    }
    for (bool paired : {false, true}) {
      std::vector<std::uint32_t> want(m);
      for (std::size_t k = 0; k < m; ++k) {
        const double uk = static_cast<double>(draws[k] >> 11) * 0x1.0p-53;
        want[k] = 7 + (p[k] > uk) + (paired && p[k] > 1.0 - uk);
      }
      for (const LanePath& tier : lane_paths()) {
        const UseLanePath use(tier);
        std::vector<std::uint32_t> hits(m + 1, 7);
        dd::korvel_count_hits(p.data(), draws.data(), m, paired, hits.data());
        EXPECT_EQ(std::vector<std::uint32_t>(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(m)), want)
            << tier.name() << " m=" << m << " paired=" << paired;
        EXPECT_EQ(hits[m], 7u) << "wrote past the stretch";
      }
    }
  }
}

TEST(KorvelCountHits, CountersWrapInEveryLaneAndEveryRemainder) {
  // Counters one below 2^32 - 1 wrap on the second hit: the counts are
  // narrowed to 32 bits before they are added. Lengths cover every remainder
  // of the widest pass (two vectors of eight) and more than one pass.
  const std::uint32_t start = 0xfffffffeu;
  for (std::size_t m = 0; m <= 34; ++m) {
    // p = 1 fires against u and, unless u = 0, against 1 - u; p = 0 never.
    std::vector<double> p(m);
    std::vector<std::uint64_t> draws(m);
    for (std::size_t k = 0; k < m; ++k) {
      p[k] = k % 4 == 3 ? 0.0 : 1.0;
      draws[k] = k % 5 == 0 ? 0 : 0x9e3779b97f4a7c15ull * (k + 1);
    }
    for (bool paired : {false, true}) {
      std::vector<std::uint32_t> want(m);
      for (std::size_t k = 0; k < m; ++k)
        want[k] = start + (p[k] == 1.0 ? 1 + (paired && draws[k] >> 11 != 0) : 0);
      for (const LanePath& tier : lane_paths()) {
        const UseLanePath use(tier);
        std::vector<std::uint32_t> hits(m + 1, start);
        dd::korvel_count_hits(p.data(), draws.data(), m, paired, hits.data());
        EXPECT_EQ(std::vector<std::uint32_t>(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(m)), want)
            << tier.name() << " m=" << m << " paired=" << paired;
        EXPECT_EQ(hits[m], start) << "wrote past the stretch";
      }
    }
  }
}

TEST(KorvelCountRounds, TotalsPass32BitsAcrossBlocksOfRounds) {
  // Totals started three below 2^32 pass it. The kernel's 32-bit counts are
  // folded into them after each block of rounds, and the stream runs on across
  // blocks, so every block length gives the counts of the scalar formula over
  // draw r * N + i of the keystream. Seventeen elements: vector lanes and a
  // remainder, and a round that ends inside a refill of draws.
  const std::uint64_t start = (std::uint64_t{1} << 32) - 3;
  const std::vector<double> p = {1.0, 0.0, 0.5, 0.25, 1.0, 0.75, 0.5, 0.125, 0.9,
                                 1.0, 0.3, 0.6, 0.05, 0.95, 0.5, 1.0, 0.2};
  const std::size_t n = p.size();
  const auto key = dd::expand_seed_u64(11);
  const std::uint64_t rounds = 40;  // 680 draws: more than one refill of 512
  std::vector<std::uint64_t> stream((rounds * n + 7) / 8 * 8);
  dd::chacha12_draws(key, 0, 0, stream.data(), stream.size() / 8);
  for (std::uint64_t paired_rounds : {std::uint64_t{0}, std::uint64_t{13}, rounds}) {
    std::vector<std::uint64_t> want(n, start);
    for (std::uint64_t r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(stream[r * n + i] >> 11) * 0x1.0p-53;
        want[i] += (p[i] > u) + (r < paired_rounds && p[i] > 1.0 - u);
      }
    }
    EXPECT_GT(want[0], std::uint64_t{0xffffffff});  // p = 1 fires at every draw
    for (const LanePath& tier : lane_paths()) {
      const UseLanePath use(tier);
      for (std::uint64_t fold : {std::uint64_t{1}, std::uint64_t{3}, rounds - 1, dd::kKorvelFoldRounds}) {
        std::vector<std::uint64_t> totals(n, start);
        dd::korvel_count_rounds(p, key, rounds, paired_rounds, totals.data(), fold);
        EXPECT_EQ(totals, want) << tier.name() << " paired rounds " << paired_rounds << ", blocks of " << fold;
      }
    }
  }
}

// The documented order: eight lane sums over complete blocks when the row and
// the vector are unit-stride in the caller's layout, else index order.
double documented_dot(const std::vector<double>& a, const std::vector<double>& b, bool lanes) {
  const std::size_t n = a.size();
  double sum = 0.0;
  std::size_t k = 0;
  if (lanes && n >= 8) {
    double p[8] = {};
    for (; k + 8 <= n; k += 8)
      for (std::size_t l = 0; l < 8; ++l) p[l] += a[k + l] * b[k + l];
    sum = 0.0 + (p[0] + p[4]);
    sum += p[1] + p[5];
    sum += p[2] + p[6];
    sum += p[3] + p[7];
  }
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

TEST(KorvelMatvec, FollowsTheDocumentedOrderInEveryLayoutAtEveryTier) {
  struct Layout {
    const char* name;
    bool column_major;   // where the elements sit in the view
    bool caller_rows;    // the caller's rows were unit-stride
    std::ptrdiff_t vstride;
  };
  const Layout layouts[] = {
      {"row-major", false, true, 1},           {"column-major", true, false, 1},
      {"row-major, strided vector", false, true, 2}, {"copy of a strided array", false, false, 1},
      {"column-major copy of a row-major array", true, true, 1},
  };
  std::mt19937_64 g(8);
  std::normal_distribution<double> d(0.0, 1.0);
  const std::size_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33};
  for (const Layout& lay : layouts) {
    for (std::size_t rows : sizes) {
      for (std::size_t cols : sizes) {
        // Magnitudes far apart, so that another order rounds differently.
        std::vector<double> mat(rows * cols), vec(cols * 2);
        for (double& x : mat) x = d(g) * std::exp2(static_cast<double>(g() % 60) - 30.0);
        for (double& x : vec) x = d(g);
        dd::KorvelMatrix m;
        m.data = mat.data();
        m.rows = rows;
        m.cols = cols;
        m.row_stride = lay.column_major ? 1 : static_cast<std::ptrdiff_t>(cols);
        m.col_stride = lay.column_major ? static_cast<std::ptrdiff_t>(rows) : 1;
        m.rows_unit = lay.caller_rows;
        m.cols_unit = !lay.caller_rows;
        const dd::KorvelVector v{vec.data(), cols, lay.vstride, lay.vstride == 1};
        std::vector<double> want(rows), vv(cols);
        for (std::size_t k = 0; k < cols; ++k) vv[k] = v[k];
        for (std::size_t i = 0; i < rows; ++i) {
          std::vector<double> row(cols);
          for (std::size_t k = 0; k < cols; ++k) row[k] = m(i, k);
          want[i] = documented_dot(row, vv, m.rows_unit && v.unit);
        }
        for (const LanePath& tier : lane_paths()) {
          const UseLanePath use(tier);
          const std::vector<double> got = dd::korvel_matvec(m, v);
          ASSERT_EQ(got.size(), rows);
          for (std::size_t i = 0; i < rows; ++i)
            EXPECT_TRUE(same_bits(got[i], want[i])) << lay.name << " " << tier.name() << " " << rows
                                                    << "x" << cols << " row " << i;
          if (lay.column_major || lay.vstride != 1) continue;
          const double* r0 = mat.data();
          EXPECT_TRUE(same_bits(dd::korvel_dot(r0, vec.data(), cols, true),
                                documented_dot({r0, r0 + cols}, vv, true)));
        }
      }
    }
  }
}

}  // namespace
