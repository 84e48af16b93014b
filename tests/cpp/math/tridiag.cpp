/*
 * Checks the tridiagonal solver in five ways: against a dense LU reference on random diagonally
 * dominant systems, against a known exact solution, for ignoring the corner coefficients a[0] and
 * c[n-1], for giving non-finite output on a zero leading diagonal entry, and for the error text of
 * its size checks. The two anonymous helpers build the reference solution and capture the thrown
 * error text. Each test passes a, b, c and d of one length n, with a below the diagonal, b on it,
 * c above it and d as the right-hand side.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "math/tridiag.hpp"

using dd::solve_tridiagonal;

namespace {

// Reference: the same system assembled as a dense matrix and solved by LU.
std::vector<double> dense_solve(const std::vector<double>& a, const std::vector<double>& b,
                                const std::vector<double>& c, const std::vector<double>& d) {
  const int n = static_cast<int>(d.size());
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n, n);
  Eigen::VectorXd rhs(n);
  for (int i = 0; i < n; ++i) {
    m(i, i) = b[i];
    // Row i holds a[i] left of the diagonal and c[i] right of it, so a[0] and c[n-1] never enter
    // the matrix.
    if (i > 0) m(i, i - 1) = a[i];
    if (i + 1 < n) m(i, i + 1) = c[i];
    rhs(i) = d[i];
  }
  // Row-pivoted LU is independent of the solver's own method and gives a reference that agrees to
  // round-off on the well-conditioned systems used here.
  Eigen::VectorXd x = m.partialPivLu().solve(rhs);
  return {x.data(), x.data() + n};
}

// Returns the text of the dd::InternalError thrown by the solver, or an empty string if the call
// returns normally; any other exception type propagates into the test.
std::string failure_text(const std::vector<double>& a, const std::vector<double>& b,
                         const std::vector<double>& c, const std::vector<double>& d) {
  try {
    (void)solve_tridiagonal(a, b, c, d);
  } catch (const dd::InternalError& e) {
    return e.text();
  }
  return "";
}

}  // namespace

TEST(Tridiagonal, MatchesDenseSolveOnDiagonallyDominantSystems) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // n = 2 is the smallest size that has both off-diagonals, and 200 gives a longer sweep.
  for (std::size_t n : {2u, 3u, 17u, 200u}) {
    std::vector<double> a(n), b(n), c(n), d(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = u(gen);
      c[i] = u(gen);
      // b lies in [2, 4) while |a| + |c| < 2, so every row is strictly diagonally dominant, which
      // is why a 1e-12 tolerance is enough.
      b[i] = 3.0 + u(gen);
      d[i] = 10.0 * u(gen);
    }
    const auto x = solve_tridiagonal(a, b, c, d);
    const auto ref = dense_solve(a, b, c, d);
    ASSERT_EQ(x.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-12) << "n=" << n << " i=" << i;
  }
}

TEST(Tridiagonal, DiscreteLaplacianWithUnitSolution) {
  const double any = 123.0;
  // With x all ones, the end rows give 2 - 1 = 1 and the middle row gives -1 + 2 - 1 = 0, which is
  // exactly d.
  const auto x = solve_tridiagonal(std::vector<double>{any, -1, -1}, std::vector<double>{2, 2, 2},
                                   std::vector<double>{-1, -1, any}, std::vector<double>{1, 0, 1});
  for (double v : x) EXPECT_NEAR(v, 1.0, 1e-15);
}

TEST(Tridiagonal, CornerCoefficientsNeverMatter) {
  std::vector<double> a{0.0, -1.0, 0.5, -0.25}, b{4, 5, 6, 7}, c{1.0, 0.5, -1.0, 0.0}, d{1, 2, 3, 4};
  const auto base = solve_tridiagonal(a, b, c, d);
  a[0] = 1e30;
  c[3] = std::numeric_limits<double>::quiet_NaN();
  // Exact equality: a huge a[0] and a NaN c[n-1] may not change a single bit of the result, so
  // neither value can reach any operation that produces x.
  EXPECT_EQ(solve_tridiagonal(a, b, c, d), base);

  // n = 1: x = d / b, whatever a[0] and c[0] hold.
  const auto one = solve_tridiagonal(std::vector<double>{9.0}, std::vector<double>{4.0},
                                     std::vector<double>{-7.0}, std::vector<double>{2.0});
  ASSERT_EQ(one.size(), 1u);
  // 2 / 4 is exactly 0.5, so the check can use exact equality.
  EXPECT_EQ(one[0], 0.5);
}

TEST(Tridiagonal, ZeroLeadingPivotPropagatesNonFinite) {
  // With b[0] = 0 the call is still expected to return rather than throw, and at least one entry
  // must come out non-finite; which entry is not checked.
  const auto x = solve_tridiagonal(std::vector<double>{0, 1, 1}, std::vector<double>{0, 2, 2},
                                   std::vector<double>{1, 1, 0}, std::vector<double>{1, 1, 1});
  bool non_finite = false;
  for (double v : x) non_finite = non_finite || !std::isfinite(v);
  EXPECT_TRUE(non_finite);
}

TEST(Tridiagonal, SizeChecksStopTheCall) {
  const std::vector<double> e;
  // An empty system is rejected before any length comparison.
  EXPECT_EQ(failure_text(e, e, e, e), "System size must be > 0");
  const std::vector<double> three{1, 2, 3}, two{1, 2};
  const std::string text = failure_text(three, two, three, three);
  // The diagonal's length comes first, the system size second.
  EXPECT_NE(text.find("left: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("right: 3"), std::string::npos) << text;
  // The same wording appears whichever of a, b or c has the wrong length.
  EXPECT_NE(failure_text(two, three, three, three).find("left: 2"), std::string::npos);
  EXPECT_NE(failure_text(three, three, two, three).find("left: 2"), std::string::npos);
}
