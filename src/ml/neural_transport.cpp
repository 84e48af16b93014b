// Surrogate forward pass and its weight loader.
#include "ml/neural_transport.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/lanes.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"

namespace dd {

namespace {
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

// The perceptron over rows of ten values. Each unit's sum runs over its
// inputs in order from +0.0, then takes its bias, exactly as one unit at a
// time would: a lane is one unit (layers 1 and 2) or one row (the input
// normalisation and layer 3), and lanes never meet.
//
// A second-layer product with a unit that the ReLU set to +0.0 is left out
// when that unit's weight row is finite: w * 0.0 is a zero, and a sum that
// starts at +0.0 never becomes -0.0, so adding it changes nothing.

// Rows normalised together at most: the lanes of the widest type.
constexpr std::size_t kMaxRows = 8;

// Per-call constants: the normalisation of kMaxRows rows in a row (ten values
// each, repeating) and the second-layer units that may be left out.
struct NetworkSetup {
  double mean[10 * kMaxRows], scale[10 * kMaxRows];
  std::size_t kept[64];  // 1: the unit's products always count
};

// Vectors of sums in flight per pass over a layer of `units` units: eight,
// or fewer where the layer is narrower.
template <class V, std::size_t units>
inline constexpr std::size_t kSumVectors = units / lanes_of<V> < 8 ? units / lanes_of<V> : 8;

template <class V>
DD_LANES_INLINE void network_setup(const TransportWeights& w, NetworkSetup& s) {
  for (std::size_t i = 0; i < 10; ++i) {
    const double scale = std::fmax(std::fabs(w.input_std[i]), 1e-8);
    for (std::size_t r = 0; r < 10 * kMaxRows; r += 10) {
      s.scale[r + i] = scale;
      s.mean[r + i] = w.input_mean[i];
    }
  }
  constexpr std::size_t L = lanes_of<V>;
  for (std::size_t j = 0; j < 64; ++j) {
    const double* row = w.w2.data() + j * 32;
    MaskOf<V> bad = not_finite(load<V>(row));
    for (std::size_t k = L; k < 32; k += L) bad = bad | not_finite(load<V>(row + k));
    s.kept[j] = any(bad) ? 1 : 0;
  }
}

template <class V>
DD_LANES_INLINE V relu_lanes(V v) {
  return select<V>(v > splat<V>(0.0), v, splat<V>(0.0));
}

// Layers 1 and 2 of one normalised row z: the 32 second-layer values after
// their ReLU.
template <class V>
DD_LANES_INLINE void hidden_layers(const TransportWeights& w, const NetworkSetup& s, const double* z, double* h2) {
  constexpr std::size_t L = lanes_of<V>, Q1 = kSumVectors<V, 64>, Q2 = kSumVectors<V, 32>;
  alignas(32) double h1[64];
  for (std::size_t j0 = 0; j0 < 64; j0 += Q1 * L) {
    V acc[Q1];
#pragma GCC unroll 8
    for (V& a : acc) a = splat<V>(0.0);
    for (std::size_t i = 0; i < 10; ++i) {
      const V zi = splat<V>(z[i]);
      const double* row = w.w1.data() + i * 64 + j0;
#pragma GCC unroll 8
      for (std::size_t q = 0; q < Q1; ++q) acc[q] = acc[q] + load<V>(row + q * L) * zi;
    }
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Q1; ++q)
      store(h1 + j0 + q * L, relu_lanes(acc[q] + load<V>(w.b1.data() + j0 + q * L)));
  }
  // The units whose products count, ascending (built without branches).
  std::size_t live[64], n_live = 0;
  for (std::size_t j = 0; j < 64; ++j) {
    live[n_live] = j;
    n_live += static_cast<std::size_t>(h1[j] > 0.0) | s.kept[j];
  }
  for (std::size_t k0 = 0; k0 < 32; k0 += Q2 * L) {
    V acc[Q2];
#pragma GCC unroll 8
    for (V& a : acc) a = splat<V>(0.0);
    for (std::size_t t = 0; t < n_live; ++t) {
      const std::size_t j = live[t];
      const V hj = splat<V>(h1[j]);
      const double* row = w.w2.data() + j * 32 + k0;
#pragma GCC unroll 8
      for (std::size_t q = 0; q < Q2; ++q) acc[q] = acc[q] + load<V>(row + q * L) * hj;
    }
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Q2; ++q)
      store(h2 + k0 + q * L, relu_lanes(acc[q] + load<V>(w.b2.data() + k0 + q * L)));
  }
}

