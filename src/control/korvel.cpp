// Petri-net kernels.
#include "control/korvel.hpp"

#include "core/error.hpp"
#include "math/random.hpp"

namespace dd {

namespace {

double clamp_probability(double p) {
  if (p < 0.0) return 0.0;
  if (p > 1.0) return 1.0;
  return p;  // NaN stays NaN and never fires
}

}  // namespace

std::vector<double> korvel_sample_firing(const std::vector<double>& p_fire, std::uint64_t n_passes,
                                         std::uint64_t seed, bool antithetic) {
  const std::size_t n_items = p_fire.size();
  std::vector<double> p(n_items);
  for (std::size_t i = 0; i < n_items; ++i) p[i] = clamp_probability(p_fire[i]);
  // 32-bit hit counters wrap after 2^32 - 1 hits, far beyond practical pass counts.
  std::vector<std::uint32_t> hits(n_items, 0);
  ChaCha12Rng rng = ChaCha12Rng::from_seed_u64(seed);

  if (antithetic && n_passes >= 2) {
    const std::uint64_t rounds = n_passes / 2 + n_passes % 2;
    const bool odd = n_passes % 2 == 1;
    for (std::uint64_t r = 0; r < rounds; ++r) {
      const bool paired = !(odd && r + 1 == rounds);
      for (std::size_t i = 0; i < n_items; ++i) {
        const double u = unit_from_high53(rng.next_u64());
        if (p[i] > u) ++hits[i];
        if (paired && p[i] > 1.0 - u) ++hits[i];
      }
    }
  } else {
    for (std::uint64_t k = 0; k < n_passes; ++k) {
      for (std::size_t i = 0; i < n_items; ++i) {
        const double u = unit_from_high53(rng.next_u64());
        if (p[i] > u) ++hits[i];
      }
    }
  }

  const double denom = static_cast<double>(n_passes > 1 ? n_passes : 1);
  std::vector<double> out(n_items);
  for (std::size_t i = 0; i < n_items; ++i) out[i] = static_cast<double>(hits[i]) / denom;
  return out;
}

double korvel_dot(const double* a, std::size_t stride_a, const double* b, std::size_t n, bool lanes) {
  if (lanes && n >= 8) {
    double p[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const std::size_t blocks = n / 8;
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      const std::size_t base = blk * 8;
      for (std::size_t k = 0; k < 8; ++k) p[k] += a[(base + k) * stride_a] * b[base + k];
    }
    double sum = 0.0 + (p[0] + p[4]);
    sum += p[1] + p[5];
    sum += p[2] + p[6];
    sum += p[3] + p[7];
    for (std::size_t k = blocks * 8; k < n; ++k) sum += a[k * stride_a] * b[k];
    return sum;
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += a[k * stride_a] * b[k];
  return sum;
}

std::vector<double> korvel_matvec(const KorvelMatrix& m, const KorvelVector& v) {
  check(v.data.size() == m.cols, "korvel_matvec: vector length differs from the column count");
  std::vector<double> out(m.rows);
  const bool lanes = m.rows_unit && v.unit;
  for (std::size_t i = 0; i < m.rows; ++i) out[i] = korvel_dot(m.data.data() + i * m.cols, 1, v.data.data(), m.cols, lanes);
  return out;
}

std::vector<double> korvel_matvec_transposed(const KorvelMatrix& m, const KorvelVector& v) {
  check(v.data.size() == m.rows, "korvel_matvec_transposed: vector length differs from the row count");
  std::vector<double> out(m.cols);
  const bool lanes = m.cols_unit && v.unit;
  for (std::size_t j = 0; j < m.cols; ++j) out[j] = korvel_dot(m.data.data() + j, m.cols, v.data.data(), m.rows, lanes);
  return out;
}

std::vector<double> korvel_marking_update_matrix(const KorvelVector& marking, const KorvelMatrix& w_in,
                                                 const KorvelMatrix& w_out, const KorvelVector& firing) {
  const std::vector<double> consumed = korvel_matvec_transposed(w_in, firing);
  const std::vector<double> produced = korvel_matvec(w_out, firing);
  const std::size_t n = marking.data.size();
  check(consumed.size() == n && produced.size() == n, "korvel_marking_update: shapes differ from the marking");
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) {
    double x = (marking.data[j] - consumed[j]) + produced[j];
    if (x < 0.0) {
      x = 0.0;
    } else if (x > 1.0) {
      x = 1.0;
    }
    out[j] = x;
  }
  return out;
}

std::vector<double> korvel_marking_update_vector(const std::vector<double>& marking, const std::vector<double>& pre,
                                                 const std::vector<double>& post, const std::vector<double>& firing) {
  const std::size_t n = marking.size();
  check(pre.size() == n && post.size() == n && firing.size() == n, "korvel_marking_update: vector lengths differ");
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j] = (marking[j] - pre[j] * firing[j]) + post[j] * firing[j];
  return out;
}

}  // namespace dd
