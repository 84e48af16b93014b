// Surrogate forward pass and its weight loader.
#include "ml/neural_transport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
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

}  // namespace

struct alignas(64) TransportNetwork {
  // Layers 1 and 2 on cache-line boundaries, so no vector load splits a line.
  // Row 64 of w2 is zeros, for unit 64, the zero unit (below).
  double w1[10 * 64], b1[64], w2[65 * 32], b2[32];
  // The normalisation of kMaxRows rows in a row (ten values each, repeating).
  double mean[10 * kMaxRows], scale[10 * kMaxRows];
  // Bit j: unit j's second-layer weights are not all finite, so its products
  // count even when the unit is zero.
  std::uint64_t counted;
};

namespace {

std::unique_ptr<const TransportNetwork> derive_network(const TransportWeights& w) {
  auto n = std::make_unique<TransportNetwork>();
  std::copy_n(w.w1.data(), 10 * 64, n->w1);
  std::copy_n(w.b1.data(), 64, n->b1);
  std::copy_n(w.w2.data(), 64 * 32, n->w2);
  std::fill_n(n->w2 + 64 * 32, 32, 0.0);
  std::copy_n(w.b2.data(), 32, n->b2);
  for (std::size_t i = 0; i < 10; ++i) {
    const double scale = std::fmax(std::fabs(w.input_std[i]), 1e-8);
    for (std::size_t r = 0; r < 10 * kMaxRows; r += 10) {
      n->scale[r + i] = scale;
      n->mean[r + i] = w.input_mean[i];
    }
  }
  n->counted = 0;
  for (std::size_t j = 0; j < 64; ++j) {
    bool finite = true;
    for (std::size_t k = 0; k < 32; ++k) finite = finite && std::isfinite(w.w2[j * 32 + k]);
    if (!finite) n->counted |= std::uint64_t{1} << j;
  }
  return n;
}

// Vectors of sums in flight per pass over a layer of `units` units: eight,
// or fewer where the layer is narrower.
template <class V, std::size_t units>
inline constexpr std::size_t kSumVectors = units / lanes_of<V> < 8 ? units / lanes_of<V> : 8;

// Rows whose second-layer sums advance side by side: as many as keep eight
// vectors of sums in flight.
template <class V>
inline constexpr std::size_t kRowsInFlight = 8 / kSumVectors<V, 32>;

template <class V>
DD_LANES_INLINE V relu_lanes(V v) {
  return select<V>(v > splat<V>(0.0), v, splat<V>(0.0));
}

// Layer 1 of one normalised row z: its 64 values after the ReLU into h1, and
// the units whose second-layer products count (bit j) as the result.
template <class V, CpuTier T>
DD_LANES_INLINE std::uint64_t first_layer(const TransportNetwork& net, const double* z, double* h1) {
  constexpr std::size_t L = lanes_of<V>, Q = kSumVectors<V, 64>;
  std::uint64_t live = net.counted;
  for (std::size_t j0 = 0; j0 < 64; j0 += Q * L) {
    V acc[Q];
#pragma GCC unroll 8
    for (V& a : acc) a = splat<V>(0.0);
    for (std::size_t i = 0; i < 10; ++i) {
      const V zi = splat<V>(z[i]);
      const double* row = net.w1 + i * 64 + j0;
#pragma GCC unroll 8
      for (std::size_t q = 0; q < Q; ++q) acc[q] = acc[q] + load<V>(row + q * L) * zi;
    }
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Q; ++q) {
      const V s = acc[q] + load<V>(net.b1 + j0 + q * L);
      const MaskOf<V> on = s > splat<V>(0.0);
      store(h1 + j0 + q * L, select<V>(on, s, splat<V>(0.0)));
      live |= std::uint64_t{lane_bits<V, T>(on)} << (j0 + q * L);
    }
  }
  return live;
}

// The second layer takes the units of a row from a list: the live ones in
// ascending order, then unit 64, the zero unit (value +0.0, weights +0.0),
// whose products leave every sum as it is. Rows side by side take the same
// number of steps, the shorter lists padded with the zero unit, so the only
// branch that depends on the data is the end of the longest list.
constexpr std::size_t kZeroUnit = 64;
constexpr std::size_t kListSize = 64 + 8;  // room for a whole group after the last unit
constexpr std::uint64_t kEachByte = 0x0101010101010101;

