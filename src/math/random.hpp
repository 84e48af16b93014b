// Random-number generators: the ChaCha12 stream generator (seedable or keyed
// from operating-system entropy), the per-thread generator, uniform sampling.
//
// ChaCha variant: 64-bit block counter in state words 12 (low) and 13 (high),
// 64-bit stream number in words 14 and 15. Output words are consumed in block
// order, four blocks (64 words) buffered at a time; a 64-bit draw is the next
// two words, low word first, so draw k is keystream bytes 8k..8k+7 read as a
// little-endian integer.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/error.hpp"

namespace dd {

// One ChaCha block: `rounds` (even) rounds over the state built from the
// "expand 32-byte k" constants, `key`, `counter` and `stream`, then the input
// state added word by word.
void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                  std::uint64_t stream, int rounds, std::uint32_t out[16]);

// Blocks counter, counter + 1, ... of the ChaCha12 stream, `nblocks` of them,
// block after block (16 words each) into out.
void chacha12_keystream(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                        std::uint32_t* out, std::size_t nblocks);

// The same blocks as 64-bit draws, eight per block: draw k is keystream
// bytes 8k..8k+7 read as a little-endian integer.
void chacha12_draws(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                    std::uint64_t* out, std::size_t nblocks);

// Key words expanded from a 64-bit seed by the PCG32 output function.
std::array<std::uint32_t, 8> expand_seed_u64(std::uint64_t seed);

// Fills `len` bytes from the operating system's entropy source (getrandom on
// Linux, getentropy elsewhere); a failure of the source stops the call with an
// internal failure.
void fill_os_entropy(void* buf, std::size_t len);

// The same from getentropy, 256 bytes (its limit) per call: the source where
// getrandom is missing.
void fill_entropy_in_pieces(void* buf, std::size_t len);

class ChaCha12Rng {
 public:
  static constexpr int kRounds = 12;
  static constexpr std::size_t kBufferWords = 64;

  // Keyed directly; block counter starts at 0.
  explicit ChaCha12Rng(const std::array<std::uint32_t, 8>& key, std::uint64_t stream = 0);

  // Reproducible stream from a 64-bit seed (stream 0).
  static ChaCha12Rng from_seed_u64(std::uint64_t seed);
  // Keyed from 32 bytes of operating-system entropy (little-endian key words).
  static ChaCha12Rng from_os_entropy();

  // Inline: the samplers draw in tight loops; refills stay out of line.
  std::uint32_t next_u32() {
    if (index_ >= kBufferWords) refill();
    return buf_[index_++];
  }
  std::uint64_t next_u64() {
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

 private:
  friend ChaCha12Rng& thread_rng();
  void refill();

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;  // counter of the next block to generate
  std::uint64_t stream_ = 0;
  std::array<std::uint32_t, kBufferWords> buf_{};
  std::size_t index_ = kBufferWords;  // next unread word; kBufferWords = empty
  // Per-thread generators take a fresh key from the operating system after
  // this many buffer refills (0 = never).
  std::uint32_t reseed_every_ = 0;
  std::uint32_t refills_since_seed_ = 0;
};

// The calling thread's generator, keyed from operating-system entropy on first
// use and rekeyed after every 64 KiB of output. Never shared between threads.
ChaCha12Rng& thread_rng();

// Uniform double in [0, 1) with 52 random bits: the double whose exponent is
// that of 1.0 and whose mantissa is v >> 12, minus 1.0.
inline double unit_from_high52(std::uint64_t v) {
  const std::uint64_t bits = 0x3FF0000000000000ull | (v >> 12);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x - 1.0;
}

// Uniform double in [0, 1) with 53 random bits: (v >> 11) * 2^-53.
inline double unit_from_high53(std::uint64_t v) {
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

// Uniform draw from [low, high): value = u * (high - low) + low with u from
// unit_from_high52, drawn again while value >= high (rounding can reach high).
// low < high, both finite.
template <class Rng>
double uniform_in(Rng& rng, double low, double high) {
  check(low < high && std::isfinite(high - low), "uniform_in: empty or unbounded range");
  const double span = high - low;
  for (;;) {
    const double value = unit_from_high52(rng.next_u64()) * span + low;
    if (value < high) return value;
  }
}

}  // namespace dd
