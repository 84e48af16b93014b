// FNO controller: random weights, forward pass, suppression level.
#include "control/fno.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/buffer.hpp"
#include "base/lanes.hpp"
#include "base/memory.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"
#include "math/fft.hpp"
#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace dd {

namespace {

// The hidden field is kept channel-major, plane after plane ([channel][point]),
// so the transforms read and write whole planes in place; every value still
// goes through the same operations in the same order.

// Skip path, C output channels from i0 by P vectors of points from p:
// every sum starts from its bias and adds over the input channels j in
// order; a lane is one point.
template <class V, std::size_t C, std::size_t P>
DD_LANES_INLINE void skip_block(const double* h, const double* w, const double* b, std::size_t points,
                                std::size_t width, std::size_t i0, std::size_t p, double* k) {
  constexpr std::size_t L = lanes_of<V>;
  V acc[C][P];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < C; ++q) {
#pragma GCC unroll 2
    for (std::size_t r = 0; r < P; ++r) acc[q][r] = splat<V>(b[i0 + q]);
  }
  for (std::size_t j = 0; j < width; ++j) {
    V hv[P];
#pragma GCC unroll 2
    for (std::size_t r = 0; r < P; ++r) hv[r] = load<V>(h + j * points + p + r * L);
    const double* wj = w + j * width + i0;
#pragma GCC unroll 8
    for (std::size_t q = 0; q < C; ++q) {
      const V wq = splat<V>(wj[q]);
#pragma GCC unroll 2
      for (std::size_t r = 0; r < P; ++r) acc[q][r] = acc[q][r] + hv[r] * wq;
    }
  }
#pragma GCC unroll 8
  for (std::size_t q = 0; q < C; ++q) {
#pragma GCC unroll 2
    for (std::size_t r = 0; r < P; ++r) store(k + (i0 + q) * points + p + r * L, acc[q][r]);
  }
}

// C output channels from i0 over the points [p0, p1): P vectors at a time,
// then the last few points one by one.
template <class V, std::size_t C, std::size_t P>
DD_LANES_INLINE void skip_channels(const double* h, const double* w, const double* b, std::size_t points,
                                   std::size_t width, std::size_t i0, std::size_t p0, std::size_t p1, double* k) {
  constexpr std::size_t L = lanes_of<V>;
  std::size_t p = p0;
  for (; p + P * L <= p1; p += P * L) skip_block<V, C, P>(h, w, b, points, width, i0, p, k);
  for (; p + L <= p1; p += L) skip_block<V, C, 1>(h, w, b, points, width, i0, p, k);
  for (; p < p1; ++p) skip_block<double, C, 1>(h, w, b, points, width, i0, p, k);
}

// Stretches of points whose inputs stay in cache while every output channel
// is formed from them, four output channels at a time (eight sums in
// flight), then one at a time. Eight-lane vectors come with 32 registers
// (AVX-512), which hold eight output channels (sixteen sums) first.
template <class V>
DD_LANES_INLINE void skip_path(const double* h, const double* w, const double* b, std::size_t points,
                               std::size_t width, double* k) {
  constexpr std::size_t kStretch = 512;
  for (std::size_t p0 = 0; p0 < points; p0 += kStretch) {
    const std::size_t p1 = points - p0 < kStretch ? points : p0 + kStretch;
    std::size_t i0 = 0;
    if constexpr (lanes_of<V> == 8)
      for (; i0 + 8 <= width; i0 += 8) skip_channels<V, 8, 2>(h, w, b, points, width, i0, p0, p1, k);
    for (; i0 + 4 <= width; i0 += 4) skip_channels<V, 4, 2>(h, w, b, points, width, i0, p0, p1, k);
    for (; i0 < width; ++i0) skip_channels<V, 1, 2>(h, w, b, points, width, i0, p0, p1, k);
  }
}

struct SkipPath {
  static constexpr CpuTier top = CpuTier::avx512;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const double* h, const double* w, const double* b, std::size_t points,
                                  std::size_t width, double* k) {
    skip_path<V>(h, w, b, points, width, k);
  }
};

std::vector<double> scaled_draws(ChaCha12Rng& rng, std::size_t n, double scale) {
  std::vector<double> v(n);
  for (double& x : v) x = scale * standard_normal(rng);
  return v;
}

}  // namespace

void fno_skip_path(const double* h, const double* w, const double* b, std::size_t points, std::size_t width,
                   double* k) {
  run_tiered<SkipPath>(h, w, b, points, width, k);
}

