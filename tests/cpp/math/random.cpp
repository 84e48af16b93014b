// ChaCha12 generator: block function, seed expansion, word order, sampling.
// Expected words come from an independent pure-Python ChaCha implementation;
// the 20-round block is the published RFC 8439 (section 2.3.2) example, the
// all-zero 12-round block the published ChaCha12 test vector.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/cpu.hpp"
#include "math/random.hpp"
#include "lane_paths.hpp"

namespace {

using Key = std::array<std::uint32_t, 8>;

Key sequential_key() {  // key bytes 00 01 02 ... 1f
  Key k{};
  for (std::uint32_t i = 0; i < 8; ++i) {
    k[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
  }
  return k;
}

void expect_block(const std::uint32_t got[16], const std::array<std::uint32_t, 16>& want) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;
}

TEST(ChaChaBlock, TwentyRoundsMatchesRfc8439Example) {
  // RFC counter word 1 and nonce 00:00:00:09 00:00:00:4a 00:00:00:00 map to a
  // 64-bit counter of words (1, 0x09000000) and a stream of words (0x4a000000, 0).
  std::uint32_t out[16];
  dd::chacha_block(sequential_key(), 0x0900000000000001ull, 0x4a000000ull, 20, out);
  expect_block(out, {0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u, 0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u,
                     0x4e6cd4c3u, 0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u, 0xd19c12b5u, 0xb94e16deu,
                     0xe883d0cbu, 0x4e3c50a2u});
}

TEST(ChaChaBlock, TwelveRoundsZeroKeyMatchesKnownKeystream) {
  std::uint32_t out[16];
  dd::chacha_block(Key{}, 0, 0, 12, out);
  // keystream bytes 9b f4 9a 6a 07 55 f9 53 ...
  expect_block(out, {0x6a9af49bu, 0x53f95507u, 0x12ce1f81u, 0xd583265fu, 0xbbc32904u, 0x1474e049u, 0xa589007eu,
                     0x5f15ae2eu, 0x79f86405u, 0xc0e37ad2u, 0x3428e82cu, 0x798cfaacu, 0x2c9f623au, 0x1969dea0u,
                     0x2fe80b61u, 0xbe261341u});
}

TEST(ChaChaBlock, TwelveRoundsUsesBothCounterAndStreamHalves) {
  std::uint32_t out[16];
  dd::chacha_block(sequential_key(), (1ull << 32) + 5, 0x0123456789abcdefull, 12, out);
  expect_block(out, {0x251c170eu, 0x7b932df4u, 0x18f840f9u, 0x9183ad41u, 0x39401399u, 0xc5cf6bb4u, 0xad192c35u,
                     0xaf139b78u, 0x14992c6eu, 0x0fb3ffc0u, 0xc5ed4cf8u, 0x6c010c45u, 0x887c6298u, 0xb293d9e3u,
                     0xea8a1f5bu, 0x0a6ecd5eu});
}

TEST(ChaChaKeystream, BlockAfterBlockAcrossTheLowCounterWord) {
  // 37 blocks (sixteen at a time, then four, then single ones) from a counter
  // whose low word wraps inside the first sixteen.
  const std::uint64_t first = (1ull << 32) - 5;
  const std::uint64_t stream = 0x0123456789abcdefull;
  std::uint32_t got[37 * 16];
  dd::chacha12_keystream(sequential_key(), first, stream, got, 37);
  for (std::uint64_t b = 0; b < 37; ++b) {
    std::uint32_t want[16];
    dd::chacha_block(sequential_key(), first + b, stream, 12, want);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(got[16 * b + i], want[i]) << "block " << b << " word " << i;
  }
}

TEST(ChaChaKeystream, EveryTierGivesTheBlocksOneByOne) {
  // Every count of blocks up to past two of the widest batches (so every
  // tail), from counters whose low word or whole 64 bits wrap inside it.
  const std::uint64_t firsts[] = {0, (1ull << 32) - 3, ~0ull - 9};
  const std::uint64_t stream = 0x0123456789abcdefull;
  for (std::uint64_t first : firsts) {
    std::vector<std::uint32_t> want(16 * 20);
    for (std::uint64_t b = 0; b < 20; ++b) dd::chacha_block(sequential_key(), first + b, stream, 12, &want[16 * b]);
    for (const LanePath& t : lane_paths()) {
      const UseLanePath use(t);
      for (std::size_t n = 0; n <= 20; ++n) {
        std::vector<std::uint32_t> got(16 * n + 1, 0xdeadbeefu);
        dd::chacha12_keystream(sequential_key(), first, stream, got.data(), n);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), 16 * n * sizeof(std::uint32_t)), 0)
            << t.name() << " counter " << first << " blocks " << n;
        EXPECT_EQ(got[16 * n], 0xdeadbeefu) << "wrote past " << n << " blocks";
      }
    }
  }
}

