// Surrogate forward pass and its weight loader.
#include "ml/neural_transport.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/numfmt.hpp"
#include "math/vecmath.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define DD_NEURAL_AVX512 1
#endif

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
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
std::array<double, 3> network(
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

#ifdef DD_NEURAL_AVX512
#define DD_V4 inline __attribute__((target("arch=x86-64-v4"), always_inline))
DD_V4 __m512d relu8(__m512d v) {
  return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_GT_OQ), v);
}

// A row after the first layer: its 64 units, and the units whose
// second-layer products count (ascending).
struct FirstLayer {
  alignas(64) double h1[64];
  std::int64_t live[64 + 8];  // room for a whole vector after the last live unit
  std::size_t n_live;
};

// First layer of one row of ten normalised values; `skippable` marks the
// units whose zero may be left out of the second layer.
DD_V4 void first_layer(const TransportWeights& w, const __mmask8* skippable, const double* z, FirstLayer& out) {
  __m512d h[8];
#pragma GCC unroll 8
  for (int q = 0; q < 8; ++q) h[q] = _mm512_setzero_pd();
  for (std::size_t i = 0; i < 10; ++i) {
    const __m512d zi = _mm512_set1_pd(z[i]);
    const double* row = w.w1.data() + i * 64;
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) h[q] = h[q] + _mm512_loadu_pd(row + 8 * q) * zi;
  }
  const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  out.n_live = 0;
#pragma GCC unroll 8
  for (int q = 0; q < 8; ++q) {
    const __m512d v = relu8(h[q] + _mm512_loadu_pd(w.b1.data() + 8 * q));
    _mm512_store_pd(out.h1 + 8 * q, v);
    const __mmask8 keep = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_NEQ_UQ) | ~skippable[q];
    // Compressed in a register, then stored whole (the spare lanes are
    // overwritten later): faster than a compressing store.
    _mm512_storeu_si512(out.live + out.n_live,
                        _mm512_maskz_compress_epi64(keep, _mm512_add_epi64(lane, _mm512_set1_epi64(8 * q))));
    out.n_live += static_cast<std::size_t>(__builtin_popcount(keep));
  }
}

DD_V4 void add_unit(const TransportWeights& w, const FirstLayer& r, std::size_t t, __m512d* acc) {
  const std::size_t j = static_cast<std::size_t>(r.live[t]);
  const __m512d hj = _mm512_set1_pd(r.h1[j]);
  const double* row = w.w2.data() + j * 32;
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) acc[q] = acc[q] + _mm512_loadu_pd(row + 8 * q) * hj;
}

// Second layer of two rows, their sums advancing side by side (each in its
// own unit order), into h2 by unit: h2[k * 8 + lane_a], h2[k * 8 + lane_b].
DD_V4 void second_layer_pair(const TransportWeights& w, const FirstLayer& a, const FirstLayer& b, double* h2,
                             std::size_t lane_a, std::size_t lane_b) {
  __m512d sa[4], sb[4];
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) sa[q] = sb[q] = _mm512_setzero_pd();
  const std::size_t both = a.n_live < b.n_live ? a.n_live : b.n_live;
  std::size_t t = 0;
  for (; t < both; ++t) {
    add_unit(w, a, t, sa);
    add_unit(w, b, t, sb);
  }
  for (std::size_t ta = t; ta < a.n_live; ++ta) add_unit(w, a, ta, sa);
  for (std::size_t tb = t; tb < b.n_live; ++tb) add_unit(w, b, tb, sb);
  alignas(64) double va[32], vb[32];
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    _mm512_store_pd(va + 8 * q, relu8(sa[q] + _mm512_loadu_pd(w.b2.data() + 8 * q)));
    _mm512_store_pd(vb + 8 * q, relu8(sb[q] + _mm512_loadu_pd(w.b2.data() + 8 * q)));
  }
  for (std::size_t k = 0; k < 32; ++k) {
    h2[k * 8 + lane_a] = va[k];
    h2[k * 8 + lane_b] = vb[k];
  }
}

