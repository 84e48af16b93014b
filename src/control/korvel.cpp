// Petri-net kernels.
#include "control/korvel.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"
#include "base/lanes.hpp"
#include "base/tiers.hpp"
#include "math/random.hpp"

namespace dd {

namespace {

double clamp_probability(double p) {
  if (p < 0.0) return 0.0;
  if (p > 1.0) return 1.0;
  return p;  // NaN stays NaN and never fires
}

// ---------------------------------------------------------------- sampler

// The uniform numbers of lanes_of<V> draws: u = (x >> 11) 2^-53, exact.
template <class V, CpuTier T>
DD_LANES_INLINE V uniform_of(const std::uint64_t* draws) {
  return u53_to_double<V, T>(load_u64<V>(draws) >> 11) * splat<V>(0x1.0p-53);
}

// How often an element of probability pk fires against u: once when pk > u
// and, in a paired round, again when pk > 1 - u. Vector lanes give the count
// as a 64-bit integer.
template <class V>
DD_LANES_INLINE auto fires(V pk, V u, bool paired) {
  if constexpr (std::is_same_v<V, double>) {
    return static_cast<std::uint32_t>(pk > u) + static_cast<std::uint32_t>(paired && pk > 1.0 - u);
  } else {
    MaskOf<V> add = -(pk > u);
    if (paired) add -= pk > splat<V>(1.0) - u;
    return add;
  }
}

// The 32-bit counters of two vectors of V, and the low halves of the 64-bit
// lanes of two masks gathered into them (one shuffle).
template <std::size_t Bytes>
struct HitVector {
  typedef std::uint32_t type __attribute__((vector_size(Bytes)));
};
template <class V>
using HitsOf = typename HitVector<sizeof(V)>::type;

template <class H, std::size_t... J>
constexpr H low_halves(std::index_sequence<J...>) {
  return H{static_cast<std::uint32_t>(2 * J)...};
}

// One stretch of a pass: element k of p meets draw k. Two vectors of V at a
// time, their counts narrowed to 32 bits together, then the rest one by one.
template <class V, CpuTier T>
DD_LANES_INLINE void count_hits_lanes(const double* p, const std::uint64_t* draws, std::size_t m, bool paired,
                                      std::uint32_t* hits) {
  constexpr std::size_t L = lanes_of<V>;
  using H = HitsOf<V>;
  constexpr H low = low_halves<H>(std::make_index_sequence<2 * L>());
  std::size_t k = 0;
  for (; k + 2 * L <= m; k += 2 * L) {
    const MaskOf<V> a = fires(load<V>(p + k), uniform_of<V, T>(draws + k), paired);
    const MaskOf<V> b = fires(load<V>(p + k + L), uniform_of<V, T>(draws + k + L), paired);
    H h;
    std::memcpy(&h, hits + k, sizeof h);
    h += __builtin_shuffle(reinterpret_cast<H>(a), reinterpret_cast<H>(b), low);
    std::memcpy(hits + k, &h, sizeof h);
  }
  for (; k < m; ++k) hits[k] += fires(p[k], uniform_of<double, T>(draws + k), paired);
}

struct CountHits {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier T>
  DD_LANES_INLINE static void run(const double* p, const std::uint64_t* draws, std::size_t m, bool paired,
                                  std::uint32_t* hits) {
    count_hits_lanes<V, T>(p, draws, m, paired, hits);
  }
};

// totals[k] += hits[k] for k < m: a block's 32-bit counts widened into the
// 64-bit totals.
struct FoldHits {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(std::uint64_t* totals, const std::uint32_t* hits, std::size_t m) {
    constexpr std::size_t L = lanes_of<V>;
    using U = U64Of<V>;
    using H = typename HitVector<sizeof(V) / 2>::type;
    std::size_t k = 0;
    for (; k + L <= m; k += L) {
      U t;
      H h;
      std::memcpy(&t, totals + k, sizeof t);
      std::memcpy(&h, hits + k, sizeof h);
      t += __builtin_convertvector(h, U);
      std::memcpy(totals + k, &t, sizeof t);
    }
    for (; k < m; ++k) totals[k] += hits[k];
  }
};

// ---------------------------------------------------------------- products

// acc[i] += c[0][i] v[0], then + c[1][i] v[1], ... for `n` columns, for
// the B lanes_of<W> outputs from i.
template <class W, std::size_t n, std::size_t B>
DD_LANES_INLINE void add_columns(double* acc, const double* const* c, const double* v, std::size_t i) {
  constexpr std::size_t L = lanes_of<W>;
  W a[B];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < B; ++r) a[r] = load<W>(acc + i + r * L);
#pragma GCC unroll 4
  for (std::size_t q = 0; q < n; ++q) {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < B; ++r) a[r] = a[r] + load<W>(c[q] + i + r * L) * splat<W>(v[q]);
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < B; ++r) store(acc + i + r * L, a[r]);
}

