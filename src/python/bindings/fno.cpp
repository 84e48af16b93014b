// FNO controller: random or archived weights, prediction and suppression.
#include <string>
#include <tuple>
#include <utility>

#include "control/fno.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::FnoModel;

// The field is copied (any strides) before the forward pass.
dd::Array2 forward(const FnoModel& m, const ArrayView2& field) {
  dd::Array2 copy(field.rows(), field.cols());
  copy.data = field.to_vector();
  return dd::fno_forward(m, copy.view());
}

NdArray to_array(dd::Array2&& a) { return array2(std::move(a.data), a.rows, a.cols); }

const Class<FnoModel> fno_controller{
    "PyFnoController", "",
    ctor("PyFnoController()", {}, [] { return dd::make_random_fno_model(); }),
    static_method("from_npz", "from_npz(path)", "", {"path"},
                  [](std::string path) { return dd::load_fno_npz(path); }, Exc::OS),
    method("predict", "predict($self, field)", "", shared, {"field"},
           [](const FnoModel& m, const ArrayView2& field) { return to_array(forward(m, field)); }),
    method("predict_and_suppress", "predict_and_suppress($self, field)", "", shared, {"field"},
           [](const FnoModel& m, const ArrayView2& field) {
             dd::Array2 out = forward(m, field);
             const double s = dd::fno_suppression(out);
             return std::tuple{s, to_array(std::move(out))};
           }),
};

}  // namespace
