// ChaCha12 block function, seeding, and the per-thread generator.
#include "math/random.hpp"

#include <unistd.h>
#if defined(__linux__) || defined(__APPLE__)
#include <sys/random.h>
#endif

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/lanes.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"

namespace dd {

namespace {

// The helpers below are always inlined, so that each tier's copy of the
// multi-block functions compiles the rounds for its own instruction set.

// The words of a ChaCha state row for as many blocks as a lane type V has
// bytes / 4 (D2: four blocks, D4: eight, D8: sixteen), and their bytes.
template <std::size_t Bytes>
struct WordVector {
  typedef std::uint32_t type __attribute__((vector_size(Bytes)));
  typedef std::uint8_t bytes __attribute__((vector_size(Bytes)));
};
template <class V>
using WordsOf = typename WordVector<sizeof(V)>::type;
using U32x4 = WordsOf<D2>;

template <class W>
using BytesOf = typename WordVector<sizeof(W)>::bytes;

// Byte j of a word rotated left by k bytes is byte j - k (mod 4) of the word.
template <class B, std::size_t K, std::size_t... J>
constexpr B rotate_bytes_mask(std::index_sequence<J...>) {
  return B{static_cast<std::uint8_t>((J & ~std::size_t{3}) | ((J - K) & 3))...};
}

// W is one word (a single block) or a vector of words, lane b holding block
// b's word: the same rounds then run on several consecutive blocks at once.
// With ByteShuffle, the rotations by 8 and 16 are one byte shuffle instead of
// two shifts and an or: a gain only where the tier has a byte-shuffle
// instruction (AVX2 does, SSE2 does not). AVX-512 has a rotate instruction,
// which GCC makes of the shifts and the or at every width.
template <int R, bool ByteShuffle, class W>
DD_LANES_INLINE W rotl(W x) {
  if constexpr (ByteShuffle && R % 8 == 0) {
    using B = BytesOf<W>;
    constexpr B mask = rotate_bytes_mask<B, R / 8>(std::make_index_sequence<sizeof(W)>());
    return reinterpret_cast<W>(__builtin_shuffle(reinterpret_cast<B>(x), mask));
  } else {
    return (x << R) | (x >> (32 - R));
  }
}

template <bool ByteShuffle, class W>
DD_LANES_INLINE void quarter(W* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl<16, ByteShuffle>(s[d]);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl<12, ByteShuffle>(s[b]);
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl<8, ByteShuffle>(s[d]);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl<7, ByteShuffle>(s[b]);
}

// `rounds` (even) ChaCha rounds over s, then the input added word by word.
// Unrolled so that the state never leaves the registers.
template <bool ByteShuffle, class W>
DD_LANES_INLINE void chacha_rounds(const W* in, int rounds, W* out) {
  W s[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) s[i] = in[i];
  for (int r = 0; r < rounds; r += 2) {
    quarter<ByteShuffle>(s, 0, 4, 8, 12);
    quarter<ByteShuffle>(s, 1, 5, 9, 13);
    quarter<ByteShuffle>(s, 2, 6, 10, 14);
    quarter<ByteShuffle>(s, 3, 7, 11, 15);
    quarter<ByteShuffle>(s, 0, 5, 10, 15);
    quarter<ByteShuffle>(s, 1, 6, 11, 12);
    quarter<ByteShuffle>(s, 2, 7, 8, 13);
    quarter<ByteShuffle>(s, 3, 4, 9, 14);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) out[i] = s[i] + in[i];
}

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

template <class W>
inline constexpr int kBlocksOf = sizeof(W) / sizeof(std::uint32_t);

// Lane j of the shuffles that swap the h-wide blocks off the diagonal of two
// rows: the low row keeps its own lanes where (j & h) == 0 and takes the
// partner's lane j - h elsewhere; the high row the other way round.
template <class W, int H, bool High, std::size_t... J>
constexpr W swap_mask(std::index_sequence<J...>) {
  constexpr auto n = static_cast<std::uint32_t>(kBlocksOf<W>);
  return W{(High ? ((J & H) == 0 ? J + H : J + n) : ((J & H) == 0 ? J : J - H + n))...};
}

// Transposes every n x n group of rows (n = lanes of W): rows a and a + h
// trade their h-wide off-diagonal blocks, h = n/2, n/4, ..., 1.
template <class W, int H>
DD_LANES_INLINE void transpose_groups(W* m) {
  if constexpr (H >= 1) {
    constexpr W lo = swap_mask<W, H, false>(std::make_index_sequence<kBlocksOf<W>>());
    constexpr W hi = swap_mask<W, H, true>(std::make_index_sequence<kBlocksOf<W>>());
#pragma GCC unroll 16
    for (int a = 0; a < 16; ++a) {
      if (a & H) continue;
      const W x = m[a], y = m[a + H];
      m[a] = __builtin_shuffle(x, y, lo);
      m[a + H] = __builtin_shuffle(x, y, hi);
    }
    transpose_groups<W, H / 2>(m);
  }
}

// The input rows of blocks counter .. counter + n - 1 (n = lanes of W), lane b
// holding block b: constants, key and stream are the same for every batch,
// the counter rows are set per batch.
template <class W>
DD_LANES_INLINE void set_counter(W* in, std::uint64_t counter) {
  constexpr int n = kBlocksOf<W>;
  // Counter + b in 64 bits: the low word wraps, the high word takes the carry.
  W lane{};
  for (int b = 0; b < n; ++b) lane[b] = static_cast<std::uint32_t>(b);
  const W low0 = W{} + static_cast<std::uint32_t>(counter);
  in[12] = low0 + lane;
  in[13] = W{} + static_cast<std::uint32_t>(counter >> 32) - reinterpret_cast<W>(in[12] < low0);
}

template <class W>
DD_LANES_INLINE void input_rows(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                                W* in) {
  for (int i = 0; i < 4; ++i) in[i] = W{} + kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = W{} + key[i];
  set_counter(in, counter);
  in[14] = W{} + static_cast<std::uint32_t>(stream);
  in[15] = W{} + static_cast<std::uint32_t>(stream >> 32);
}

// The n blocks of `in` into the 64 n bytes at out, block after block. After
// the rounds, lane b of word i is word i of block b; each group of n words is
// transposed so that a vector holds n words of one block.
template <class W, bool ByteShuffle>
DD_LANES_INLINE void blocks_of(const W* in, int rounds, unsigned char* out) {
  constexpr int n = kBlocksOf<W>;
  W m[16];
  chacha_rounds<ByteShuffle>(in, rounds, m);
  transpose_groups<W, n / 2>(m);
#pragma GCC unroll 16
  for (int b = 0; b < n; ++b) {
#pragma GCC unroll 16
    for (int g = 0; g < 16 / n; ++g) std::memcpy(out + 64 * b + sizeof(W) * g, &m[n * g + b], sizeof(W));
  }
}

template <class W, bool ByteShuffle>
DD_LANES_INLINE void chacha_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                    std::uint64_t stream, int rounds, unsigned char* out) {
  W in[16];
  input_rows(key, counter, stream, in);
  blocks_of<W, ByteShuffle>(in, rounds, out);
}

// Blocks counter, counter + 1, ... into out, nblocks of them: n at a time,
// then four, then one by one.
template <class W, bool ByteShuffle>
DD_LANES_INLINE void keystream(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                                int rounds, unsigned char* out, std::size_t nblocks) {
  constexpr std::size_t n = kBlocksOf<W>;
  if (nblocks >= n) {
    W in[16];
    input_rows(key, counter, stream, in);
    for (; nblocks >= n; nblocks -= n, counter += n, out += 64 * n) {
      set_counter(in, counter);
      blocks_of<W, ByteShuffle>(in, rounds, out);
    }
  }
  if constexpr (n > 4) {
    keystream<U32x4, ByteShuffle>(key, counter, stream, rounds, out, nblocks);
  } else {
    for (; nblocks > 0; --nblocks, ++counter, out += 64) {
      std::uint32_t block[16];
      chacha_block(key, counter, stream, rounds, block);
      std::memcpy(out, block, sizeof block);
    }
  }
}

// The tiers: words four blocks at a time at baseline (SSE2 or NEON), eight
// at avx2, sixteen at avx512; at avx2 the rotations by whole bytes are byte
// shuffles, at avx512 every rotation is one instruction (a byte shuffle of
// 512 bits would need AVX-512 BW). A refill is four blocks at every tier;
// at avx512 its rounds gain from the rotations and the 32 registers.
struct Keystream {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier T>
  DD_LANES_INLINE static void run(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                  std::uint64_t stream, int rounds, unsigned char* out, std::size_t nblocks) {
    keystream<WordsOf<V>, (T == CpuTier::avx2)>(key, counter, stream, rounds, out, nblocks);
  }
};

struct Blocks4 {
  static constexpr CpuTier top = CpuTier::avx512;
  template <CpuTier>
  using Lanes = D2;
  template <class V, CpuTier T>
  DD_LANES_INLINE static void run(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                  std::uint64_t stream, int rounds, unsigned char* out) {
    chacha_blocks<WordsOf<V>, (T == CpuTier::avx2)>(key, counter, stream, rounds, out);
  }
};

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
  chacha_rounds<false>(in, rounds, out);
}