// add_columns over the outputs [0, rows): four vectors at a time, then one,
// then the last few outputs one by one.
template <class V, std::size_t n>
DD_LANES_INLINE void add_columns_all(double* acc, const double* const* c, const double* v, std::size_t rows) {
  constexpr std::size_t L = lanes_of<V>;
  std::size_t i = 0;
  for (; i + 4 * L <= rows; i += 4 * L) add_columns<V, n, 4>(acc, c, v, i);
  for (; i + L <= rows; i += L) add_columns<V, n, 1>(acc, c, v, i);
  for (; i < rows; ++i) add_columns<double, n, 1>(acc, c, v, i);
}

// Index-order sums of all rows at once: out[i] += m(i, k) * v[k] with k
// outer, so every output adds its products in the order of a single running
// sum from 0 while memory is read column by column (strided rows).
template <class V>
DD_LANES_INLINE void sequential_columns(const KorvelMatrix& m, const KorvelVector& v, double* acc) {
  const double* c[4];
  double vk[4];
  std::size_t k = 0;
  if (m.row_stride == 1) {
    // Four columns per pass over the sums, added in column order; adjacent
    // column elements (W^T of a row-major W) give a vector of outputs, each
    // still its own running sum.
    for (; k + 4 <= m.cols; k += 4) {
      for (std::size_t q = 0; q < 4; ++q) {
        c[q] = m.data + static_cast<std::ptrdiff_t>(k + q) * m.col_stride;
        vk[q] = v[k + q];
      }
      add_columns_all<V, 4>(acc, c, vk, m.rows);
    }
  }
  for (; k < m.cols; ++k) {
    c[0] = m.data + static_cast<std::ptrdiff_t>(k) * m.col_stride;
    vk[0] = v[k];
    if (m.row_stride == 1) {
      add_columns_all<V, 1>(acc, c, vk, m.rows);
    } else {
      for (std::size_t i = 0; i < m.rows; ++i) acc[i] += c[0][static_cast<std::ptrdiff_t>(i) * m.row_stride] * vk[0];
    }
  }
}

// The eight partial sums of korvel_dot for R rows a[r] against one vector b,
// over `blocks` complete blocks of eight: lane k of row r adds
// a[r][8 j + k] * b[8 j + k] for j in order from 0, into p[8 r + k].
template <class V, std::size_t R>
DD_LANES_INLINE void lane_blocks(const double* const* a, const double* b, std::size_t blocks, double* p) {
  constexpr std::size_t L = lanes_of<V>, N = 8 / L;
  V s[R][N];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (std::size_t q = 0; q < N; ++q) s[r][q] = splat<V>(0.0);
  }
  for (std::size_t j = 0; j < blocks; ++j) {
#pragma GCC unroll 8
    for (std::size_t q = 0; q < N; ++q) {
      const V y = load<V>(b + 8 * j + q * L);
#pragma GCC unroll 8
      for (std::size_t r = 0; r < R; ++r) s[r][q] = s[r][q] + load<V>(a[r] + 8 * j + q * L) * y;
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (std::size_t q = 0; q < N; ++q) store(p + 8 * r + q * L, s[r][q]);
  }
}