TEST(ChaChaKeystream, DrawsAreTheBlocksBytesAtEveryTier) {
  // Past two batches of sixteen blocks (every tail of the widest pass), from
  // counters whose low word or whole 64 bits wrap inside a batch: draw k is
  // keystream bytes 8k..8k+7, low word first.
  constexpr std::size_t most = 37;
  const std::uint64_t stream = 0x0123456789abcdefull;
  const std::uint64_t firsts[] = {0, (1ull << 32) - 21, ~0ull - 25};
  for (std::uint64_t first : firsts) {
    std::vector<std::uint32_t> words(16 * most);
    for (std::uint64_t b = 0; b < most; ++b) dd::chacha_block(sequential_key(), first + b, stream, 12, &words[16 * b]);
    for (const LanePath& t : lane_paths()) {
      const UseLanePath use(t);
      for (std::size_t n = 0; n <= most; ++n) {
        std::vector<std::uint64_t> got(8 * n + 1, 0xdeadbeefu);
        dd::chacha12_draws(sequential_key(), first, stream, got.data(), n);
        for (std::size_t k = 0; k < 8 * n; ++k)
          ASSERT_EQ(got[k], words[2 * k] | std::uint64_t{words[2 * k + 1]} << 32)
              << t.name() << " counter " << first << " blocks " << n << " draw " << k;
        EXPECT_EQ(got[8 * n], 0xdeadbeefu) << "wrote past " << n << " blocks";
      }
    }
  }
}

TEST(ChaCha12Rng, EveryTierDrawsTheSameStream) {
  // 200 draws span several four-block refills.
  std::vector<std::vector<std::uint64_t>> draws;
  for (const LanePath& t : lane_paths()) {
    const UseLanePath use(t);
    auto rng = dd::ChaCha12Rng::from_seed_u64(42);
    draws.emplace_back();
    for (int i = 0; i < 200; ++i) draws.back().push_back(rng.next_u64());
  }
  for (const auto& d : draws) EXPECT_EQ(d, draws[0]);
  // The stream itself: keystream words 2k and 2k + 1 make draw k.
  std::uint32_t words[16 * 28];
  dd::chacha12_keystream(dd::expand_seed_u64(42), 0, 0, words, 28);
  for (std::size_t k = 0; k < 200; ++k) ASSERT_EQ(draws[0][k], words[2 * k] | std::uint64_t{words[2 * k + 1]} << 32) << k;
}

TEST(SeedExpansion, Pcg32OutputFunction) {
  EXPECT_EQ(dd::expand_seed_u64(0), (Key{0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u, 0xe3a3d0d0u,
                                         0x67e71733u, 0x72ea9bf2u, 0xfe7d8ad7u}));
  EXPECT_EQ(dd::expand_seed_u64(42), (Key{0x7ba18fa4u, 0x0a3d3258u, 0xcca1b8eau, 0xb8140169u, 0x75c88c2bu,
                                          0x54f7b418u, 0xa16e448du, 0xf220dfe4u}));
}

TEST(ChaCha12Rng, SeededStreamWordOrderAcrossBufferBoundaries) {
  // One 32-bit draw shifts every later 64-bit draw by one word, so draw 31
  // straddles the first 64-word buffer and the second.
  auto rng = dd::ChaCha12Rng::from_seed_u64(42);
  EXPECT_EQ(rng.next_u32(), 0x222724a2u);
  std::uint64_t d[64];
  for (auto& x : d) x = rng.next_u64();
  EXPECT_EQ(d[31], 0xee66b7a9e373bd00ull);
  EXPECT_EQ(d[32], 0x6c100e0fec0619b0ull);
  EXPECT_EQ(d[63], 0xa09340af88c5bacbull);
}