void chacha12_keystream(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                        std::uint32_t* out, std::size_t nblocks) {
  constexpr int rounds = ChaCha12Rng::kRounds;
  run_tiered<Keystream>(key, counter, stream, rounds, reinterpret_cast<unsigned char*>(out), nblocks);
}

// A draw is two words, low first, as a little-endian 64-bit integer: on a
// little-endian machine the same bytes.
static_assert(std::endian::native == std::endian::little, "draws are the keystream's bytes");

void chacha12_draws(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                    std::uint64_t* out, std::size_t nblocks) {
  constexpr int rounds = ChaCha12Rng::kRounds;
  run_tiered<Keystream>(key, counter, stream, rounds, reinterpret_cast<unsigned char*>(out), nblocks);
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

void fill_entropy_in_pieces(void* buf, std::size_t len) {
  constexpr std::size_t kPiece = 256;  // getentropy's limit per call
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const std::size_t n = len < kPiece ? len : kPiece;
    if (::getentropy(p, n) != 0) {
      if (errno == EINTR) continue;
      internal_failure(fmt("could not read operating-system entropy (os error {})", errno));
    }
    p += n;
    len -= n;
  }
}

void fill_os_entropy(void* buf, std::size_t len) {
#if defined(__linux__)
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
#else
  fill_entropy_in_pieces(buf, len);
#endif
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
  run_tiered<Blocks4>(key_, counter_, stream_, kRounds, reinterpret_cast<unsigned char*>(buf_.data()));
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
