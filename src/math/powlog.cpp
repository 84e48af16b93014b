// Batched pow and log: the lane formulas of math/powlog_kernels.hpp at the
// tier in force, the C library for every value they leave open.
#include "math/powlog.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/cpu.hpp"
#include "base/tiers.hpp"
#include "math/powlog_kernels.hpp"

namespace dd {

namespace {

using namespace powlog;

// Values are taken this many at a time; the indices left open are collected
// and handed to the C library after the tier function has returned.
constexpr std::size_t kChunk = 512;

enum class Which { log, pow15, pow };

template <Which W, class V, CpuTier T>
DD_LANES_INLINE MaskOf<V> answer(V x, double y, V& out) {
  constexpr bool Fma = T != CpuTier::baseline;
  if constexpr (W == Which::log) return log_lanes<V, Fma, T>(x, out);
  if constexpr (W == Which::pow15) return pow15_lanes<V, Fma, T>(x, out);
  if constexpr (W == Which::pow) return pow_lanes<V, Fma, T>(x, y, out);
}

// Appends the indices i + k of the lanes k left open to open[count...] and
// returns the new count: at the avx512 tier the lanes' indices compressed in
// one instruction and stored whole (open has room for a vector past the
// chunk), elsewhere one at a time.
template <class V, CpuTier T>
DD_LANES_INLINE std::size_t append_open(MaskOf<V> ok, std::size_t i, std::uint64_t* open, std::size_t count) {
  const unsigned left = ~lane_bits<V, T>(ok) & ((1u << lanes_of<V>) - 1);
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (T == CpuTier::avx512 && std::is_same_v<V, D8>) {
    using I8 = long long __attribute__((vector_size(64)));
    const I8 index = I8{0, 1, 2, 3, 4, 5, 6, 7} + static_cast<long long>(i);
    const I8 packed = __builtin_ia32_compressdi512_mask(index, I8{}, static_cast<unsigned char>(left));
    std::memcpy(open + count, &packed, sizeof packed);
    return count + static_cast<std::size_t>(__builtin_popcount(left));
  }
#endif
  for (unsigned b = left; b != 0; b &= b - 1) open[count++] = i + static_cast<std::size_t>(__builtin_ctz(b));
  return count;
}

// n <= kChunk values of x into out (x itself where left open); returns how
// many are left open, their indices in open.
template <Which W, class V, CpuTier T>
DD_LANES_INLINE std::size_t chunk(const double* x, double y, double* out, std::size_t n, std::uint64_t* open) {
  constexpr std::size_t L = lanes_of<V>;
  std::size_t i = 0, count = 0;
  if constexpr (W == Which::pow) {
    constexpr bool Fma = T != CpuTier::baseline;
    alignas(64) double th[kChunk], tl[kChunk];
    for (; i + L <= n; i += L) {
      V h, l;
      pow_lanes_t<V, Fma, T>(load<V>(x + i), y, h, l);
      store(th + i, h);
      store(tl + i, l);
    }
    for (i = 0; i + L <= n; i += L) {
      V r;
      const MaskOf<V> ok = pow_lanes_exp<V, Fma, T>(load<V>(th + i), load<V>(tl + i), r);
      store(out + i, select<V>(ok, r, load<V>(x + i)));
      count = append_open<V, T>(ok, i, open, count);
    }
  }
  for (; i + L <= n; i += L) {
    const V xv = load<V>(x + i);
    V r;
    const MaskOf<V> ok = answer<W, V, T>(xv, y, r);
    store(out + i, select<V>(ok, r, xv));
    count = append_open<V, T>(ok, i, open, count);
  }
  for (; i < n; ++i) {
    double r;
    const bool ok = answer<W, double, T>(x[i], y, r);
    out[i] = ok ? r : x[i];
    count = append_open<double, T>(ok, i, open, count);
  }
  return count;
}

// The C library's value of one x.
template <Which W>
DD_LANES_INLINE double library(double x, double y) {
  if constexpr (W == Which::log) {
    return std::log(x);
  } else {
    return std::pow(x, y);
  }
}

// The formulas at the tier in force, where they beat the C library: with FMA
// (without it the products are split the slow way), and for the log only at
// eight lanes. The width-8 baseline form (tests) runs the formulas too.
template <Which W>
struct Chunk {
  static constexpr CpuTier top = CpuTier::avx512;
  static constexpr bool fma = true;
  template <class V, CpuTier T>
  DD_LANES_INLINE static std::size_t run(const double* x, double y, double* out, std::size_t n, std::uint64_t* open) {
    constexpr bool formulas_pay =
        T == CpuTier::baseline ? lanes_of<V> == 8 : (W != Which::log || T >= CpuTier::avx512);
    if constexpr (formulas_pay) {
      return chunk<W, V, T>(x, y, out, n, open);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = library<W>(x[i], y);
      return 0;
    }
  }
};

template <Which W>
std::size_t run_chunk(const double* x, double y, double* out, std::size_t n, std::uint64_t* open) {
  return run_tiered<Chunk<W>>(x, y, out, n, open);
}

template <Which W>
void run(const double* x, double y, double* out, std::size_t n) {
  std::uint64_t open[kChunk + 8];
  for (std::size_t i0 = 0; i0 < n; i0 += kChunk) {
    const std::size_t m = n - i0 < kChunk ? n - i0 : kChunk;
    const std::size_t count = run_chunk<W>(x + i0, y, out + i0, m, open);
    // The values left open, from the C library (out holds their x).
    for (std::size_t q = 0; q < count; ++q) {
      double& o = out[i0 + open[q]];
      o = library<W>(o, y);
    }
  }
}

}  // namespace

void pow_batch(const double* x, double y, double* out, std::size_t n) {
  if (y == 1.5) return run<Which::pow15>(x, y, out, n);
  if (y == 2.0 / 3.0 || y == 1.33 || y == 1.64 || y == 0.33) return run<Which::pow>(x, y, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(x[i], y);
}

void log_batch(const double* x, double* out, std::size_t n) { run<Which::log>(x, 0.0, out, n); }

}  // namespace dd
