// FNO controller: random or archived weights, prediction and suppression.
#include <string>
#include <tuple>
#include <utility>

#include "control/fno.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::FnoModel;

const Class<FnoModel> fno_controller{
    "PyFnoController", "",
    ctor("PyFnoController()", {}, [] { return dd::make_random_fno_model(); }),
    static_method("from_npz", "from_npz(path)", "", {"path"},
                  [](std::string path) { return dd::load_fno_npz(path); }, Exc::OS),
    method("predict", "predict($self, field)", "", shared, {"field"},
           [](const FnoModel& m, ArrayCopy2 field) { return array2(dd::fno_forward(m, field.view())); }),
    method("predict_and_suppress", "predict_and_suppress($self, field)", "", shared, {"field"},
           [](const FnoModel& m, ArrayCopy2 field) {
             dd::Array2 out = dd::fno_forward(m, field.view());
             // The suppression value must be computed before out is moved into the returned array;
             // after the move out can no longer be read.
             const double s = dd::fno_suppression(out);
             return std::tuple{s, array2(std::move(out))};
           }),
};

}  // namespace
