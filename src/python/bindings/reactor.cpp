// Reactor systems: breeding blanket, design evaluation and random design scan.
#include <memory>

#include "nuclear/design.hpp"
#include "nuclear/neutronics.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::BreedingBlanket;

// Scans build up to millions of these dicts: every one starts as a copy of a
// template holding the interned keys in order (a copy keeps the key table, so
// no insertion resizes it), then gets its values.
constexpr const char* kDesignKeys[] = {
    "R",         "B",
    "Ip",        "Model_Regime",
    "P_fus",     "Q",
    "Wall_Load", "Div_Load_Baseline",
    "Shadow_Fraction", "Div_Load_Optimized",
    "Div_Load",  "B_peak_HTS_T",
    "Zeff_Est",  "Constraint_OK",
    "beta_N_eff", "Cost"};
constexpr std::size_t kDesignKeyCount = sizeof kDesignKeys / sizeof kDesignKeys[0];

struct DesignDictTemplate {
  PyObject* keys[kDesignKeyCount];
  PyObject* regime;  // "physics_scaling_surrogate"
  PyObject* dict;    // the keys in order, each mapped to None
};

const DesignDictTemplate& design_dict_template() {
  static DesignDictTemplate* shared = nullptr;  // held for the process
  if (!shared) {
    auto made = std::make_unique<DesignDictTemplate>();
    Obj dict(checked(PyDict_New()));
    for (std::size_t i = 0; i < kDesignKeyCount; ++i) {
      made->keys[i] = checked(PyUnicode_InternFromString(kDesignKeys[i]));
      if (PyDict_SetItem(dict.get(), made->keys[i], Py_None) < 0) throw_pending();
    }
    made->regime = checked(PyUnicode_InternFromString("physics_scaling_surrogate"));
    made->dict = dict.release();
    shared = made.release();  // nothing above releases the interpreter lock
  }
  return *shared;
}

Obj design_evaluation_to_dict(const dd::DesignEvaluation& e) {
  const DesignDictTemplate& t = design_dict_template();
  PyObject* const* keys = t.keys;
  Obj d(checked(PyDict_Copy(t.dict)));
  std::size_t k = 0;
  const auto put = [&](PyObject* value) {
    Obj v(value);
    if (PyDict_SetItem(d.get(), keys[k++], v.get()) < 0) throw_pending();
  };
  put(to_py(e.R));
  put(to_py(e.B));
  put(to_py(e.Ip));
  put(Py_NewRef(t.regime));
  put(to_py(e.P_fus));
  put(to_py(e.Q));
  put(to_py(e.Wall_Load));
  put(to_py(e.Div_Load_Baseline));
  put(to_py(e.Shadow_Fraction));
  put(to_py(e.Div_Load_Optimized));
  put(to_py(e.Div_Load_Optimized));
  put(to_py(e.B_peak_HTS_T));
  put(to_py(e.Zeff_Est));
  put(to_py(e.Constraint_OK));
  put(to_py(e.beta_N_eff));
  put(to_py(e.Cost));
  dd::check(k == kDesignKeyCount, "design dict key count");
  return d;
}

const Class<BreedingBlanket> breeding_blanket{
    "PyBreedingBlanket", "",
    ctor("PyBreedingBlanket(thickness_cm=80.0, enrichment=0.6)", {{"thickness_cm", 80.0}, {"enrichment", 0.6}},
         [](double thickness_cm, double enrichment) { return dd::make_breeding_blanket(thickness_cm, enrichment); }),
    method("solve_transport", "solve_transport($self, incident_flux)", "", shared, {"incident_flux"},
           [](const BreedingBlanket& b, double incident_flux) -> Fallible<std::tuple<double, double, double, double>> {
             auto r = dd::solve_transport(b, incident_flux);
             if (auto* err = std::get_if<dd::BlanketError>(&r)) return value_error(std::move(err->text));
             const auto& t = std::get<dd::BlanketTransport>(r);
             return std::tuple{t.tbr, t.tritium_production, t.mean_flux_ratio, t.breeding_rate};
           }),
};

const Function py_evaluate_design{
    "py_evaluate_design",
    "py_evaluate_design(r, b, i_p, divertor_flux_cap_mw_m2=45.0, zeff_cap=0.4, hts_peak_cap_t=21.0)", "",
    {"r", "b", "i_p", {"divertor_flux_cap_mw_m2", 45.0}, {"zeff_cap", 0.4}, {"hts_peak_cap_t", 21.0}},
    [](double r, double b, double i_p, double div_cap, double zeff_cap, double hts_cap) {
      return design_evaluation_to_dict(dd::design_scaling_surrogate(r, b, i_p, {div_cap, zeff_cap, hts_cap}));
    },
    Exc::Value};

const Function py_run_design_scan{
    "py_run_design_scan", "py_run_design_scan(n_samples)", "", {"n_samples"},
    [](std::uint64_t n_samples) {
      const std::vector<dd::DesignEvaluation> points = dd::run_design_scan(n_samples);
      std::vector<Obj> out;
      out.reserve(points.size());
      for (const auto& e : points) out.push_back(design_evaluation_to_dict(e));
      return out;
    },
    Exc::Value};

}  // namespace