// 0 + (p0 + p4), + (p1 + p5), + (p2 + p6), + (p3 + p7), then the products
// after the last complete block one by one.
DD_LANES_INLINE double combine_lanes(const double* p, const double* a, const double* b, std::size_t n) {
  double sum = 0.0 + (p[0] + p[4]);
  sum += p[1] + p[5];
  sum += p[2] + p[6];
  sum += p[3] + p[7];
  for (std::size_t k = n / 8 * 8; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

template <class V>
DD_LANES_INLINE double dot(const double* a, const double* b, std::size_t n, bool lanes) {
  if (lanes && n >= 8) {
    double p[8];
    lane_blocks<V, 1>(&a, b, n / 8, p);
    return combine_lanes(p, a, b, n);
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

DD_LANES_INLINE std::vector<double> contiguous_copy(const KorvelVector& v) {
  std::vector<double> out(v.size);
  for (std::size_t i = 0; i < v.size; ++i) out[i] = v[i];
  return out;
}

// The flags say which order the caller's layout asks for; the strides say
// where the elements sit in this view, which may be a copy in another layout.
bool sums_in_lanes(const KorvelMatrix& m, const KorvelVector& v) { return m.rows_unit && v.unit && m.cols >= 8; }

// M v row by row into out (zeros, one per row): each row's own sum, in
// eight lanes where `lanes`, else in index order.
template <class V>
DD_LANES_INLINE void matvec_rows(const KorvelMatrix& m, const KorvelVector& v, bool lanes, double* out) {
  std::vector<double> vcopy, row;
  const double* vd = v.data;
  if (v.stride != 1) {
    vcopy = contiguous_copy(v);
    vd = vcopy.data();
  }
  std::size_t i = 0;
  if (lanes && m.col_stride == 1) {
    // Several rows per pass over the vector: more independent sums in flight.
    constexpr std::size_t R = lanes_of<V>;
    double p[R * 8];
    for (; i + R <= m.rows; i += R) {
      const double* r[R];
      for (std::size_t q = 0; q < R; ++q) r[q] = m.data + static_cast<std::ptrdiff_t>(i + q) * m.row_stride;
      lane_blocks<V, R>(r, vd, m.cols / 8, p);
      for (std::size_t q = 0; q < R; ++q) out[i + q] = combine_lanes(p + 8 * q, r[q], vd, m.cols);
    }
  }
  if (m.col_stride != 1) row.resize(m.cols);
  for (; i < m.rows; ++i) {
    const double* r = m.data + static_cast<std::ptrdiff_t>(i) * m.row_stride;
    if (m.col_stride != 1) {
      for (std::size_t k = 0; k < m.cols; ++k) row[k] = m(i, k);
      r = row.data();
    }
    out[i] = dot<V>(r, vd, m.cols, lanes);
  }
}

struct Dot {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier>
  DD_LANES_INLINE static double run(const double* a, const double* b, std::size_t n, bool lanes) {
    return dot<V>(a, b, n, lanes);
  }
};

// M v into out (zeros, one per row): index-order sums over strided rows
// advanced column by column, else row by row.
struct Matvec {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const KorvelMatrix& m, const KorvelVector& v, bool lanes, double* out) {
    if (!lanes && m.col_stride != 1) {
      sequential_columns<V>(m, v, out);
    } else {
      matvec_rows<V>(m, v, lanes, out);
    }
  }
};

}  // namespace

void korvel_count_hits(const double* p, const std::uint64_t* draws, std::size_t m, bool paired,
                       std::uint32_t* hits) {
  run_tiered<CountHits>(p, draws, m, paired, hits);
}

void korvel_count_rounds(const std::vector<double>& p, const std::array<std::uint32_t, 8>& key,
                         std::uint64_t rounds, std::uint64_t paired_rounds, std::uint64_t* totals,
                         std::uint64_t fold_rounds) {
  check(fold_rounds >= 1 && fold_rounds <= kKorvelFoldRounds, "korvel_count_rounds: block of rounds out of range");
  const std::size_t n_items = p.size();
  if (n_items == 0) return;
  // The vector kernel adds to 32-bit counters; they are folded into the
  // 64-bit totals after every block of rounds.
  std::vector<std::uint32_t> hits(n_items, 0);
  // Every element takes one draw per round, in element order, round after
  // round. The keystream is made 64 blocks (512 draws) at a time and runs on
  // across the blocks of rounds.
  constexpr std::size_t kBlocks = 64;
  constexpr std::size_t kDraws = kBlocks * 8;
  std::uint64_t draws[kDraws];
  std::uint64_t counter = 0;
  std::size_t next = kDraws;
  for (std::uint64_t r = 0; r < rounds;) {
    const std::uint64_t block_end = r + std::min(rounds - r, fold_rounds);
    for (; r < block_end; ++r) {
      const bool paired = r < paired_rounds;
      for (std::size_t i = 0; i < n_items;) {
        if (next == kDraws) {
          chacha12_draws(key, counter, 0, draws, kBlocks);
          counter += kBlocks;
          next = 0;
        }
        const std::size_t m = std::min(n_items - i, kDraws - next);
        korvel_count_hits(p.data() + i, draws + next, m, paired, hits.data() + i);
        i += m;
        next += m;
      }
    }
    run_tiered<FoldHits>(totals, hits.data(), n_items);
    if (r < rounds) std::fill(hits.begin(), hits.end(), 0u);
  }
}

std::vector<double> korvel_sample_firing(const std::vector<double>& p_fire, std::uint64_t n_passes,
                                         std::uint64_t seed, bool antithetic) {
  const std::size_t n_items = p_fire.size();
  // Nothing to draw for: a huge pass count must not spin through empty passes.
  if (n_items == 0) return {};
  std::vector<double> p(n_items);
  for (std::size_t i = 0; i < n_items; ++i) p[i] = clamp_probability(p_fire[i]);

  // An antithetic round also uses 1 - u, except the last round of an odd count.
  const bool pairs = antithetic && n_passes >= 2;
  const std::uint64_t rounds = pairs ? n_passes / 2 + n_passes % 2 : n_passes;
  const std::uint64_t paired_rounds = pairs ? n_passes / 2 : 0;
  std::vector<std::uint64_t> totals(n_items, 0);
  korvel_count_rounds(p, expand_seed_u64(seed), rounds, paired_rounds, totals.data());

  // Exact below 2^53 hits, the nearest double above.
  const double denom = static_cast<double>(n_passes > 1 ? n_passes : 1);
  std::vector<double> out(n_items);
  for (std::size_t i = 0; i < n_items; ++i) out[i] = static_cast<double>(totals[i]) / denom;
  return out;
}

double korvel_dot(const double* a, const double* b, std::size_t n, bool lanes) {
  return run_tiered<Dot>(a, b, n, lanes);
}

std::vector<double> korvel_matvec(const KorvelMatrix& m, const KorvelVector& v) {
  check(v.size == m.cols, "korvel_matvec: vector length differs from the column count");
  std::vector<double> out(m.rows, 0.0);
  if (m.cols != 0) run_tiered<Matvec>(m, v, sums_in_lanes(m, v), out.data());
  return out;
}

std::vector<double> korvel_matvec_transposed(const KorvelMatrix& m, const KorvelVector& v) {
  const KorvelMatrix t{m.data, m.cols, m.rows, m.col_stride, m.row_stride, m.cols_unit, m.rows_unit};
  return korvel_matvec(t, v);
}

std::vector<double> korvel_marking_update_matrix(const KorvelVector& marking, const KorvelMatrix& w_in,
                                                 const KorvelMatrix& w_out, const KorvelVector& firing) {
  const std::vector<double> consumed = korvel_matvec_transposed(w_in, firing);
  const std::vector<double> produced = korvel_matvec(w_out, firing);
  const std::size_t n = marking.size;
  check(consumed.size() == n && produced.size() == n, "korvel_marking_update: shapes differ from the marking");
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) {
    double x = (marking[j] - consumed[j]) + produced[j];
    if (x < 0.0) {
      x = 0.0;
    } else if (x > 1.0) {
      x = 1.0;
    }
    out[j] = x;
  }
  return out;
}

std::vector<double> korvel_marking_update_vector(const KorvelVector& marking, const KorvelVector& pre,
                                                 const KorvelVector& post, const KorvelVector& firing) {
  const std::size_t n = marking.size;
  check(pre.size == n && post.size == n && firing.size == n, "korvel_marking_update: vector lengths differ");
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j] = (marking[j] - pre[j] * firing[j]) + post[j] * firing[j];
  return out;
}

}  // namespace dd
