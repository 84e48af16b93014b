// FNO controller: random weights, forward pass, suppression level.
#include "control/fno.hpp"

#include <cmath>
#include <cstddef>

#include "base/numfmt.hpp"
#include "math/fft.hpp"
#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace dd {

namespace {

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

  // Hidden field [x][y][channel], channel fastest.
  std::vector<double> h(cells);
  for (std::size_t x = 0; x < nx; ++x)
    for (std::size_t y = 0; y < ny; ++y) {
      const double f = field(x, y);
      double* hp = h.data() + (x * ny + y) * width;
      for (std::size_t c = 0; c < width; ++c) hp[c] = model.lift_w[c] * f + model.lift_b[c];
    }

  const std::size_t modes = model.modes;
  const std::size_t kx = nx < modes ? nx : modes;
  const std::size_t ky = ny < modes ? ny : modes;
  std::vector<double> spectral(cells), skip(cells);
  // Every channel writes the same low modes; the rest stay zero.
  ComplexArray2 filtered(nx, ny);
  for (const FnoLayer& layer : model.layers) {
    check(layer.wr.size() >= width * modes * modes && layer.wi.size() >= width * modes * modes &&
              layer.skip_w.size() >= width * width && layer.skip_b.size() >= width,
          "fno_forward: layer weights shorter than width and modes demand");

    // Spectral path: each channel filtered by its own multipliers.
    const auto plane_stride = static_cast<std::ptrdiff_t>(width);
    for (std::size_t c = 0; c < width; ++c) {
      const View2 plane{h.data() + c, nx, ny, static_cast<std::ptrdiff_t>(ny) * plane_stride, plane_stride};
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
      for (std::size_t p = 0; p < points; ++p) spectral[p * width + c] = back.data[p];
    }

    // Skip path: pointwise channel mix. Every output channel sums from its
    // bias over input channels in ascending order; the input channel runs in
    // the outer loop so the inner one walks a row of skip_w.
    for (std::size_t p = 0; p < points; ++p) {
      const double* hp = h.data() + p * width;
      double* kp = skip.data() + p * width;
      for (std::size_t i = 0; i < width; ++i) kp[i] = layer.skip_b[i];
      for (std::size_t j = 0; j < width; ++j) {
        const double hj = hp[j];
        const double* wrow = layer.skip_w.data() + j * width;
        for (std::size_t i = 0; i < width; ++i) kp[i] += hj * wrow[i];
      }
    }

    // GELU (tanh form) of the sum of both paths.
    for (std::size_t k = 0; k < cells; ++k) {
      const double z = spectral[k] + skip[k];
      const double t = (z * z * z * 0.044715 + z) * 0.7978845608028654;
      h[k] = (std::tanh(t) + 1.0) * (z * 0.5);
    }
  }

  for (std::size_t p = 0; p < points; ++p) {
    const double* hp = h.data() + p * width;
    double sum = model.project_b;
    for (std::size_t c = 0; c < width; ++c) sum += hp[c] * model.project_w[c];
    out.data[p] = sum;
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