TEST(ChaCha12Rng, SameSeedSameStreamDifferentSeedDifferentStream) {
  auto a = dd::ChaCha12Rng::from_seed_u64(7), b = dd::ChaCha12Rng::from_seed_u64(7),
       c = dd::ChaCha12Rng::from_seed_u64(8);
  bool all_equal_c = true;
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    all_equal_c = all_equal_c && x == c.next_u64();
  }
  EXPECT_FALSE(all_equal_c);
}

TEST(ThreadRng, DistinctPerThreadAndSurvivesRekeying) {
  std::uint64_t here[4], there[4];
  for (auto& x : here) x = dd::thread_rng().next_u64();
  std::thread t([&] {
    for (auto& x : there) x = dd::thread_rng().next_u64();
  });
  t.join();
  EXPECT_FALSE(here[0] == there[0] && here[1] == there[1] && here[2] == there[2] && here[3] == there[3]);
  // Past several 64 KiB rekeying points the stream keeps going and stays
  // balanced in its top bit.
  std::uint64_t top = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) top += dd::thread_rng().next_u64() >> 63;
  EXPECT_NEAR(static_cast<double>(top) / n, 0.5, 0.01);
}

TEST(UnitInterval, BitConstructions) {
  EXPECT_EQ(dd::unit_from_high52(0), 0.0);
  EXPECT_EQ(dd::unit_from_high52(~0ull), 1.0 - 0x1.0p-52);
  EXPECT_EQ(dd::unit_from_high52(1ull << 63), 0.5);
  EXPECT_EQ(dd::unit_from_high53(0), 0.0);
  EXPECT_EQ(dd::unit_from_high53(~0ull), 1.0 - 0x1.0p-53);
  EXPECT_EQ(dd::unit_from_high53(1ull << 63), 0.5);
}

// Feeds fixed 64-bit words in turn.
struct ScriptedRng {
  const std::uint64_t* words;
  int next = 0;
  std::uint64_t next_u64() { return words[next++]; }
};

TEST(UniformIn, AffineMapAndRejectionOfTheUpperBound) {
  // u = 0.5 -> 0.5 * 7 + 2 = 5.5.
  const std::uint64_t half[] = {1ull << 63};
  ScriptedRng r1{half};
  EXPECT_EQ(dd::uniform_in(r1, 2.0, 9.0), 5.5);
  // The largest u maps to 1 - 2^-52 + ... which rounds to high for this range,
  // so it is drawn again.
  const double low = 1.0, high = 1.0 + 0x1.0p-52;  // span 2^-52
  const std::uint64_t words[] = {~0ull, 0};
  ScriptedRng r2{words};
  EXPECT_EQ(dd::uniform_in(r2, low, high), low);
  EXPECT_EQ(r2.next, 2);
}

TEST(UniformIn, SeededSamplesStayInRangeWithFlatMean) {
  auto rng = dd::ChaCha12Rng::from_seed_u64(3);
  double sum = 0.0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double v = dd::uniform_in(rng, 5.0, 25.0);
    ASSERT_GE(v, 5.0);
    ASSERT_LT(v, 25.0);
    sum += v;
  }
  EXPECT_NEAR(sum / n, 15.0, 0.05);  // standard error 20/sqrt(12 n) ~ 0.013
}

TEST(OsEntropy, BothSourcesFillEveryByteAndNoMore) {
  // Lengths around getentropy's 256-byte pieces. Two fills of one length
  // agreeing on a whole piece of 32 bytes or more would mean it was not written.
  for (auto fill : {&dd::fill_os_entropy, &dd::fill_entropy_in_pieces}) {
    for (std::size_t len : {0u, 1u, 255u, 256u, 257u, 1000u}) {
      std::vector<unsigned char> a(len + 1, 0xa5), b(len + 1, 0xa5);
      fill(a.data(), len);
      fill(b.data(), len);
      EXPECT_EQ(a[len], 0xa5) << len;
      EXPECT_EQ(b[len], 0xa5) << len;
      for (std::size_t p = 0; p + 32 <= len; p += 256) {
        const std::size_t piece = len - p < 256 ? len - p : 256;
        EXPECT_NE(std::memcmp(a.data() + p, b.data() + p, piece), 0) << len << " piece at " << p;
      }
    }
  }
}

}  // namespace
