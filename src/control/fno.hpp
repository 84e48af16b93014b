// Fourier neural operator controller: lift a 2-D field to `width` channels,
// apply Fourier layers (per-channel spectral multipliers on the lowest
// `modes` FFT indices plus a pointwise channel mix, then GELU), project back
// to one channel. Weights are drawn at random or loaded from an .npz archive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/array2.hpp"
#include "base/error.hpp"

namespace dd {

struct FnoLayer {
  std::vector<double> wr, wi;  // [channel][row index][column index], row-major
  std::vector<std::uint64_t> wr_shape, wi_shape;
  std::vector<double> skip_w;  // [input channel][output channel]
  std::vector<std::uint64_t> skip_w_shape;
  std::vector<double> skip_b;  // one per output channel
};

struct FnoModel {
  std::uint64_t modes = 0;
  std::uint64_t width = 0;
  std::uint64_t n_layers = 0;
  std::vector<double> lift_w, lift_b, project_w;
  double project_b = 0.0;
  std::vector<FnoLayer> layers;
};

// Shape of the built-in random model.
inline constexpr std::uint64_t kFnoRandomModes = 12;
inline constexpr std::uint64_t kFnoRandomWidth = 32;
inline constexpr std::uint64_t kFnoRandomLayers = 4;

// Weights drawn from the calling thread's generator (not reproducible).
FnoModel make_random_fno_model();

// Forward pass of a field [nx][ny] (any strides); the result is row-major.
Array2 fno_forward(const FnoModel& model, const View2& field);

// The skip path of one layer over a hidden field stored channel after channel
// (h[j * points + p]): k[i * points + p] = b[i] + the sum over input channels
// j = 0, 1, ... of h[j * points + p] * w[j * width + i], added in that order.
void fno_skip_path(const double* h, const double* w, const double* b, std::size_t points, std::size_t width,
                   double* k);

// tanh(10 * mean square of `prediction`), clamped to [0, 1]; NaN passes.
double fno_suppression(const Array2& prediction);

// Shape checks of a loaded model (first failure, FusionError::Config).
Status validate_fno_model(const FnoModel& model);

// Reads an FNO weight archive (keys modes, width, n_layers, lift_w, lift_b,
// project_w, project_b, layer{i}_wr, layer{i}_wi, layer{i}_skip_w, layer{i}_skip_b).
Result<FnoModel> load_fno_npz(const std::string& path);

}  // namespace dd
