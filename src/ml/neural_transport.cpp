// Surrogate forward pass and its weight loader.
#include "ml/neural_transport.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/numfmt.hpp"

namespace dd {

namespace {
double relu(double x) { return x > 0.0 ? x : 0.0; }

// Four units per vector: element-wise adds keep each unit's own order.
typedef double Vec4 __attribute__((vector_size(32)));

// max(x, c) that lets a NaN x through.
double max_keep_nan(double x, double c) { return std::isnan(x) ? x : (x > c ? x : c); }
double min_keep_nan(double x, double c) { return std::isnan(x) ? x : (x < c ? x : c); }

std::array<double, 3> fallback(std::span<const double> x) {
  const std::size_t m = x.size();
  auto sq = [](double v) { return v * v; };
  const double a = m >= 1 ? sq(std::fmax(x[0] - 4.0, 0.0)) : 0.0;
  const double b = m >= 2 ? 0.6 * sq(std::fmax(x[1] - 3.5, 0.0)) : 0.0;
  const double c = m >= 3 ? 0.1 + 0.5 * sq(std::fmax(x[2] - 2.5, 0.0)) : 0.1;
  const double d = m >= 4 ? 1.0 + 0.08 * std::fmax(x[3], 0.0) : 1.0;
  const double e = m >= 5 ? 0.05 * std::fmax(x[4], 0.0) : 0.0;
  const double f = m >= 6 ? 1.0 + 0.03 * (std::fmax(x[5], 1.0) - 1.0) : 1.0;
  double g = 1.0;
  if (m >= 7) {
    g = 1.0 + 0.02 * std::fabs(std::fmax(x[6], 0.0) - 3.0);
    if (m >= 10) g = g + 0.01 * std::fabs(std::fmax(x[9], 0.1) - 3.0);
  }
  const double h = m >= 8 ? 1.0 + 0.2 * std::fmax(x[7], 0.0) : 1.0;
  const double v = m >= 9 ? x[8] : 0.5;
  const double k = (1.0 / h) * (1.0 / d);
  return {std::fmax(a * (k * std::fmin(g, 2.0)), 0.0), std::fmax(b * (k * f), 0.0),
          std::fmax((1.0 + 0.1 * min_keep_nan(max_keep_nan(v, 0.0), 1.0)) * (e + c), 0.0)};
}

// The unit loops are element-wise, so wider vectors keep every sum's order.
__attribute__((target_clones("arch=x86-64-v4", "default"))) std::array<double, 3> network(
    const TransportWeights& w, std::span<const double> x) {
  std::array<double, 10> z;
  for (std::size_t i = 0; i < 10; ++i) {
    const double s = std::fmax(std::fabs(w.input_std[i]), 1e-8);
    z[i] = (x[i] - w.input_mean[i]) / s;
  }
  // Input-major loops: each unit's sum still runs over the inputs in order
  // from 0.0, and the inner loop over units vectorises.
  std::array<double, 64> h1{};
  for (std::size_t i = 0; i < 10; ++i) {
    const double* row = w.w1.data() + i * 64;
    for (std::size_t j = 0; j < 64; ++j) h1[j] += row[j] * z[i];
  }
  for (std::size_t j = 0; j < 64; ++j) h1[j] = relu(h1[j] + w.b1[j]);
  // The 32 sums of the second layer stay in registers.
  Vec4 acc2[8] = {};
  for (std::size_t j = 0; j < 64; ++j) {
    const double* row = w.w2.data() + j * 32;
    const double hj = h1[j];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < 8; ++q) {
      const double* r = row + 4 * q;
      acc2[q] += Vec4{r[0], r[1], r[2], r[3]} * hj;
    }
  }
  std::array<double, 32> h2;
  for (std::size_t k = 0; k < 32; ++k) h2[k] = relu(acc2[k / 4][k % 4] + w.b2[k]);
  // The three output sums advance together (independent chains), each over
  // the units in order.
  double acc3[3] = {0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < 32; ++k) {
#pragma GCC unroll 3
    for (std::size_t o = 0; o < 3; ++o) acc3[o] += w.w3[k * 3 + o] * h2[k];
  }
  std::array<double, 3> out;
  for (std::size_t o = 0; o < 3; ++o) out[o] = softplus(acc3[o] + w.b3[o]) * w.output_scale[o];
  return out;
}

std::string open_message(std::string_view path, std::string_view reason) {
  return "Failed to open npz '" + std::string(path) + "': " + std::string(reason);
}
}  // namespace

