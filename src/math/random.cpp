// ChaCha12 block function, seeding, and the per-thread generator.
#include "math/random.hpp"

#include <cerrno>
#include <sys/random.h>

#include "base/numfmt.hpp"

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
