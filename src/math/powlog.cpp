// Batched pow and log: the lane formulas of math/powlog_kernels.hpp at the
// tier in force, the C library for every value they leave open.
#include "math/powlog.hpp"

#include <cmath>
#include <cstdint>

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

// One bit per lane, lane k in bit k: one instruction at the tier of the
// lane type, otherwise SSE2's movmskpd on each pair.
template <class V, CpuTier T>
DD_LANES_INLINE unsigned lane_bits(MaskOf<V> m) {
  if constexpr (std::is_same_v<V, double>) {
    return m ? 1u : 0u;
#if defined(__SSE2__)
  } else if constexpr (T == CpuTier::avx512 && std::is_same_v<V, D8>) {
    using I8 = long long __attribute__((vector_size(64)));
    return static_cast<unsigned>(__builtin_ia32_cvtq2mask512(reinterpret_cast<I8>(m)));
  } else if constexpr (T >= CpuTier::avx2 && std::is_same_v<V, D4>) {
    return static_cast<unsigned>(__builtin_ia32_movmskpd256(reinterpret_cast<D4>(m)));
  } else if constexpr (std::is_same_v<V, D2>) {
    return static_cast<unsigned>(__builtin_ia32_movmskpd(reinterpret_cast<D2>(m)));
  } else if constexpr (std::is_same_v<V, D4>) {
    return lane_bits<D2, T>(__builtin_shufflevector(m, m, 0, 1)) |
           lane_bits<D2, T>(__builtin_shufflevector(m, m, 2, 3)) << 2;
  } else if constexpr (std::is_same_v<V, D8>) {
    return lane_bits<D4, T>(__builtin_shufflevector(m, m, 0, 1, 2, 3)) |
           lane_bits<D4, T>(__builtin_shufflevector(m, m, 4, 5, 6, 7)) << 4;
#endif
  } else {
    unsigned b = 0;
    for (std::size_t k = 0; k < lanes_of<V>; ++k) b |= (m[k] != 0 ? 1u : 0u) << k;
    return b;
  }
}

// n <= kChunk values of x into out (x itself where left open). answered[v]
// gets the lanes answered of the v-th vector; the last n % L values come one
// per entry after them.
template <Which W, class V, CpuTier T>
DD_LANES_INLINE void chunk(const double* x, double y, double* out, std::size_t n, std::uint8_t* answered) {
  constexpr std::size_t L = lanes_of<V>;
  std::size_t i = 0;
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
      *answered++ = static_cast<std::uint8_t>(lane_bits<V, T>(ok));
    }
  }
  for (; i + L <= n; i += L) {
    const V xv = load<V>(x + i);
    V r;
    const MaskOf<V> ok = answer<W, V, T>(xv, y, r);
    store(out + i, select<V>(ok, r, xv));
    *answered++ = static_cast<std::uint8_t>(lane_bits<V, T>(ok));
  }
  for (; i < n; ++i) {
    double r;
    const bool ok = answer<W, double, T>(x[i], y, r);
    out[i] = ok ? r : x[i];
    *answered++ = ok ? 1 : 0;
  }
}

// The formulas at the tier in force; returns the lanes per vector.
template <Which W>
struct Chunk {
  static constexpr CpuTier top = CpuTier::avx512;
  static constexpr bool fma = true;
  template <class V, CpuTier T>
  DD_LANES_INLINE static std::size_t run(const double* x, double y, double* out, std::size_t n,
                                         std::uint8_t* answered) {
    chunk<W, V, T>(x, y, out, n, answered);
    return lanes_of<V>;
  }
};

template <Which W>
std::size_t run_chunk(const double* x, double y, double* out, std::size_t n, std::uint8_t* answered) {
  return run_tiered<Chunk<W>>(x, y, out, n, answered);
}

// Where the formulas beat the C library: with FMA (without it the products
// are split the slow way), and for the log only at eight lanes. The width-8
// baseline form runs for tests.
bool formulas_pay(Which w) {
  const CpuTier t = cpu_tier();
  if (t == CpuTier::baseline) return wide_baseline_lanes();
  return w != Which::log || t >= CpuTier::avx512;
}

void run(Which w, const double* x, double y, double* out, std::size_t n) {
  if (!formulas_pay(w)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = w == Which::log ? std::log(x[i]) : std::pow(x[i], y);
    return;
  }
  std::uint8_t answered[kChunk];
  for (std::size_t i0 = 0; i0 < n; i0 += kChunk) {
    const std::size_t m = n - i0 < kChunk ? n - i0 : kChunk;
    const std::size_t lanes = w == Which::log     ? run_chunk<Which::log>(x + i0, y, out + i0, m, answered)
                              : w == Which::pow15 ? run_chunk<Which::pow15>(x + i0, y, out + i0, m, answered)
                                                  : run_chunk<Which::pow>(x + i0, y, out + i0, m, answered);
    // The values left open, from the C library (out holds their x).
    const std::size_t full = m / lanes;
    const unsigned all_lanes = (1u << lanes) - 1;
    for (std::size_t v = 0; v < full + m % lanes; ++v) {
      const bool vector = v < full;
      if (answered[v] == (vector ? all_lanes : 1u)) continue;
      const std::size_t first = vector ? v * lanes : full * lanes + (v - full);
      for (std::size_t k = 0; k < (vector ? lanes : 1); ++k) {
        if (answered[v] >> k & 1u) continue;
        double& o = out[i0 + first + k];
        o = w == Which::log ? std::log(o) : std::pow(o, y);
      }
    }
  }
}

}  // namespace

void pow_batch(const double* x, double y, double* out, std::size_t n) {
  if (y == 1.5) return run(Which::pow15, x, y, out, n);
  if (y == 2.0 / 3.0 || y == 1.33 || y == 1.64 || y == 0.33) return run(Which::pow, x, y, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(x[i], y);
}

void log_batch(const double* x, double* out, std::size_t n) { run(Which::log, x, 0.0, out, n); }

}  // namespace dd