double softplus(double y) {
  if (y > 20.0) return y;
  if (y < -20.0) return std::exp(y);
  return std::log(std::exp(y) + 1.0);
}

std::array<double, 3> neural_transport_forward(const NeuralTransportModel& model, std::span<const double> x) {
  if (model.weights && x.size() == 10) return network(*model.weights, x);
  return fallback(x);
}

Status validate_weight_shapes(const TransportArchiveArrays& w) {
  auto shape2 = [](const npz::Array& a) { return fmt_shape(a.dim(0), a.dim(1)); };
  auto is2 = [](const npz::Array& a, std::uint64_t r, std::uint64_t c) { return a.dim(0) == r && a.dim(1) == c; };
  if (!is2(w.w1, 10, 64)) return FusionError::config(fmt("Invalid w1 shape {}, expected ({}, {})", shape2(w.w1), 10, 64));
  if (w.b1.dim(0) != 64) return FusionError::config(fmt("Invalid b1 length {}, expected {}", w.b1.dim(0), 64));
  if (!is2(w.w2, 64, 32)) return FusionError::config(fmt("Invalid w2 shape {}, expected ({}, {})", shape2(w.w2), 64, 32));
  if (w.b2.dim(0) != 32) return FusionError::config(fmt("Invalid b2 length {}, expected {}", w.b2.dim(0), 32));
  if (!is2(w.w3, 32, 3)) return FusionError::config(fmt("Invalid w3 shape {}, expected ({}, {})", shape2(w.w3), 32, 3));
  if (w.b3.dim(0) != 3) return FusionError::config(fmt("Invalid b3 length {}, expected {}", w.b3.dim(0), 3));
  if (w.input_mean.dim(0) != 10 || w.input_std.dim(0) != 10) {
    return FusionError::config(fmt("Invalid input normalization lengths mean={}, std={}, expected {}",
                                   w.input_mean.dim(0), w.input_std.dim(0), 10));
  }
  if (w.output_scale.dim(0) != 3) {
    return FusionError::config(fmt("Invalid output_scale length {}, expected {}", w.output_scale.dim(0), 3));
  }
  return ok_status();
}

Result<TransportWeights> load_neural_transport_npz(std::string_view path) {
  auto archive = npz::Archive::open(path, [&](std::string_view reason) { return open_message(path, reason); });
  if (!archive) return std::move(archive).error();
  const npz::Archive& ar = archive.value();
  TransportArchiveArrays w;
  struct Key {
    const char* name;
    npz::Array TransportArchiveArrays::*field;
    std::vector<std::uint64_t> shape;
  };
  using A = TransportArchiveArrays;
  static const Key keys[] = {
      {"w1", &A::w1, {10, 64}},        {"b1", &A::b1, {64}},  {"w2", &A::w2, {64, 32}},
      {"b2", &A::b2, {32}},            {"w3", &A::w3, {32, 3}}, {"b3", &A::b3, {3}},
      {"input_mean", &A::input_mean, {10}}, {"input_std", &A::input_std, {10}}, {"output_scale", &A::output_scale, {3}},
  };
  // All nine are read before any shape is checked, so a wrong shape cannot end
  // the load early; once one is seen the load will fail, and no more values
  // are kept.
  bool doomed = false;
  for (const Key& k : keys) {
    const npz::Keep keep = [&](const std::vector<std::uint64_t>& shape) -> std::uint64_t {
      return !doomed && shape == k.shape ? UINT64_MAX : 0;
    };
    auto r = ar.read(k.name, npz::Elem::F64, k.shape.size(), keep);
    if (!r) return FusionError::config(fmt("Failed to read {} from npz: {}", k.name, r.reason()));
    if (r.value().shape != k.shape) doomed = true;
    w.*(k.field) = std::move(r).value();
  }
  if (auto st = validate_weight_shapes(w); !st) return std::move(st).error();
  return TransportWeights{std::move(w.w1).row_major(),         std::move(w.b1).row_major(),
                          std::move(w.w2).row_major(),         std::move(w.b2).row_major(),
                          std::move(w.w3).row_major(),         std::move(w.b3).row_major(),
                          std::move(w.input_mean).row_major(), std::move(w.input_std).row_major(),
                          std::move(w.output_scale).row_major()};
}

}  // namespace dd
