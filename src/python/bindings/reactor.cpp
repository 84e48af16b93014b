// Reactor systems: breeding blanket, design evaluation and random design scan.
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "nuclear/design.hpp"
#include "nuclear/neutronics.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::BreedingBlanket;

// Scans build up to millions of these dicts: the key template makes each one a
// copy of a dict that already holds the interned keys in order.
const DictKeys kDesignKeys{"R",         "B",
                           "Ip",        "Model_Regime",
                           "P_fus",     "Q",
                           "Wall_Load", "Div_Load_Baseline",
                           "Shadow_Fraction", "Div_Load_Optimized",
                           "Div_Load",  "B_peak_HTS_T",
                           "Zeff_Est",  "Constraint_OK",
                           "beta_N_eff", "Cost"};
// The same interned string is the Model_Regime value in every design dict.
const Interned kRegime{"physics_scaling_surrogate"};

// Values are matched to kDesignKeys by position, so the 16 arguments must follow the key order.
// Div_Load is filled with the Div_Load_Optimized value.
Dict design_evaluation_to_dict(const dd::DesignEvaluation& e) {
  return Dict::from_keys(kDesignKeys, e.R, e.B, e.Ip, kRegime, e.P_fus, e.Q, e.Wall_Load, e.Div_Load_Baseline,
                         e.Shadow_Fraction, e.Div_Load_Optimized, e.Div_Load_Optimized, e.B_peak_HTS_T, e.Zeff_Est,
                         e.Constraint_OK, e.beta_N_eff, e.Cost);
}

// With no arguments the blanket is built with an 80 cm thickness and 0.6 enrichment.
const Class<BreedingBlanket> breeding_blanket{
    "PyBreedingBlanket", "",
    ctor("PyBreedingBlanket(thickness_cm=80.0, enrichment=0.6)", {{"thickness_cm", 80.0}, {"enrichment", 0.6}},
         [](double thickness_cm, double enrichment) { return dd::make_breeding_blanket(thickness_cm, enrichment); }),
    method("solve_transport", "solve_transport($self, incident_flux)", "", shared, {"incident_flux"},
           [](const BreedingBlanket& b, double incident_flux) -> Fallible<std::tuple<double, double, double, double>> {
             auto r = dd::solve_transport(b, incident_flux);
             // solve_transport yields either a BlanketError or a BlanketTransport. The error's
             // text is moved into a ValueError.
             if (auto* err = std::get_if<dd::BlanketError>(&r)) return value_error(std::move(err->text));
             // Reached only when no error is held, so std::get finds the alternative it asks for.
             const auto& t = std::get<dd::BlanketTransport>(r);
             return std::tuple{t.tbr, t.tritium_production, t.mean_flux_ratio, t.breeding_rate};
           }),
};

const Function py_evaluate_design{
    "py_evaluate_design",
    "py_evaluate_design(r, b, i_p, divertor_flux_cap_mw_m2=45.0, zeff_cap=0.4, hts_peak_cap_t=21.0)", "",
    {"r", "b", "i_p", {"divertor_flux_cap_mw_m2", 45.0}, {"zeff_cap", 0.4}, {"hts_peak_cap_t", 21.0}},
    [](double r, double b, double i_p, double div_cap, double zeff_cap, double hts_cap) {
      // The three caps are brace-initialised in the order divertor flux, Zeff, HTS peak field.
      // Reordering the lambda parameters would reorder them without any error.
      return design_evaluation_to_dict(dd::design_scaling_surrogate(r, b, i_p, {div_cap, zeff_cap, hts_cap}));
    },
    Exc::Value};

const Function py_run_design_scan{
    "py_run_design_scan", "py_run_design_scan(n_samples)", "", {"n_samples"},
    [](std::uint64_t n_samples) {
      // n_samples is passed to run_design_scan; the number of dicts returned follows the number of
      // points it gives back.
      const std::vector<dd::DesignEvaluation> points = dd::run_design_scan(n_samples);
      std::vector<Dict> out;
      // Reserving once avoids reallocating the vector of dicts during large scans.
      out.reserve(points.size());
      for (const auto& e : points) out.push_back(design_evaluation_to_dict(e));
      return out;
    },
    Exc::Value};

}  // namespace
