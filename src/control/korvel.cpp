// Petri-net kernels.
#include "control/korvel.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"
#include "math/random.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define DD_KORVEL_AVX512 1
// GCC 12 takes the undefined pass-through operand inside several AVX-512
// intrinsics for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace dd {

namespace {

double clamp_probability(double p) {
  if (p < 0.0) return 0.0;
  if (p > 1.0) return 1.0;
  return p;  // NaN stays NaN and never fires
}

// Element-wise vector adds keep each lane's order.
typedef double Lane4 __attribute__((vector_size(32)));
typedef double Lane8 __attribute__((vector_size(64)));

// Index-order sums of all rows at once: out[i] += m(i, k) * v[k] with k
// outer, so every output adds its products in the order of a single running
// sum from 0 while memory is read column by column (strided rows).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
void sequential_columns(const KorvelMatrix& m, const KorvelVector& v, std::vector<double>& out) {
  double* __restrict acc = out.data();
  std::size_t k = 0;
  if (m.row_stride == 1) {
    // Four columns per pass over the sums, added in column order.
    for (; k + 4 <= m.cols; k += 4) {
      const double* __restrict c0 = m.data + static_cast<std::ptrdiff_t>(k) * m.col_stride;
      const double* __restrict c1 = c0 + m.col_stride;
      const double* __restrict c2 = c1 + m.col_stride;
      const double* __restrict c3 = c2 + m.col_stride;
      const double v0 = v[k], v1 = v[k + 1], v2 = v[k + 2], v3 = v[k + 3];
      std::size_t i = 0;
      for (; i + 8 <= m.rows; i += 8) {
        Lane8 a, x0, x1, x2, x3;
        std::memcpy(&a, acc + i, sizeof a);
        std::memcpy(&x0, c0 + i, sizeof a);
        std::memcpy(&x1, c1 + i, sizeof a);
        std::memcpy(&x2, c2 + i, sizeof a);
        std::memcpy(&x3, c3 + i, sizeof a);
        a += x0 * v0;
        a += x1 * v1;
        a += x2 * v2;
        a += x3 * v3;
        std::memcpy(acc + i, &a, sizeof a);
      }
      for (; i < m.rows; ++i) {
        double a = acc[i];
        a += c0[i] * v0;
        a += c1[i] * v1;
        a += c2[i] * v2;
        a += c3[i] * v3;
        acc[i] = a;
      }
    }
  }
  for (; k < m.cols; ++k) {
    const double vk = v[k];
    const double* __restrict col = m.data + static_cast<std::ptrdiff_t>(k) * m.col_stride;
    if (m.row_stride == 1) {
      // Adjacent column elements (W^T of a row-major W): eight outputs per
      // vector add, each still its own running sum.
      std::size_t i = 0;
      for (; i + 8 <= m.rows; i += 8) {
        Lane8 a, c;
        std::memcpy(&a, acc + i, sizeof a);
        std::memcpy(&c, col + i, sizeof c);
        a += c * vk;
        std::memcpy(acc + i, &a, sizeof a);
      }
      for (; i < m.rows; ++i) acc[i] += col[i] * vk;
    } else {
      for (std::size_t i = 0; i < m.rows; ++i) acc[i] += col[static_cast<std::ptrdiff_t>(i) * m.row_stride] * vk;
    }
  }
}

// The eight partial sums of korvel_dot over `blocks` complete blocks of
// eight: lane k adds a[8 j + k] * b[8 j + k] for j in order from 0. Four
// lanes per vector, so each lane keeps its own order at any vector width.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
void lane_blocks(const double* a, const double* b,
                                                                             std::size_t blocks, double* p) {
  Lane4 lo{}, hi{};
  for (std::size_t j = 0; j < blocks; ++j) {
    const double* x = a + 8 * j;
    const double* y = b + 8 * j;
    lo += Lane4{x[0], x[1], x[2], x[3]} * Lane4{y[0], y[1], y[2], y[3]};
    hi += Lane4{x[4], x[5], x[6], x[7]} * Lane4{y[4], y[5], y[6], y[7]};
  }
  std::memcpy(p, &lo, sizeof lo);
  std::memcpy(p + 4, &hi, sizeof hi);
}

// lane_blocks of two rows against one vector.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
void lane_blocks_pair(const double* a0, const double* a1,
                                                                                  const double* b, std::size_t blocks,
                                                                                  double* p0, double* p1) {
  Lane4 lo0{}, hi0{}, lo1{}, hi1{};
  for (std::size_t j = 0; j < blocks; ++j) {
    const double *x0 = a0 + 8 * j, *x1 = a1 + 8 * j, *y = b + 8 * j;
    const Lane4 y_lo{y[0], y[1], y[2], y[3]}, y_hi{y[4], y[5], y[6], y[7]};
    lo0 += Lane4{x0[0], x0[1], x0[2], x0[3]} * y_lo;
    hi0 += Lane4{x0[4], x0[5], x0[6], x0[7]} * y_hi;
    lo1 += Lane4{x1[0], x1[1], x1[2], x1[3]} * y_lo;
    hi1 += Lane4{x1[4], x1[5], x1[6], x1[7]} * y_hi;
  }
  std::memcpy(p0, &lo0, sizeof lo0);
  std::memcpy(p0 + 4, &hi0, sizeof hi0);
  std::memcpy(p1, &lo1, sizeof lo1);
  std::memcpy(p1 + 4, &hi1, sizeof hi1);
}

// lane_blocks of four rows against one vector, one eight-lane sum per row
// (lane k is partial sum p_k).
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
void lane_blocks_quad(const double* const* a,
                                                                                  const double* b, std::size_t blocks,
                                                                                  double* p) {
  Lane8 s0{}, s1{}, s2{}, s3{};
  const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  for (std::size_t j = 0; j < blocks; ++j) {
    Lane8 y, x0, x1, x2, x3;
    std::memcpy(&y, b + 8 * j, sizeof y);
    std::memcpy(&x0, a0 + 8 * j, sizeof y);
    std::memcpy(&x1, a1 + 8 * j, sizeof y);
    std::memcpy(&x2, a2 + 8 * j, sizeof y);
    std::memcpy(&x3, a3 + 8 * j, sizeof y);
    s0 += x0 * y;
    s1 += x1 * y;
    s2 += x2 * y;
    s3 += x3 * y;
  }
  std::memcpy(p, &s0, sizeof s0);
  std::memcpy(p + 8, &s1, sizeof s1);
  std::memcpy(p + 16, &s2, sizeof s2);
  std::memcpy(p + 24, &s3, sizeof s3);
}

// 0 + (p0 + p4), + (p1 + p5), + (p2 + p6), + (p3 + p7), then the products
// after the last complete block one by one.
double combine_lanes(const double* p, const double* a, const double* b, std::size_t n) {
  double sum = 0.0 + (p[0] + p[4]);
  sum += p[1] + p[5];
  sum += p[2] + p[6];
  sum += p[3] + p[7];
  for (std::size_t k = n / 8 * 8; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

// One stretch of a pass: element k of p meets draw k. Each draw x gives
// u = (x >> 11) 2^-53; the element fires when p > u and, in a paired round,
// again when p > 1 - u.
void count_hits_scalar(const double* p, const std::uint64_t* draws, std::size_t m, bool paired,
                       std::uint32_t* hits) {
  for (std::size_t k = 0; k < m; ++k) {
    const double u = unit_from_high53(draws[k]);
    hits[k] += p[k] > u;
    if (paired) hits[k] += p[k] > 1.0 - u;
  }
}

#ifdef DD_KORVEL_AVX512
__attribute__((target("arch=x86-64-v4"))) void count_hits_avx512(const double* p, const std::uint64_t* draws,
                                                                 std::size_t m, bool paired, std::uint32_t* hits) {
  const __m512d scale = _mm512_set1_pd(0x1.0p-53), one = _mm512_set1_pd(1.0);
  const __m256i inc = _mm256_set1_epi32(1);
  for (std::size_t k = 0; k < m; k += 8) {
    const __mmask8 live = m - k >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << (m - k)) - 1);
    // x >> 11 < 2^53 converts exactly, and the power-of-two scale is exact.
    const __m512d u =
        _mm512_cvtepu64_pd(_mm512_srli_epi64(_mm512_maskz_loadu_epi64(live, draws + k), 11)) * scale;
    const __m512d pk = _mm512_maskz_loadu_pd(live, p + k);
    __m256i h = _mm256_maskz_loadu_epi32(live, hits + k);
    h = _mm256_mask_add_epi32(h, _mm512_cmp_pd_mask(pk, u, _CMP_GT_OQ), h, inc);
    if (paired) h = _mm256_mask_add_epi32(h, _mm512_cmp_pd_mask(pk, one - u, _CMP_GT_OQ), h, inc);
    _mm256_mask_storeu_epi32(hits + k, live, h);
  }
}
#endif

std::vector<double> contiguous_copy(const KorvelVector& v) {
  std::vector<double> out(v.size);
  for (std::size_t i = 0; i < v.size; ++i) out[i] = v[i];
  return out;
}

}  // namespace

