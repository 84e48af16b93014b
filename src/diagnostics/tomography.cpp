// Geometry matrix and projected-gradient reconstruction.
#include "diagnostics/tomography.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <new>

#include "base/error.hpp"
#include "base/grid.hpp"
#include "base/numfmt.hpp"
#include "diagnostics/sensors.hpp"

namespace dd {

namespace {
std::size_t pixel_count(std::uint64_t res) {
  // Guarantees that res² doubles, in bytes, fit in ptrdiff_t before res * res is formed. When res
  // = 0, the division is skipped and the count is 0.
  if (res > 0 && res > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(double) / res) throw std::bad_alloc();
  return static_cast<std::size_t>(res * res);
}
}  // namespace

Tomography make_tomography(const std::vector<Chord>& chords, std::array<double, 2> r_range,
                           std::array<double, 2> z_range, std::uint64_t res, double lambda_reg) {
  // Bounds res before grid_axis builds two axes of res nodes each.
  if (res > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(double)) throw std::bad_alloc();
  Tomography t;
  double dr, dz;
  t.r_nodes = grid_axis(res, r_range[0], r_range[1], dr);
  t.z_nodes = grid_axis(res, z_range[0], z_range[1], dz);
  check_index(1, t.r_nodes.size());
  const std::size_t pixels = pixel_count(res);
  t.geometry = Array2(chords.size(), pixels, 0.0);
  // A signed copy of res, saturated at INT64_MAX, so the signed cell indices can be compared
  // without mixing signedness.
  const auto n = static_cast<std::int64_t>(res > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : res);
  for (std::size_t c = 0; c < chords.size(); ++c) {
    const Chord& ch = chords[c];
    const double d_r = ch.r1 - ch.r0;
    const double d_z = ch.z1 - ch.z0;
    // Each chord's length is split over 100 samples, so a chord lying wholly inside the grid adds
    // its full length to its row. For example, a 2 m chord adds 0.02 per sample.
    const double weight = std::sqrt(d_z * d_z + d_r * d_r) / 100.0;
    double* row = t.geometry.row(c);
    for (int l = 0; l < 100; ++l) {
      // Dividing by 99 puts s in [0, 1] with both chord endpoints sampled.
      const double s = static_cast<double>(l) / 99.0;
      const double r_s = d_r * s + ch.r0;
      const double z_s = s * d_z + ch.z0;
      // floor, unlike truncation, sends samples just below the range to -1, so they are skipped
      // instead of landing in cell 0.
      const std::int64_t i = saturating_i64(std::floor((r_s - r_range[0]) / dr));
      const std::int64_t j = saturating_i64(std::floor((z_s - z_range[0]) / dz));
      if (j >= n || i >= n || i < 0 || j < 0) continue;
      // This column index matches the layout of the geometry field: R cell i plus res times Z cell
      // j.
      row[static_cast<std::size_t>(i) + static_cast<std::size_t>(res) * static_cast<std::size_t>(j)] += weight;
    }
  }
  t.res = res;
  t.lambda_reg = lambda_reg;
  return t;
}

std::vector<double> tomography_reconstruct(const Tomography& t, const std::vector<double>& signals) {
  const std::size_t chords = t.geometry.rows;
  if (signals.size() != chords) {
    internal_failure(fmt("assertion `left == right` failed: Signal length {} != chord count {}\n  left: {}\n right: {}",
                         signals.size(), chords, signals.size(), chords));
  }
  const std::size_t m = t.geometry.cols;
  using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // Views the row-major geometry and the signals in place for Eigen, without copying them.
  const Eigen::Map<const Mat> g(t.geometry.data.data(), static_cast<Eigen::Index>(chords), static_cast<Eigen::Index>(m));
  const Eigen::Map<const Eigen::VectorXd> s(signals.data(), static_cast<Eigen::Index>(chords));
  (void)checked_elements(m, m);
  // G^T G (m × m) and G^T s are formed once. Each iteration then costs a single m × m product.
  const Eigen::MatrixXd normal = g.transpose() * g;
  const Eigen::VectorXd b = g.transpose() * s;
  double sum_sq = 0.0;
  for (double v : t.geometry.data) sum_sq += v * v;
  const double lambda = t.lambda_reg;
  // The squared Frobenius norm of G is at least the largest eigenvalue of G^T G, so this step
  // stays at or below 1/L for the regularised objective. The 1e-10 keeps the step finite when G is
  // all zero and lambda is 0.
  const double step = 1.0 / (sum_sq + lambda + 1e-10);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(m));
  Eigen::VectorXd x_prev = x;
  Eigen::VectorXd y(static_cast<Eigen::Index>(m)), grad(static_cast<Eigen::Index>(m));
  // A fixed 1000 iterations are run, with no convergence test; the result is whatever x holds
  // after the last one.
  for (int k = 0; k < 1000; ++k) {
    // Nesterov-style momentum: 0 at k = 0, 0.5 at k = 3, and approaching 1 as k grows.
    const double momentum = static_cast<double>(k) / (static_cast<double>(k) + 3.0);
    y = x + momentum * (x - x_prev);
    grad.noalias() = normal * y;
    x_prev = x;
    for (Eigen::Index p = 0; p < x.size(); ++p) {
      // This is the gradient of ½‖Gx − s‖² + ½λ‖x‖², evaluated at the extrapolated point y.
      const double gp = grad[p] + lambda * y[p] - b[p];
      // Projects onto x ≥ 0 after the gradient step. fmax also returns 0 if the step yields NaN.
      x[p] = std::fmax(y[p] - step * gp, 0.0);
    }
  }
  return std::vector<double>(x.data(), x.data() + x.size());
}

}  // namespace dd
