// The FNO channel mix (skip path) against its sums written out, bit for bit,
// at every vector tier: channel counts around the blocks of output channels
// and point counts around the vector widths and the cache stretches, with a
// NaN and an infinity that must stay in their own points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "control/fno.hpp"
#include "lane_paths.hpp"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FnoSkipPath, EqualsTheSumsInChannelOrderAtEveryTier) {
  std::mt19937_64 g(6);
  std::normal_distribution<double> d(0.0, 1.0);
  for (std::size_t width : {0, 1, 3, 4, 5, 8, 9, 13}) {
    for (std::size_t points : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 511, 513, 1030}) {
      std::vector<double> h(width * points), w(width * width), b(width);
      for (double& v : h) v = d(g);
      for (double& v : w) v = d(g);
      for (double& v : b) v = d(g);
      if (h.size() > 6) {
        h[h.size() / 2] = std::numeric_limits<double>::quiet_NaN();
        h[h.size() / 3] = std::numeric_limits<double>::infinity();
      }
      std::vector<double> want(width * points);
      for (std::size_t i = 0; i < width; ++i)
        for (std::size_t p = 0; p < points; ++p) {
          double s = b[i];
          for (std::size_t j = 0; j < width; ++j) s += h[j * points + p] * w[j * width + i];
          want[i * points + p] = s;
        }
      for (const LanePath& tier : lane_paths()) {
        const UseLanePath use(tier);
        std::vector<double> k(width * points, -1.0);
        dd::fno_skip_path(h.data(), w.data(), b.data(), points, width, k.data());
        std::size_t bad = 0;
        for (std::size_t e = 0; e < k.size(); ++e) bad += !same_bits(k[e], want[e]);
        EXPECT_EQ(bad, 0u) << tier.name() << " width " << width << " points " << points;
      }
    }
  }
}

}  // namespace