std::vector<double> korvel_sample_firing(const std::vector<double>& p_fire, std::uint64_t n_passes,
                                         std::uint64_t seed, bool antithetic) {
  const std::size_t n_items = p_fire.size();
  // Nothing to draw for: a huge pass count must not spin through empty passes.
  if (n_items == 0) return {};
  std::vector<double> p(n_items);
  for (std::size_t i = 0; i < n_items; ++i) p[i] = clamp_probability(p_fire[i]);
  // 32-bit hit counters wrap after 2^32 - 1 hits, far beyond practical pass counts.
  std::vector<std::uint32_t> hits(n_items, 0);
  const std::array<std::uint32_t, 8> key = expand_seed_u64(seed);
#ifdef DD_KORVEL_AVX512
  const auto count_hits = __builtin_cpu_supports("x86-64-v4") > 0 ? count_hits_avx512 : count_hits_scalar;
#else
  const auto count_hits = count_hits_scalar;
#endif

  // Every element takes one draw per round, in element order, round after
  // round; an antithetic round also uses 1 - u, except the last round of an
  // odd count. The keystream is made 64 blocks (512 draws) at a time.
  const bool pairs = antithetic && n_passes >= 2;
  const std::uint64_t rounds = pairs ? n_passes / 2 + n_passes % 2 : n_passes;
  const std::uint64_t paired_rounds = pairs ? n_passes / 2 : 0;
  constexpr std::size_t kBlocks = 64;
  constexpr std::size_t kDraws = kBlocks * 8;
  std::uint64_t draws[kDraws];
  std::uint64_t counter = 0;
  std::size_t next = kDraws;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    const bool paired = r < paired_rounds;
    for (std::size_t i = 0; i < n_items;) {
      if (next == kDraws) {
        std::uint32_t words[kBlocks * 16];
        chacha12_keystream(key, counter, 0, words, kBlocks);
        std::memcpy(draws, words, sizeof draws);  // draw k: words 2k (low) and 2k + 1
        counter += kBlocks;
        next = 0;
      }
      const std::size_t m = std::min(n_items - i, kDraws - next);
      count_hits(p.data() + i, draws + next, m, paired, hits.data() + i);
      i += m;
      next += m;
    }
  }

  const double denom = static_cast<double>(n_passes > 1 ? n_passes : 1);
  std::vector<double> out(n_items);
  for (std::size_t i = 0; i < n_items; ++i) out[i] = static_cast<double>(hits[i]) / denom;
  return out;
}

