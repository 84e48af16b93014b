#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "math/pinv.hpp"

using dd::Array2;
using dd::pseudo_inverse;

namespace {

Array2 matrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
  Array2 a(rows, cols);
  a.data = std::move(values);
  return a;
}

Eigen::MatrixXd to_eigen(const Array2& a) {
  Eigen::MatrixXd m(a.rows, a.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) m(i, j) = a(i, j);
  return m;
}

void expect_near(const Array2& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got.data[k], want[k], tol) << k;
}

// The four Moore-Penrose conditions, relative to the size of A and P.
void expect_moore_penrose(const Array2& a_in, const Array2& p_in, double tol) {
  const Eigen::MatrixXd a = to_eigen(a_in), p = to_eigen(p_in);
  ASSERT_EQ(p.rows(), a.cols());
  ASSERT_EQ(p.cols(), a.rows());
  const double sa = std::max(1.0, a.norm()), sp = std::max(1.0, p.norm());
  EXPECT_LT((a * p * a - a).norm(), tol * sa * sa * sp);
  EXPECT_LT((p * a * p - p).norm(), tol * sp * sp * sa);
  EXPECT_LT(((a * p).transpose() - a * p).norm(), tol * sa * sp);
  EXPECT_LT(((p * a).transpose() - p * a).norm(), tol * sa * sp);
}

Array2 random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  Array2 a(rows, cols);
  for (double& v : a.data) v = n(gen);
  return a;
}

}  // namespace

TEST(PseudoInverse, SatisfiesMoorePenroseConditions) {
  // Tall (the inverse solver's 8-column shape), wide, square.
  for (auto [m, n] : {std::pair{20, 8}, std::pair{3, 7}, std::pair{6, 6}}) {
    const Array2 a = random_matrix(m, n, m * 31 + n);
    const Array2 p = pseudo_inverse(a);
    expect_moore_penrose(a, p, 1e-12);
    // Full rank: the same as an independent complete orthogonal decomposition.
    const Eigen::MatrixXd ref = to_eigen(a).completeOrthogonalDecomposition().pseudoInverse();
    EXPECT_LT((to_eigen(p) - ref).norm(), 1e-10 * ref.norm()) << m << "x" << n;
  }
}

TEST(PseudoInverse, ZeroColumnsContributeNothing) {
  // 25 columns (the merge-sort path), three of them zero: rank 22. Their Gram
  // rows stay exactly zero, so their singular values are exactly dropped.
  Array2 a = random_matrix(30, 25, 3);
  for (std::size_t i = 0; i < 30; ++i) a(i, 3) = a(i, 10) = a(i, 24) = 0.0;
  const Array2 p = pseudo_inverse(a);
  for (std::size_t r = 0; r < 30; ++r) {
    EXPECT_EQ(p(3, r), 0.0);
    EXPECT_EQ(p(10, r), 0.0);
    EXPECT_EQ(p(24, r), 0.0);
  }
  expect_moore_penrose(a, p, 1e-12);
}

TEST(PseudoInverse, HandWorkedCases) {
  expect_near(pseudo_inverse(matrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1})), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0);
  expect_near(pseudo_inverse(matrix(2, 1, {3, 4})), {0.12, 0.16}, 1e-16);
  expect_near(pseudo_inverse(matrix(2, 2, {1, 0, 0, 0})), {1, 0, 0, 0}, 0.0);
  expect_near(pseudo_inverse(matrix(3, 2, {1, 2, 3, 4, 5, 6})),
              {-4.0 / 3.0, -1.0 / 3.0, 2.0 / 3.0, 13.0 / 12.0, 1.0 / 3.0, -5.0 / 12.0}, 1e-13);
}

TEST(PseudoInverse, ThresholdsAreAbsolute) {
  // Off-diagonal Gram sum 1e-16 < 1e-14: no rotation, so P is not A^-1.
  expect_near(pseudo_inverse(matrix(2, 2, {1e-8, 1e-8, 0, 1e-8})), {1e8, 0, 5e7, 5e7}, 1e-3);
  // sigma = 1e-13 <= 1e-12: dropped entirely.
  expect_near(pseudo_inverse(matrix(2, 2, {1e-13, 0, 0, 1e-13})), {0, 0, 0, 0}, 0.0);
}

TEST(PseudoInverse, EmptyShapesAndNonFiniteInput) {
  const Array2 no_rows = pseudo_inverse(Array2(0, 3));
  EXPECT_TRUE(no_rows.has_shape(3, 0));
  const Array2 no_cols = pseudo_inverse(Array2(4, 0));
  EXPECT_TRUE(no_cols.has_shape(0, 4));

  Array2 a = random_matrix(4, 3, 9);
  a(2, 1) = std::numeric_limits<double>::quiet_NaN();
  const Array2 p = pseudo_inverse(a);  // runs the sweep limit and returns
  EXPECT_TRUE(p.has_shape(3, 4));
}

TEST(PseudoInverse, ReadsStridedViews) {
  const Array2 a = random_matrix(4, 6, 11);
  Array2 at(6, 4);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 6; ++j) at(j, i) = a(i, j);
  EXPECT_EQ(pseudo_inverse(at.view().transposed()).data, pseudo_inverse(a).data);
}
