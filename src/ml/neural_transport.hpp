// Neural transport surrogate: a 10 -> 64 -> 32 -> 3 perceptron (ReLU hidden
// layers, softplus output with a per-output scale) when weights are loaded and
// the input has ten values; closed-form threshold-quadratic laws otherwise.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "ml/npz_archive.hpp"

namespace dd {

struct TransportWeights {
  npz::Array w1;  // (10, 64) [input, unit]
  npz::Array b1;  // (64)
  npz::Array w2;  // (64, 32)
  npz::Array b2;  // (32)
  npz::Array w3;  // (32, 3)
  npz::Array b3;  // (3)
  npz::Array input_mean;    // (10)
  npz::Array input_std;     // (10), floored at 1e-8 in use
  npz::Array output_scale;  // (3)
};

struct NeuralTransportModel {
  std::optional<TransportWeights> weights;
};

double softplus(double y);

// Three outputs for an input of any length; never fails.
std::array<double, 3> neural_transport_forward(const NeuralTransportModel& model, std::span<const double> x);

Status validate_weight_shapes(const TransportWeights& w);

// Size limit, ZIP, the nine arrays, then their shapes.
Result<TransportWeights> load_neural_transport_npz(std::string_view path);

}  // namespace dd
