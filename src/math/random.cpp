// ChaCha12 block function, seeding, and the per-thread generator.
#include "math/random.hpp"

#include <cerrno>
#include <sys/random.h>

#include "base/numfmt.hpp"

// Vector words only pass through always-inlined functions, so their
// argument-passing ABI never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace dd {

namespace {

// Four 32-bit lanes: the same rounds run on four consecutive blocks at once,
// lane b holding block b's word.
typedef std::uint32_t U32x4 __attribute__((vector_size(16)));

// Always inlined, so that each processor-specific copy of the four-block
// function compiles the rounds for its own instruction set.
#define DD_CHACHA_INLINE inline __attribute__((always_inline))

// W is one word (a single block) or four lanes (four blocks).
template <class W>
DD_CHACHA_INLINE W rotl(W x, int r) { return (x << r) | (x >> (32 - r)); }

template <class W>
DD_CHACHA_INLINE void quarter(W* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

// `rounds` (even) ChaCha rounds over s, then the input added word by word.
template <class W>
DD_CHACHA_INLINE void chacha_rounds(const W* in, int rounds, W* out) {
  W s[16];
  for (int i = 0; i < 16; ++i) s[i] = in[i];
  for (int r = 0; r < rounds; r += 2) {
    quarter(s, 0, 4, 8, 12);
    quarter(s, 1, 5, 9, 13);
    quarter(s, 2, 6, 10, 14);
    quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15);
    quarter(s, 1, 6, 11, 12);
    quarter(s, 2, 7, 8, 13);
    quarter(s, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) out[i] = s[i] + in[i];
}

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

// Blocks counter .. counter + 3 into out[0..64), block after block. Where the
// processor has them, one-instruction rotates and 32 vector registers keep the
// whole state in registers; the words are the same on every path.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
void chacha_blocks4(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                    int rounds, std::uint32_t out[64]) {
  U32x4 in[16];
  for (int i = 0; i < 4; ++i) in[i] = U32x4{} + kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = U32x4{} + key[i];
  for (int b = 0; b < 4; ++b) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(b);
    in[12][b] = static_cast<std::uint32_t>(c);
    in[13][b] = static_cast<std::uint32_t>(c >> 32);
  }
  in[14] = U32x4{} + static_cast<std::uint32_t>(stream);
  in[15] = U32x4{} + static_cast<std::uint32_t>(stream >> 32);
  U32x4 res[16];
  chacha_rounds(in, rounds, res);
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 4; ++b) out[16 * b + i] = res[i][b];
}

typedef std::uint32_t U32x16 __attribute__((vector_size(64)));

// Blocks counter .. counter + 15 into out[0..256), block after block: lane b
// of each state word holds block b, and a transpose by swapping ever smaller
// off-diagonal blocks turns the 16 words of 16 blocks into 16 blocks of 16 words.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
void chacha_blocks16(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                     int rounds, std::uint32_t out[256]) {
  U32x16 in[16];
  for (int i = 0; i < 4; ++i) in[i] = U32x16{} + kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = U32x16{} + key[i];
  // Counter + b in 64 bits: the low word wraps, the high word takes the carry.
  const U32x16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const U32x16 low0 = U32x16{} + static_cast<std::uint32_t>(counter);
  in[12] = low0 + lane;
  in[13] = U32x16{} + static_cast<std::uint32_t>(counter >> 32) - reinterpret_cast<U32x16>(in[12] < low0);
  in[14] = U32x16{} + static_cast<std::uint32_t>(stream);
  in[15] = U32x16{} + static_cast<std::uint32_t>(stream >> 32);
  U32x16 m[16];
  chacha_rounds(in, rounds, m);
  // Half-size 8, 4, 2, 1: rows a and a + h trade the h-wide blocks off the diagonal.
  constexpr U32x16 lo8 = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
  constexpr U32x16 hi8 = {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31};
  constexpr U32x16 lo4 = {0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27};
  constexpr U32x16 hi4 = {4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31};
  constexpr U32x16 lo2 = {0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29};
  constexpr U32x16 hi2 = {2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31};
  constexpr U32x16 lo1 = {0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30};
  constexpr U32x16 hi1 = {1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31};
  auto stage = [&m](int h, const U32x16& lo, const U32x16& hi) __attribute__((always_inline)) {
#pragma GCC unroll 16
    for (int a = 0; a < 16; ++a) {
      if (a & h) continue;
      const U32x16 x = m[a], y = m[a + h];
      m[a] = __builtin_shuffle(x, y, lo);
      m[a + h] = __builtin_shuffle(x, y, hi);
    }
  };
  stage(8, lo8, hi8);
  stage(4, lo4, hi4);
  stage(2, lo2, hi2);
  stage(1, lo1, hi1);
  for (int b = 0; b < 16; ++b) std::memcpy(out + 16 * b, &m[b], sizeof m[b]);
}

// 64 KiB of output between rekeys of a per-thread generator: 256 refills of
// 64 words.
constexpr std::uint32_t kThreadReseedRefills = 256;

}  // namespace

void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                  std::uint64_t stream, int rounds, std::uint32_t out[16]) {
  const std::uint32_t in[16] = {
      kSigma[0], kSigma[1], kSigma[2], kSigma[3],
      key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
      static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
      static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)};
  chacha_rounds(in, rounds, out);
}

void chacha12_keystream(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                        std::uint32_t* out, std::size_t nblocks) {
  constexpr int rounds = ChaCha12Rng::kRounds;
  for (; nblocks >= 16; nblocks -= 16, counter += 16, out += 256) chacha_blocks16(key, counter, stream, rounds, out);
  for (; nblocks >= 4; nblocks -= 4, counter += 4, out += 64) chacha_blocks4(key, counter, stream, rounds, out);
  for (; nblocks > 0; --nblocks, ++counter, out += 16) chacha_block(key, counter, stream, rounds, out);
}

std::array<std::uint32_t, 8> expand_seed_u64(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t s = seed;
  for (auto& word : key) {
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto r = static_cast<unsigned>(s >> 59);
    word = (x >> r) | (x << ((32 - r) & 31));
  }
  return key;
}

void fill_os_entropy(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      internal_failure(fmt("could not read operating-system entropy (os error {})", errno));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint32_t, 8>& key, std::uint64_t stream)
    : key_(key), stream_(stream) {}

ChaCha12Rng ChaCha12Rng::from_seed_u64(std::uint64_t seed) { return ChaCha12Rng(expand_seed_u64(seed)); }

ChaCha12Rng ChaCha12Rng::from_os_entropy() {
  unsigned char bytes[32];
  fill_os_entropy(bytes, sizeof bytes);
  std::array<std::uint32_t, 8> key{};
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
             static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return ChaCha12Rng(key);
}

void ChaCha12Rng::refill() {
  if (reseed_every_ != 0 && refills_since_seed_ >= reseed_every_) {
    const ChaCha12Rng fresh = from_os_entropy();
    key_ = fresh.key_;
    counter_ = 0;
    stream_ = 0;
    refills_since_seed_ = 0;
  }
  static_assert(kBufferWords == 64, "a refill is four blocks");
  chacha_blocks4(key_, counter_, stream_, kRounds, buf_.data());
  counter_ += 4;
  ++refills_since_seed_;
  index_ = 0;
}

ChaCha12Rng& thread_rng() {
  thread_local ChaCha12Rng rng = [] {
    ChaCha12Rng r = ChaCha12Rng::from_os_entropy();
    r.reseed_every_ = kThreadReseedRefills;
    return r;
  }();
  return rng;
}

}  // namespace dd
