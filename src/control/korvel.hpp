// Petri-net controller kernels: seeded Monte-Carlo firing estimates, marking
// updates and dense transition activations.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dd {

// Fraction of `n_passes` Bernoulli samples in which each transition fired,
// with probabilities clamped to [0, 1] (NaN never fires). The generator is a
// ChaCha12 stream keyed from `seed`; `antithetic` pairs every uniform u with
// 1 - u (n_passes >= 2 only).
std::vector<double> korvel_sample_firing(const std::vector<double>& p_fire, std::uint64_t n_passes,
                                         std::uint64_t seed, bool antithetic);

// Rounds per block of korvel_count_rounds: a round adds at most 2 to a
// counter, so a block's 32-bit counts cannot wrap.
inline constexpr std::uint64_t kKorvelFoldRounds = 0xffffffffu / 2;

// The sampler's counting: `rounds` rounds of the ChaCha12 stream of `key`
// from its start, every element of `p` (clamped probabilities) meeting one
// draw per round in element order; the first `paired_rounds` rounds also
// count p > 1 - u. Counts are kept in 32 bits per block of at most
// `fold_rounds` rounds and each block is added to the 64-bit `totals`, so no
// count wraps, whatever the number of rounds.
void korvel_count_rounds(const std::vector<double>& p, const std::array<std::uint32_t, 8>& key,
                         std::uint64_t rounds, std::uint64_t paired_rounds, std::uint64_t* totals,
                         std::uint64_t fold_rounds = kKorvelFoldRounds);

// One stretch of a sampling pass: hits[k] += p[k] > u_k, and in a paired
// round also += p[k] > 1 - u_k, where u_k = (draws[k] >> 11) 2^-53.
void korvel_count_hits(const double* p, const std::uint64_t* draws, std::size_t m, bool paired,
                       std::uint32_t* hits);

// Read-only matrix with element strides. The caller's layout decides the
// summation order of the products below, so the view says whether one row's
// (or one column's) elements were adjacent in the caller's array.
struct KorvelMatrix {
  const double* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 0;  // elements
  bool rows_unit = false;  // elements of one row adjacent
  bool cols_unit = false;  // elements of one column adjacent

  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
};

struct KorvelVector {
  const double* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;  // elements
  bool unit = false;

  double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// Sum of a[k] * b[k] for k < n (a, b contiguous). With `lanes`: eight
// partial sums over the complete blocks of eight, combined as
// 0 + (p0 + p4), + (p1 + p5), + (p2 + p6), + (p3 + p7), then the remaining
// products one by one. Without: one running sum from 0 in index order.
double korvel_dot(const double* a, const double* b, std::size_t n, bool lanes);

// M v, one value per row of M. Unit-stride rows and vector of 8 or more
// elements sum in eight lanes; anything else sums in index order.
std::vector<double> korvel_matvec(const KorvelMatrix& m, const KorvelVector& v);

// M^T v, one value per column of M (the rows of M^T are M's columns).
std::vector<double> korvel_matvec_transposed(const KorvelMatrix& m, const KorvelVector& v);

// clip((m - W_in^T f) + W_out f, 0, 1), NaN kept; shapes already checked.
std::vector<double> korvel_marking_update_matrix(const KorvelVector& marking, const KorvelMatrix& w_in,
                                                 const KorvelMatrix& w_out, const KorvelVector& firing);

// (m - pre f) + post f element by element, unclipped; equal lengths.
std::vector<double> korvel_marking_update_vector(const KorvelVector& marking, const KorvelVector& pre,
                                                 const KorvelVector& post, const KorvelVector& firing);

}  // namespace dd
