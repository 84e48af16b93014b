// Thomas algorithm: forward elimination, then back substitution.
#include "math/tridiag.hpp"

#include "base/error.hpp"
#include "base/numfmt.hpp"

namespace dd {

namespace {

void check_len_eq(std::size_t len, std::size_t n) {
  if (len != n) {
    internal_failure(fmt("assertion `left == right` failed\n  left: {}\n right: {}", len, n));
  }
}

}  // namespace

std::vector<double> solve_tridiagonal(std::span<const double> a, std::span<const double> b,
                                      std::span<const double> c, std::span<const double> d) {
  const std::size_t n = d.size();
  // The size is checked first, since b[0] is read next.
  if (n == 0) internal_failure("System size must be > 0");
  check_len_eq(a.size(), n);
  check_len_eq(b.size(), n);
  check_len_eq(c.size(), n);

  std::vector<double> cp(n, 0.0), dp(n, 0.0);
  cp[0] = c[0] / b[0];
  dp[0] = d[0] / b[0];
  for (std::size_t j = 1; j < n; ++j) {
    const double m = b[j] - cp[j - 1] * a[j];
    // cp[n-1] stays 0, so c[n-1] is never read; n = 1 skips the loop and gives x = d[0]/b[0].
    if (j < n - 1) cp[j] = c[j] / m;
    // A zero pivot m, or b[0] == 0, divides by zero; nothing here checks for it.
    dp[j] = (d[j] - a[j] * dp[j - 1]) / m;
  }

  // Back substitution in place: dp becomes x.
  for (std::size_t i = n - 1; i-- > 0;) dp[i] = dp[i] - cp[i] * dp[i + 1];
  return dp;
}

}  // namespace dd