FnoModel make_random_fno_model() {
  ChaCha12Rng& rng = thread_rng();
  const std::uint64_t modes = kFnoRandomModes, width = kFnoRandomWidth;
  FnoModel m;
  m.modes = modes;
  m.width = width;
  m.n_layers = kFnoRandomLayers;
  m.project_b = 0.0;
  m.lift_w = scaled_draws(rng, width, 0.1);
  m.lift_b.assign(width, 0.0);
  m.project_w = scaled_draws(rng, width, 0.1);
  m.layers.reserve(kFnoRandomLayers);
  for (std::uint64_t l = 0; l < kFnoRandomLayers; ++l) {
    FnoLayer layer;
    layer.wr = scaled_draws(rng, width * modes * modes, 0.03);
    layer.wr_shape = {width, modes, modes};
    layer.wi = scaled_draws(rng, width * modes * modes, 0.03);
    layer.wi_shape = {width, modes, modes};
    layer.skip_w.resize(width * width);
    for (std::uint64_t j = 0; j < width; ++j)
      for (std::uint64_t i = 0; i < width; ++i) {
        const double noise = 0.01 * standard_normal(rng);
        layer.skip_w[j * width + i] = i == j ? noise + 1.0 : noise;
      }
    layer.skip_w_shape = {width, width};
    layer.skip_b.assign(width, 0.0);
    m.layers.push_back(std::move(layer));
  }
  return m;
}

Array2 fno_forward(const FnoModel& model, const View2& field) {
  const std::size_t nx = field.rows, ny = field.cols;
  Array2 out(nx, ny);
  const std::size_t width = model.width;
  check(model.lift_w.size() >= width && model.lift_b.size() >= width && model.project_w.size() >= width,
        "fno_forward: lift or projection weights shorter than width");
  const std::size_t points = checked_elements(nx, ny);
  if (points == 0) return out;
  const std::size_t cells = checked_elements(points, width);
  // Three working fields of that size: refused before any is filled.
  require_fits_in_memory(cells, 3 * sizeof(double));

  // Hidden field, one plane per channel: h[c][x][y]. It and the two paths
  // are written whole before they are read: no zero fill.
  BulkArray<double> h(cells);
  for (std::size_t c = 0; c < width; ++c) {
    double* hc = h.data() + c * points;
    for (std::size_t x = 0; x < nx; ++x)
      for (std::size_t y = 0; y < ny; ++y) hc[x * ny + y] = model.lift_w[c] * field(x, y) + model.lift_b[c];
  }

  const std::size_t modes = model.modes;
  const std::size_t kx = nx < modes ? nx : modes;
  const std::size_t ky = ny < modes ? ny : modes;
  BulkArray<double> spectral(cells), skip_sum(cells);
  // Every channel writes the same low modes; the rest stay zero.
  ComplexArray2 filtered(nx, ny);
  for (const FnoLayer& layer : model.layers) {
    check(layer.wr.size() >= width * modes * modes && layer.wi.size() >= width * modes * modes &&
              layer.skip_w.size() >= width * width && layer.skip_b.size() >= width,
          "fno_forward: layer weights shorter than width and modes demand");

    // Spectral path: each channel filtered by its own multipliers.
    for (std::size_t c = 0; c < width; ++c) {
      const View2 plane{h.data() + c * points, nx, ny, static_cast<std::ptrdiff_t>(ny), 1};
      const ComplexArray2 spec = fft2_forward(plane);
      const double* wr = layer.wr.data() + c * modes * modes;
      const double* wi = layer.wi.data() + c * modes * modes;
      for (std::size_t u = 0; u < kx; ++u)
        for (std::size_t v = 0; v < ky; ++v) {
          const double a = wr[u * modes + v], b = wi[u * modes + v];
          const double re = spec(u, v).real(), im = spec(u, v).imag();
          filtered(u, v) = Complex(a * re - b * im, b * re + a * im);
        }
      const Array2 back = fft2_inverse_real(filtered);
      std::copy(back.data.begin(), back.data.end(), spectral.data() + c * points);
    }

    fno_skip_path(h.data(), layer.skip_w.data(), layer.skip_b.data(), points, width, skip_sum.data());

    // GELU (tanh form) of the sum of both paths: z into `spectral`, the tanh
    // argument into `skip_sum`, then its tanh in a loop of its own (where the
    // library calls overlap).
    for (std::size_t i = 0; i < cells; ++i) {
      const double z = spectral[i] + skip_sum[i];
      spectral[i] = z;
      skip_sum[i] = (z * z * z * 0.044715 + z) * 0.7978845608028654;
    }
    for (std::size_t i = 0; i < cells; ++i) skip_sum[i] = std::tanh(skip_sum[i]);
    for (std::size_t i = 0; i < cells; ++i) h[i] = (skip_sum[i] + 1.0) * (spectral[i] * 0.5);
  }

  // Projection: every point sums from project_b over the channels in order.
  std::fill(out.data.begin(), out.data.end(), model.project_b);
  for (std::size_t c = 0; c < width; ++c) {
    const double* hc = h.data() + c * points;
    const double pw = model.project_w[c];
    for (std::size_t p = 0; p < points; ++p) out.data[p] += hc[p] * pw;
  }
  return out;
}

double fno_suppression(const Array2& prediction) {
  double sq = 0.0;
  for (double v : prediction.data) sq += v * v;
  const double mean = sq / static_cast<double>(prediction.rows * prediction.cols);
  double s = std::tanh(10.0 * mean);
  if (s < 0.0) {
    s = 0.0;
  } else if (s > 1.0) {
    s = 1.0;
  }
  return s;
}

}  // namespace dd
