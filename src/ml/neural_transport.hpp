// Neural transport surrogate: a 10 -> 64 -> 32 -> 3 perceptron (ReLU hidden
// layers, softplus output with a per-output scale) when weights are loaded and
// the input has ten values; closed-form threshold-quadratic laws otherwise.
#pragma once
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "io/npz_archive.hpp"

namespace dd {

// The nine arrays in logical row-major order (a column-major archive array is
// reordered on loading; only the logical indexing matters).
struct TransportWeights {
  std::vector<double> w1;  // (10, 64) [input, unit]
  std::vector<double> b1;  // (64)
  std::vector<double> w2;  // (64, 32)
  std::vector<double> b2;  // (32)
  std::vector<double> w3;  // (32, 3)
  std::vector<double> b3;  // (3)
  std::vector<double> input_mean;    // (10)
  std::vector<double> input_std;     // (10), floored at 1e-8 in use
  std::vector<double> output_scale;  // (3)
};

// The arrays as read, with their shapes, before the shape check.
struct TransportArchiveArrays {
  npz::Array w1, b1, w2, b2, w3, b3, input_mean, input_std, output_scale;
};

// What the perceptron derives from its weights alone (laid out for the
// vector code), built once with the model.
struct TransportNetwork;

struct NeuralTransportModel {
  NeuralTransportModel();
  explicit NeuralTransportModel(TransportWeights w);
  NeuralTransportModel(NeuralTransportModel&&) noexcept;
  NeuralTransportModel& operator=(NeuralTransportModel&&) noexcept;
  ~NeuralTransportModel();

  // Set at construction and never changed: `network` is derived from it.
  std::optional<TransportWeights> weights;
  std::unique_ptr<const TransportNetwork> network;  // present with the weights
};

double softplus(double y);

// Three outputs for an input of any length; never fails.
std::array<double, 3> neural_transport_forward(const NeuralTransportModel& model, std::span<const double> x);

// neural_transport_forward of each row of a row-major (n, k) array into the
// row-major (n, 3) `out`; the same values as row by row.
void neural_transport_forward_rows(const NeuralTransportModel& model, const double* x, std::size_t n,
                                   std::size_t k, double* out);

Status validate_weight_shapes(const TransportArchiveArrays& w);

// Size limit, ZIP, the nine arrays, then their shapes.
Result<TransportWeights> load_neural_transport_npz(std::string_view path);

}  // namespace dd