// The normalised values z of R rows (R = lanes_of<VR>), row after row: the
// 10 R values of the rows are contiguous, and so are mean and scale.
template <class VR>
DD_LANES_INLINE void normalise_rows(const NetworkSetup& s, const double* x, double* z) {
  constexpr std::size_t R = lanes_of<VR>;
  for (std::size_t v = 0; v < 10 * R; v += R)
    store(z + v, (load<VR>(x + v) - load<VR>(s.mean + v)) / load<VR>(s.scale + v));
}

// The three output sums y of R rows from their second-layer values
// h2t[k * R + r], a lane per row.
template <class VR>
DD_LANES_INLINE void output_rows(const TransportWeights& w, const double* h2t, double* y) {
  constexpr std::size_t R = lanes_of<VR>;
  VR acc[3] = {splat<VR>(0.0), splat<VR>(0.0), splat<VR>(0.0)};
  for (std::size_t k = 0; k < 32; ++k) {
    const VR hk = load<VR>(h2t + k * R);
#pragma GCC unroll 3
    for (std::size_t o = 0; o < 3; ++o) acc[o] = acc[o] + splat<VR>(w.w3[k * 3 + o]) * hk;
  }
  for (std::size_t o = 0; o < 3; ++o) {
    const VR t = acc[o] + splat<VR>(w.b3[o]);
    for (std::size_t r = 0; r < R; ++r) y[r * 3 + o] = lane(t, r);
  }
}

// R rows (R = lanes_of<VR>) of x into their output sums y, units V at a time.
template <class V, class VR>
DD_LANES_INLINE void network_group(const TransportWeights& w, const NetworkSetup& s, const double* x, double* y) {
  constexpr std::size_t R = lanes_of<VR>;
  alignas(32) double z[10 * R], h2[32], h2t[32 * R];
  normalise_rows<VR>(s, x, z);
  for (std::size_t r = 0; r < R; ++r) {
    hidden_layers<V>(w, s, z + r * 10, h2);
    for (std::size_t k = 0; k < 32; ++k) h2t[k * R + r] = h2[k];
  }
  output_rows<VR>(w, h2t, y);
}

// The output sums (before the softplus) of n rows of ten values.
template <class V>
DD_LANES_INLINE void network_sums(const TransportWeights& w, const double* x, std::size_t n, double* y) {
  NetworkSetup s;
  network_setup<V>(w, s);
  constexpr std::size_t R = lanes_of<V>;
  std::size_t r = 0;
  for (; r + R <= n; r += R) network_group<V, V>(w, s, x + r * 10, y + r * 3);
  for (; r < n; ++r) network_group<V, double>(w, s, x + r * 10, y + r * 3);
}

struct NetworkSums {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const TransportWeights& w, const double* x, std::size_t n, double* y) {
    network_sums<V>(w, x, n, y);
  }
};

// The three outputs of each of n rows of ten values into y: the sums, then
// softplus(sum) * output_scale in place.
void network_rows(const TransportWeights& w, const double* x, std::size_t n, double* y) {
  run_tiered<NetworkSums>(w, x, n, y);
  for (std::size_t i = 0; i < n * 3; ++i) y[i] = softplus(y[i]) * w.output_scale[i % 3];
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
  if (!model.weights || x.size() != 10) return fallback(x);
  std::array<double, 3> out;
  network_rows(*model.weights, x.data(), 1, out.data());
  return out;
}

void neural_transport_forward_rows(const NeuralTransportModel& model, const double* x, std::size_t n,
                                   std::size_t k, double* out) {
  if (model.weights && k == 10) return network_rows(*model.weights, x, n, out);
  for (std::size_t r = 0; r < n; ++r) {
    const auto y = fallback(std::span<const double>(x + r * k, k));
    for (std::size_t o = 0; o < 3; ++o) out[r * 3 + o] = y[o];
  }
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
