// FNO controller: random weights, forward pass, suppression level.
#include "control/fno.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/numfmt.hpp"
#include "math/fft.hpp"
#include "math/random.hpp"
#include "math/vecmath.hpp"
#include "math/ziggurat.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define DD_FNO_AVX512 1
#endif

namespace dd {

namespace {

// The hidden field is kept channel-major, plane after plane ([channel][point]),
// so the transforms read and write whole planes in place; every value still
// goes through the same operations in the same order.

// Skip path: K[i][p] = b[i] + sum over input channels j ascending of
// h[j][p] * w[j][i], each sum from its bias.
void skip_path(const double* h, const double* w, const double* b, std::size_t points, std::size_t width,
               std::size_t first_out, double* k) {
  for (std::size_t i = first_out; i < width; ++i) {
    double* kp = k + i * points;
    for (std::size_t p = 0; p < points; ++p) kp[p] = b[i];
    for (std::size_t j = 0; j < width; ++j) {
      const double wji = w[j * width + i];
      const double* hj = h + j * points;
      for (std::size_t p = 0; p < points; ++p) kp[p] += hj[p] * wji;
    }
  }
}

#ifdef DD_FNO_AVX512
// skip_path eight output channels by eight points at a time (eight sums in
// flight, each over j in order); channels beyond the last full eight go
// through skip_path.
__attribute__((target("arch=x86-64-v4"))) void skip_path_avx512(const double* h, const double* w, const double* b,
                                                                std::size_t points, std::size_t width, double* k) {
  const std::size_t full = width / 8 * 8;
  for (std::size_t i0 = 0; i0 < full; i0 += 8) {
    for (std::size_t p = 0; p < points; p += 8) {
      const __mmask8 live =
          points - p >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << (points - p)) - 1);
      __m512d acc[8];
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q) acc[q] = _mm512_set1_pd(b[i0 + q]);
      for (std::size_t j = 0; j < width; ++j) {
        const __m512d hv = _mm512_maskz_loadu_pd(live, h + j * points + p);
        const double* wj = w + j * width + i0;
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) acc[q] = acc[q] + hv * _mm512_set1_pd(wj[q]);
      }
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q) _mm512_mask_storeu_pd(k + (i0 + q) * points + p, live, acc[q]);
    }
  }
  // GCC 12 leaves the upper register halves dirty here, which slows every
  // SSE instruction after it (the C library's tanh among them) severalfold.
  _mm256_zeroupper();
  skip_path(h, w, b, points, width, full, k);
}
#endif

void skip_path_any(const double* h, const double* w, const double* b, std::size_t points, std::size_t width,
                   double* k) {
#ifdef DD_FNO_AVX512
  if (__builtin_cpu_supports("x86-64-v4") > 0) return skip_path_avx512(h, w, b, points, width, k);
#endif
  skip_path(h, w, b, points, width, 0, k);
}

std::vector<double> scaled_draws(ChaCha12Rng& rng, std::size_t n, double scale) {
  std::vector<double> v(n);
  for (double& x : v) x = scale * standard_normal(rng);
  return v;
}

}  // namespace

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

  // Hidden field, one plane per channel: h[c][x][y].
  std::vector<double> h(cells);
  for (std::size_t c = 0; c < width; ++c) {
    double* hc = h.data() + c * points;
    for (std::size_t x = 0; x < nx; ++x)
      for (std::size_t y = 0; y < ny; ++y) hc[x * ny + y] = model.lift_w[c] * field(x, y) + model.lift_b[c];
  }

  const std::size_t modes = model.modes;
  const std::size_t kx = nx < modes ? nx : modes;
  const std::size_t ky = ny < modes ? ny : modes;
  std::vector<double> spectral(cells), skip_sum(cells);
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
      std::copy(back.data.begin(), back.data.end(), spectral.begin() + static_cast<std::ptrdiff_t>(c * points));
    }

    skip_path_any(h.data(), layer.skip_w.data(), layer.skip_b.data(), points, width, skip_sum.data());

    // GELU (tanh form) of the sum of both paths, the tanh of a whole plane
    // at a time: z into `spectral`, its tanh argument into `skip_sum`.
    for (std::size_t c = 0; c < width; ++c) {
      double* z = spectral.data() + c * points;
      double* t = skip_sum.data() + c * points;
      for (std::size_t p = 0; p < points; ++p) {
        z[p] = z[p] + t[p];
        t[p] = (z[p] * z[p] * z[p] * 0.044715 + z[p]) * 0.7978845608028654;
      }
      tanh_batch(t, t, points);
      double* hc = h.data() + c * points;
      for (std::size_t p = 0; p < points; ++p) hc[p] = (t[p] + 1.0) * (z[p] * 0.5);
    }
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
