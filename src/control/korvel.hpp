// Petri-net controller kernels: seeded Monte-Carlo firing estimates, marking
// updates and dense transition activations.
#pragma once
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

// Dense row-major matrix copy that remembers whether the caller's rows and
// columns were stored with unit element stride: that decides the summation
// order of the products below.
struct KorvelMatrix {
  std::vector<double> data;  // row-major
  std::size_t rows = 0, cols = 0;
  bool rows_unit = false;  // elements of one row adjacent in the caller's array
  bool cols_unit = false;  // elements of one column adjacent
};

struct KorvelVector {
  std::vector<double> data;
  bool unit = false;
};

// Sum of a[k * stride_a] * b[k] for k < n. With `lanes` (both operands of
// unit stride in the caller's arrays and n >= 8): eight partial sums over the
// complete blocks of eight, combined pairwise (p0+p4, p1+p5, p2+p6, p3+p7),
// then the tail one by one. Otherwise one running sum in index order.
double korvel_dot(const double* a, std::size_t stride_a, const double* b, std::size_t n, bool lanes);

// M v, one value per row of M.
std::vector<double> korvel_matvec(const KorvelMatrix& m, const KorvelVector& v);

// M^T v, one value per column of M (the rows of M^T are M's columns).
std::vector<double> korvel_matvec_transposed(const KorvelMatrix& m, const KorvelVector& v);

// clip((m - W_in^T f) + W_out f, 0, 1); shapes already checked.
std::vector<double> korvel_marking_update_matrix(const KorvelVector& marking, const KorvelMatrix& w_in,
                                                 const KorvelMatrix& w_out, const KorvelVector& firing);

// (m - pre f) + post f element by element, unclipped; equal lengths.
std::vector<double> korvel_marking_update_vector(const std::vector<double>& marking, const std::vector<double>& pre,
                                                 const std::vector<double>& post, const std::vector<double>& firing);

}  // namespace dd
