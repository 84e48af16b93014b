// ChaCha12 block function, seeding, and the per-thread generator.
#include "math/random.hpp"

#include <cerrno>
#include <sys/random.h>

#include "core/numfmt.hpp"

namespace dd {

namespace {

inline std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter(std::uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

// 64 KiB of output between rekeys of a per-thread generator: 256 refills of
// 64 words.
constexpr std::uint32_t kThreadReseedRefills = 256;

}  // namespace

void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                  std::uint64_t stream, int rounds, std::uint32_t out[16]) {
  const std::uint32_t in[16] = {
      0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,  // "expand 32-byte k"
      key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
      static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
      static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)};
  std::uint32_t s[16];
  std::memcpy(s, in, sizeof s);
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
  for (std::size_t b = 0; b < kBufferWords / 16; ++b) {
    chacha_block(key_, counter_, stream_, kRounds, buf_.data() + 16 * b);
    ++counter_;
  }
  ++refills_since_seed_;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= kBufferWords) refill();
  return buf_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
  if (index_ + 1 < kBufferWords) {
    const std::uint64_t lo = buf_[index_], hi = buf_[index_ + 1];
    index_ += 2;
    return lo | hi << 32;
  }
  // The pair may straddle two buffers.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | hi << 32;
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
