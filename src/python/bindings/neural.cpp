// Neural transport surrogate.
#include <string>
#include <vector>

#include "base/array2.hpp"
#include "base/memory.hpp"
#include "ml/neural_transport.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::NeuralTransportModel;

// Exposes the model as PyNeuralTransport. predict and predict_profile only read the model, and
// from_npz builds a model around weights loaded from a file.
const Class<NeuralTransportModel> neural_transport{
    "PyNeuralTransport", "Python wrapper for neural transport surrogate (10 -> 64 -> 32 -> 3).",
    ctor("PyNeuralTransport()", {}, [] { return NeuralTransportModel{}; }),
    static_method("from_npz", "from_npz(path)", "", {"path"},
                  [](std::string path) -> dd::Result<NeuralTransportModel> {
                    auto w = dd::load_neural_transport_npz(path);
                    // A failed load returns its error unchanged, so no model is built when the
                    // weights cannot be read.
                    if (!w) return std::move(w).error();
                    // The loaded weights are moved into the model rather than copied.
                    return NeuralTransportModel{std::move(w).value()};
                  },
                  Exc::OS),
    method("predict", "predict($self, input)", "", shared, {"input"},
           [](const NeuralTransportModel& m, std::vector<double> input) {
             // The output is copied element by element into a std::vector because array1 builds
             // its 1-D array from a vector.
             const auto out = dd::neural_transport_forward(m, input);
             return array1(std::vector<double>(out.begin(), out.end()));
           }),
    method("predict_profile", "predict_profile($self, inputs)", "", shared, {"inputs"},
           [](const NeuralTransportModel& m, ArrayCopy2 inputs) {
             // 2^40 empty rows still ask for 2^40 result rows: refused before any is filled.
             dd::require_fits_in_memory(inputs.rows, 3 * sizeof(double));
             // One output triple per input row: 5 rows give 15 doubles, zero-initialised before
             // the forward pass fills them.
             std::vector<double> out(dd::checked_elements(inputs.rows, 3), 0.0);
             // Rows are read back to back from the copied input, cols values each, and the results
             // are written three at a time into out.
             dd::neural_transport_forward_rows(m, inputs.values.data(), inputs.rows, inputs.cols, out.data());
             // The flat buffer is moved into a (rows, 3) array instead of being copied a second
             // time.
             return array2(std::move(out), inputs.rows, 3);
           }),
    method("is_neural", "is_neural($self)", "", shared, {},
           [](const NeuralTransportModel& m) { return m.weights.has_value(); }),
};

}  // namespace
