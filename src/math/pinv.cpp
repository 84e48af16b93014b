// Pseudo-inverse through the Jacobi eigen-decomposition of the Gram matrix.
// The loops fix the order of every sum and the tie-breaking of the eigenvalue
// sort, so results are reproducible to the bit.
#include "math/pinv.hpp"

#include <cmath>
#include <vector>

namespace dd {

namespace {

// Builds the Moore-Penrose pseudo-inverse of an m x n matrix A. It forms the Gram matrix A^T A and
// diagonalises it in place with cyclic Jacobi rotations, collecting the rotations in V. The
// eigenvalue indices are sorted in descending order with a stable sort, and the leading min(m, n)
// become singular values sigma = sqrt(lambda). It then forms U columns as A v / sigma and sums v
// u^T / sigma into P.
constexpr int kMaxSweeps = 100;
constexpr double kOffTol = 1e-14;      // stop when sum |G_ij|, i < j, falls below
constexpr double kPairTol = 1e-15;     // skip pairs smaller than this
constexpr double kLeftTol = 1e-14;     // form U columns above this sigma
constexpr double kKeepTol = 1e-12;     // sigma entering the pseudo-inverse

// a before b when lambda[a] > lambda[b]; ties and NaN keep their order.
bool before(const std::vector<double>& lambda, std::size_t a, std::size_t b) { return lambda[a] > lambda[b]; }

// This is a stable sort used for n <= 20: an element moves left only past entries it is strictly
// before.
void insertion_sort(std::vector<std::size_t>& order, const std::vector<double>& lambda) {
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::size_t key = order[i];
    std::size_t j = i;
    while (j > 0 && before(lambda, key, order[j - 1])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = key;
  }
}

// Sorts order[lo, hi) in descending lambda, using tmp (same length as order) as merge scratch.
void merge_sort(std::vector<std::size_t>& order, std::vector<std::size_t>& tmp, std::size_t lo, std::size_t hi,
                const std::vector<double>& lambda) {
  if (hi - lo < 2) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  merge_sort(order, tmp, lo, mid, lambda);
  merge_sort(order, tmp, mid, hi, lambda);
  std::size_t l = lo, r = mid, k = lo;
  while (l < mid && r < hi) {
    // Take from the right run only when strictly before: stable.
    if (before(lambda, order[r], order[l])) {
      tmp[k++] = order[r++];
    } else {
      tmp[k++] = order[l++];
    }
  }
  while (l < mid) tmp[k++] = order[l++];
  while (r < hi) tmp[k++] = order[r++];
  for (std::size_t q = lo; q < hi; ++q) order[q] = tmp[q];
}

}  // namespace

Array2 pseudo_inverse(const View2& a) {
  const std::size_t m = a.rows, n = a.cols;
  // A^T A has rank at most min(m, n), so only that many singular values are kept; for example m =
  // 3, n = 5 keeps the 3 largest.
  const std::size_t k_keep = m < n ? m : n;

  // Gram matrix, full square.
  Array2 g(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t r = 0; r < m; ++r) sum += a(r, i) * a(r, j);
      g(i, j) = sum;
    }
  }

  Array2 v(n, n);
  for (std::size_t i = 0; i < n; ++i) v(i, i) = 1.0;

  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double off = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) off += std::fabs(g(i, j));
    // If the off-diagonal sum never falls below kOffTol, the loop stops after kMaxSweeps and uses
    // the diagonal as it stands.
    if (off < kOffTol) break;

    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double gpq = g(p, q);
        if (std::fabs(gpq) < kPairTol) continue;
        const double gpp = g(p, p), gqq = g(q, q);
        // t is the smaller-magnitude root of t^2 + 2 theta t - 1 = 0, so |t| <= 1. Each branch
        // adds magnitudes to avoid cancellation; for example gpp = gqq gives theta = 0, t = 1 and
        // c = s = 1/sqrt(2).
        const double theta = (gqq - gpp) / (2.0 * gpq);
        const double root = std::sqrt(theta * theta + 1.0);
        const double t = theta >= 0.0 ? 1.0 / (theta + root) : -1.0 / (root - theta);
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;

        // These are the rotated diagonal entries; g(p, q) is then set to its exact target of 0
        // rather than computed.
        g(p, p) = c * c * gpp - 2.0 * s * c * gpq + s * s * gqq;
        g(q, q) = s * s * gpp + 2.0 * s * c * gpq + c * c * gqq;
        g(p, q) = 0.0;
        g(q, p) = 0.0;
        // Both the row and the column copies of entries p and q are written, which keeps g
        // symmetric for the next pair.
        for (std::size_t k = 0; k < n; ++k) {
          if (k == p || k == q) continue;
          const double gpk = g(p, k), gqk = g(q, k);
          const double new_pk = c * gpk - s * gqk;
          const double new_qk = s * gpk + c * gqk;
          g(p, k) = new_pk;
          g(q, k) = new_qk;
          g(k, p) = new_pk;
          g(k, q) = new_qk;
        }
        // The same rotation is applied to V's columns, so they end up as the eigenvectors of the
        // original Gram matrix.
        for (std::size_t l = 0; l < n; ++l) {
          const double vlp = v(l, p), vlq = v(l, q);
          v(l, p) = c * vlp - s * vlq;
          v(l, q) = s * vlp + c * vlq;
        }
      }
    }
  }

  std::vector<double> lambda(n);
  for (std::size_t i = 0; i < n; ++i) lambda[i] = g(i, i);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (n <= 20) {
    insertion_sort(order, lambda);
  } else {
    std::vector<std::size_t> tmp(n);
    merge_sort(order, tmp, 0, n, lambda);
  }

  std::vector<double> sigma(k_keep);
  Array2 vs(k_keep, n);
  for (std::size_t i = 0; i < k_keep; ++i) {
    const std::size_t col = order[i];
    // Rounding can leave small negative eigenvalues, and they are clamped to sigma = 0.
    sigma[i] = std::sqrt(std::fmax(lambda[col], 0.0));  // NaN counts as 0
    for (std::size_t l = 0; l < n; ++l) vs(i, l) = v(l, col);
  }

  Array2 u(m, k_keep);
  for (std::size_t i = 0; i < k_keep; ++i) {
    // For sigma <= kLeftTol the U column is not formed. kKeepTol is larger, so such columns are
    // also skipped when P is summed.
    if (!(sigma[i] > kLeftTol)) continue;
    const double inv = 1.0 / sigma[i];
    for (std::size_t r = 0; r < m; ++r) {
      double sum = 0.0;
      for (std::size_t l = 0; l < n; ++l) sum += a(r, l) * vs(i, l);
      u(r, i) = inv * sum;
    }
  }

  Array2 p(n, m);
  for (std::size_t i = 0; i < k_keep; ++i) {
    // A sigma between kLeftTol and kKeepTol gets a U column but no term in P.
    if (!(sigma[i] > kKeepTol)) continue;
    const double inv = 1.0 / sigma[i];
    for (std::size_t j = 0; j < n; ++j) {
      const double w = vs(i, j) * inv;
      for (std::size_t r = 0; r < m; ++r) p(j, r) += w * u(r, i);
    }
  }
  return p;
}

}  // namespace dd