double korvel_dot(const double* a, const double* b, std::size_t n, bool lanes) {
  if (lanes && n >= 8) {
    double p[8];
    lane_blocks(a, b, n / 8, p);
    return combine_lanes(p, a, b, n);
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

std::vector<double> korvel_matvec(const KorvelMatrix& m, const KorvelVector& v) {
  check(v.size == m.cols, "korvel_matvec: vector length differs from the column count");
  std::vector<double> out(m.rows, 0.0);
  if (m.cols == 0) return out;
  // The flags say which order the caller's layout asks for; the strides say
  // where the elements sit in this view, which may be a copy in another layout.
  const bool lanes = m.rows_unit && v.unit && m.cols >= 8;
  if (!lanes && m.col_stride != 1) {
    sequential_columns(m, v, out);
    return out;
  }
  std::vector<double> vcopy, row;
  const double* vd = v.data;
  if (v.stride != 1) {
    vcopy = contiguous_copy(v);
    vd = vcopy.data();
  }
  std::size_t i = 0;
  if (lanes && m.col_stride == 1) {
    // Rows in fours, then pairs: more independent sums per pass over the vector.
    double p[4][8];
    for (; i + 4 <= m.rows; i += 4) {
      const double* r[4];
      for (std::size_t q = 0; q < 4; ++q) r[q] = m.data + static_cast<std::ptrdiff_t>(i + q) * m.row_stride;
      lane_blocks_quad(r, vd, m.cols / 8, p[0]);
      for (std::size_t q = 0; q < 4; ++q) out[i + q] = combine_lanes(p[q], r[q], vd, m.cols);
    }
    for (; i + 2 <= m.rows; i += 2) {
      const double* r0 = m.data + static_cast<std::ptrdiff_t>(i) * m.row_stride;
      const double* r1 = r0 + m.row_stride;
      lane_blocks_pair(r0, r1, vd, m.cols / 8, p[0], p[1]);
      out[i] = combine_lanes(p[0], r0, vd, m.cols);
      out[i + 1] = combine_lanes(p[1], r1, vd, m.cols);
    }
  }
  if (m.col_stride != 1) row.resize(m.cols);
  for (; i < m.rows; ++i) {
    const double* r = m.data + static_cast<std::ptrdiff_t>(i) * m.row_stride;
    if (m.col_stride != 1) {
      for (std::size_t k = 0; k < m.cols; ++k) row[k] = m(i, k);
      r = row.data();
    }
    out[i] = korvel_dot(r, vd, m.cols, lanes);
  }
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