// For each byte b: the positions of its set bits, one per byte from the
// lowest (the rest zero), and their number.
struct UnitTable {
  std::uint64_t positions[256];
  std::uint8_t count[256];
};
constexpr UnitTable make_unit_table() {
  UnitTable t{};
  for (std::size_t b = 0; b < 256; ++b) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < 8; ++k)
      if ((b >> k) & 1) t.positions[b] |= std::uint64_t{k} << (8 * n++);
    t.count[b] = static_cast<std::uint8_t>(n);
  }
  return t;
}
constexpr UnitTable kUnitTable = make_unit_table();

// The units of `live` into list, as above; returns how many there are.
DD_LANES_INLINE std::size_t list_units(std::uint64_t live, std::uint8_t* list) {
  std::memset(list, kZeroUnit, kListSize);
  std::size_t n = 0;
  // Eight units at a time, stored whole: the bytes past the last unit are
  // overwritten by the next group, and after the last group by zero units.
  for (std::size_t g = 0; g < 64; g += 8) {
    const std::size_t bits = (live >> g) & 0xff;
    const std::uint64_t units = kUnitTable.positions[bits] + g * kEachByte;
    std::memcpy(list + n, &units, 8);
    n += kUnitTable.count[bits];
  }
  const std::uint64_t zero_units = kZeroUnit * kEachByte;
  std::memcpy(list + n, &zero_units, 8);
  return n;
}

// One unit's products added to Q vectors of sums of second-layer units from k0.
template <class V, std::size_t Q>
DD_LANES_INLINE void add_unit(const TransportNetwork& net, const double* h1, std::size_t j, std::size_t k0,
                              V* acc) {
  constexpr std::size_t L = lanes_of<V>;
  const V hj = splat<V>(h1[j]);
  const double* row = net.w2 + j * 32 + k0;
#pragma GCC unroll 8
  for (std::size_t q = 0; q < Q; ++q) acc[q] = acc[q] + load<V>(row + q * L) * hj;
}

// f(p) for p = 0, 1, ..., P - 1, written out (arrays indexed by p stay in
// registers). The f given are lambdas marked DD_ROW_INLINE: like every helper
// of a tier kernel they must be inlined into it.
#define DD_ROW_INLINE __attribute__((always_inline))
template <class F, std::size_t... p>
DD_LANES_INLINE void each_row_of(F& f, std::index_sequence<p...>) {
  (f(std::integral_constant<std::size_t, p>{}), ...);
}
template <std::size_t P, class F>
DD_LANES_INLINE void each_row(F f) {
  each_row_of(f, std::make_index_sequence<P>{});
}

// Layer-1 values of a row, with the zero unit after them (a stride that
// keeps each row on a cache-line boundary).
constexpr std::size_t kH1Stride = 72;

// Layer 2 of P rows side by side (row p: its layer-1 values h1 + kH1Stride p
// and unit list lists + kListSize p, steps long), each in its own unit order:
// the 32 values after the ReLU of row p into h2t[k * R + lane0 + p].
template <class V, std::size_t P>
DD_LANES_INLINE void second_layer(const TransportNetwork& net, const double* h1, const std::uint8_t* lists,
                                  std::size_t steps, double* h2t, std::size_t R, std::size_t lane0) {
  constexpr std::size_t L = lanes_of<V>, Q = kSumVectors<V, 32>;
  for (std::size_t k0 = 0; k0 < 32; k0 += Q * L) {
    V acc[P][Q];
    each_row<P>([&](auto p) DD_ROW_INLINE {
#pragma GCC unroll 8
      for (V& a : acc[p]) a = splat<V>(0.0);
    });
    for (std::size_t t = 0; t < steps; ++t)
      each_row<P>([&](auto p) DD_ROW_INLINE { add_unit<V, Q>(net, h1 + kH1Stride * p, lists[kListSize * p + t], k0, acc[p]); });
    each_row<P>([&](auto p) DD_ROW_INLINE {
      alignas(64) double h2[Q * L];
#pragma GCC unroll 8
      for (std::size_t q = 0; q < Q; ++q) store(h2 + q * L, relu_lanes(acc[p][q] + load<V>(net.b2 + k0 + q * L)));
      for (std::size_t k = 0; k < Q * L; ++k) h2t[(k0 + k) * R + lane0 + p] = h2[k];
    });
  }
}