// The three output sums y (before softplus) of eight rows at a time: every
// unit adds its products in the order of network() above. A second-layer
// product with a unit that the ReLU set to +0.0 is skipped when its weight
// row is finite: w * 0.0 is a zero, and a sum that starts at +0.0 never
// becomes -0.0, so adding it changes nothing. Two rows go through the second
// layer together and the output layer takes the eight rows side by side,
// which keeps independent sums in flight.
__attribute__((target("arch=x86-64-v4"))) void network_sums_avx512(const TransportWeights& w, const double* x,
                                                                   std::size_t n, double* y) {
  // (x - mean) / scale of eight rows at a time, over their 80 values in a
  // row: mean and scale repeat every ten, so every 40 values.
  alignas(64) double scale[40], mean[40];
  for (std::size_t i = 0; i < 40; ++i) {
    scale[i] = std::fmax(std::fabs(w.input_std[i % 10]), 1e-8);
    mean[i] = w.input_mean[i % 10];
  }
  __mmask8 skippable[8] = {};
  for (std::size_t j = 0; j < 64; ++j) {
    bool finite = true;
    for (std::size_t k = 0; k < 32; ++k) finite = finite && std::isfinite(w.w2[j * 32 + k]);
    if (finite) skippable[j / 8] |= static_cast<__mmask8>(1u << (j % 8));
  }

  FirstLayer first[2];
  alignas(64) double h2[32 * 8] = {};
  for (std::size_t r0 = 0; r0 < n; r0 += 8) {
    const std::size_t rows = n - r0 < 8 ? n - r0 : 8;
    alignas(64) double z[80];
    for (std::size_t v = 0; v < 80; v += 8) {
      const std::size_t left = rows * 10 - v < 8 ? rows * 10 - v : 8;
      const __mmask8 live = v < rows * 10 ? static_cast<__mmask8>((1u << left) - 1) : 0;
      _mm512_store_pd(z + v, _mm512_maskz_div_pd(live, _mm512_maskz_loadu_pd(live, x + r0 * 10 + v) -
                                                           _mm512_load_pd(mean + v % 40),
                                                 _mm512_load_pd(scale + v % 40)));
    }
    for (std::size_t rr = 0; rr < rows; rr += 2) {
      // An odd last row is paired with itself.
      const std::size_t other = rr + 1 < rows ? rr + 1 : rr;
      first_layer(w, skippable, z + rr * 10, first[0]);
      first_layer(w, skippable, z + other * 10, first[1]);
      second_layer_pair(w, first[0], first[1], h2, rr, other);
    }

    __m512d acc[3] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd()};
    for (std::size_t k = 0; k < 32; ++k) {
      const __m512d hk = _mm512_load_pd(h2 + k * 8);
#pragma GCC unroll 3
      for (std::size_t o = 0; o < 3; ++o) acc[o] = acc[o] + _mm512_set1_pd(w.w3[k * 3 + o]) * hk;
    }
    for (std::size_t o = 0; o < 3; ++o) {
      alignas(64) double v[8];
      _mm512_store_pd(v, acc[o] + _mm512_set1_pd(w.b3[o]));
      for (std::size_t rr = 0; rr < rows; ++rr) y[(r0 + rr) * 3 + o] = v[rr];
    }
  }
}
#endif

// softplus(y) * output_scale over (n, 3) sums, the exponentials and
// logarithms taken together.
void softplus_rows(const TransportWeights& w, double* y, std::size_t n) {
  constexpr std::size_t kChunk = 384;  // 128 rows
  double e[kChunk], l[kChunk];
  const std::size_t count = n * 3;
  for (std::size_t c0 = 0; c0 < count; c0 += kChunk) {
    const std::size_t m = count - c0 < kChunk ? count - c0 : kChunk;
    double* v = y + c0;
    // Arguments of branches not taken get harmless stand-ins.
    for (std::size_t i = 0; i < m; ++i) e[i] = v[i] > 20.0 ? 1.0 : v[i];
    exp_batch(e, e, m);
    for (std::size_t i = 0; i < m; ++i) l[i] = v[i] > 20.0 || v[i] < -20.0 ? 2.0 : e[i] + 1.0;
    log_batch(l, l, m);
    for (std::size_t i = 0; i < m; ++i) {
      const double sp = v[i] > 20.0 ? v[i] : (v[i] < -20.0 ? e[i] : l[i]);
      v[i] = sp * w.output_scale[(c0 + i) % 3];
    }
  }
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

void neural_transport_forward_rows(const NeuralTransportModel& model, const double* x, std::size_t n,
                                   std::size_t k, double* out) {
#ifdef DD_NEURAL_AVX512
  if (model.weights && k == 10 && __builtin_cpu_supports("x86-64-v4") > 0) {
    network_sums_avx512(*model.weights, x, n, out);
    softplus_rows(*model.weights, out, n);
    return;
  }
#endif
  for (std::size_t r = 0; r < n; ++r) {
    const auto y = neural_transport_forward(model, std::span<const double>(x + r * k, k));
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
