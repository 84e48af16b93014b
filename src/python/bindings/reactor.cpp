// Reactor systems: breeding blanket, design evaluation and random design scan.
#include "nuclear/design.hpp"
#include "nuclear/neutronics.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::BreedingBlanket;

Dict design_evaluation_to_dict(const dd::DesignEvaluation& e) {
  Dict d;
  d.set("R", e.R)
      .set("B", e.B)
      .set("Ip", e.Ip)
      .set("Model_Regime", std::string("physics_scaling_surrogate"))
      .set("P_fus", e.P_fus)
      .set("Q", e.Q)
      .set("Wall_Load", e.Wall_Load)
      .set("Div_Load_Baseline", e.Div_Load_Baseline)
      .set("Shadow_Fraction", e.Shadow_Fraction)
      .set("Div_Load_Optimized", e.Div_Load_Optimized)
      .set("Div_Load", e.Div_Load_Optimized)
      .set("B_peak_HTS_T", e.B_peak_HTS_T)
      .set("Zeff_Est", e.Zeff_Est)
      .set("Constraint_OK", e.Constraint_OK)
      .set("beta_N_eff", e.beta_N_eff)
      .set("Cost", e.Cost);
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
      std::vector<Dict> out;
      out.reserve(points.size());
      for (const auto& e : points) out.push_back(design_evaluation_to_dict(e));
      return out;
    },
    Exc::Value};

}  // namespace