// The normalised values z of R rows (R = lanes_of<VR>), row after row: the
// 10 R values of the rows are contiguous, and so are mean and scale.
template <class VR>
DD_LANES_INLINE void normalise_rows(const TransportNetwork& net, const double* x, double* z) {
  constexpr std::size_t R = lanes_of<VR>;
  for (std::size_t v = 0; v < 10 * R; v += R)
    store(z + v, (load<VR>(x + v) - load<VR>(net.mean + v)) / load<VR>(net.scale + v));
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

// R rows (R = lanes_of<VR>) of x into their output sums y, units V at a time,
// P rows at a time through the hidden layers.
template <class V, class VR, CpuTier T>
DD_LANES_INLINE void network_group(const TransportWeights& w, const TransportNetwork& net, const double* x,
                                   double* y) {
  constexpr std::size_t R = lanes_of<VR>;
  constexpr std::size_t P = kRowsInFlight<V> < R ? kRowsInFlight<V> : R;
  static_assert(R % P == 0);
  alignas(64) double z[10 * R], h1[kH1Stride * P], h2t[32 * R];
  alignas(8) std::uint8_t lists[kListSize * P];
  normalise_rows<VR>(net, x, z);
  for (std::size_t p = 0; p < P; ++p) h1[kH1Stride * p + kZeroUnit] = 0.0;
  for (std::size_t r = 0; r < R; r += P) {
    std::size_t steps = 0;
    each_row<P>([&](auto p) DD_ROW_INLINE {
      const std::uint64_t live = first_layer<V, T>(net, z + (r + p) * 10, h1 + kH1Stride * p);
      const std::size_t n = list_units(live, lists + kListSize * p);
      steps = n > steps ? n : steps;
    });
    second_layer<V, P>(net, h1, lists, steps, h2t, R, r);
  }
  output_rows<VR>(w, h2t, y);
}

// The output sums (before the softplus) of n rows of ten values.
template <class V, CpuTier T>
DD_LANES_INLINE void network_sums(const TransportWeights& w, const TransportNetwork& net, const double* x,
                                  std::size_t n, double* y) {
  constexpr std::size_t R = lanes_of<V>;
  std::size_t r = 0;
  for (; r + R <= n; r += R) network_group<V, V, T>(w, net, x + r * 10, y + r * 3);
  for (; r < n; ++r) network_group<V, double, T>(w, net, x + r * 10, y + r * 3);
}

struct NetworkSums {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier T>
  DD_LANES_INLINE static void run(const TransportWeights& w, const TransportNetwork& net, const double* x,
                                  std::size_t n, double* y) {
    network_sums<V, T>(w, net, x, n, y);
  }
};

// The three outputs of each of n rows of ten values into y: the sums, then
// softplus(sum) * output_scale in place.
void network_rows(const NeuralTransportModel& m, const double* x, std::size_t n, double* y) {
  check(m.network != nullptr, "neural transport: weights set without the network derived from them");
  const TransportWeights& w = *m.weights;
  run_tiered<NetworkSums>(w, *m.network, x, n, y);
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

NeuralTransportModel::NeuralTransportModel() = default;
NeuralTransportModel::NeuralTransportModel(TransportWeights w)
    : weights(std::move(w)), network(derive_network(*weights)) {}
NeuralTransportModel::NeuralTransportModel(NeuralTransportModel&&) noexcept = default;
NeuralTransportModel& NeuralTransportModel::operator=(NeuralTransportModel&&) noexcept = default;
NeuralTransportModel::~NeuralTransportModel() = default;

std::array<double, 3> neural_transport_forward(const NeuralTransportModel& model, std::span<const double> x) {
  if (!model.weights || x.size() != 10) return fallback(x);
  std::array<double, 3> out;
  network_rows(model, x.data(), 1, out.data());
  return out;
}

void neural_transport_forward_rows(const NeuralTransportModel& model, const double* x, std::size_t n,
                                   std::size_t k, double* out) {
  if (model.weights && k == 10) return network_rows(model, x, n, out);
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
