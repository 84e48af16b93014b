// Reactor plant formulas.
#include "nuclear/plant_model.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::PlantModel;

// Every method is shared and receives the model as const. Each forwards its arguments unchanged,
// in the same order, to the PlantModel member of the same name.
const Class<PlantModel> plant_model{
    "PyPlantModel", "",
    ctor("PyPlantModel()", {}, [] { return PlantModel{}; }),
    method("tritium_breeding_ratio", "tritium_breeding_ratio($self, n_li6, sigma_li6, neutron_flux, blanket_vol)", "",
           shared, {"n_li6", "sigma_li6", "neutron_flux", "blanket_vol"},
           [](const PlantModel& m, double n_li6, double sigma_li6, double neutron_flux, double blanket_vol) {
             // The four breeding inputs are passed straight through. Units and any range checks
             // belong to PlantModel.
             return m.tritium_breeding_ratio(n_li6, sigma_li6, neutron_flux, blanket_vol);
           }),
    method("wall_loading", "wall_loading($self, p_neutron, r, a, kappa)", "", shared,
           {"p_neutron", "r", "a", "kappa"},
           [](const PlantModel& m, double p_neutron, double r, double a, double kappa) {
             // r, a and kappa are passed straight through with p_neutron to compute the wall
             // loading.
             return m.wall_loading(p_neutron, r, a, kappa);
           }),
    method("aries_cost_scaling", "aries_cost_scaling($self, c0, r, b)", "", shared, {"c0", "r", "b"},
           [](const PlantModel& m, double c0, double r, double b) { return m.aries_cost_scaling(c0, r, b); }),
    method("cost_of_electricity", "cost_of_electricity($self, capital_annuity, o_and_m, p_net, cf)", "", shared,
           {"capital_annuity", "o_and_m", "p_net", "cf"},
           [](const PlantModel& m, double capital_annuity, double o_and_m, double p_net, double cf) {
             // p_net and cf are forwarded as given; any handling of zero values is left to
             // PlantModel.
             return m.cost_of_electricity(capital_annuity, o_and_m, p_net, cf);
           }),
    method("scan_radius", "scan_radius($self, r_min, r_max, steps)", "", shared, {"r_min", "r_max", "steps"},
           [](const PlantModel& m, double r_min, double r_max, std::uint64_t steps) {
             // steps is converted to an unsigned 64-bit count before the scan runs between r_min
             // and r_max.
             return m.scan_radius(r_min, r_max, steps);
           }),
};

}  // namespace
