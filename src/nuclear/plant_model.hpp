// Closed-form reactor-plant formulas: tritium breeding, neutron wall loading on the
// torus surface 4 pi^2 R a sqrt((1 + kappa^2) / 2), ARIES cost scaling, cost of
// electricity, and a plant scan over the major radius. Stateless; no input fails.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace dd {

struct PlantModel {
  double tritium_breeding_ratio(double n_li6, double sigma_li6, double neutron_flux, double blanket_vol) const;
  double wall_loading(double p_neutron, double r, double a, double kappa) const;  // MW/m^2
  double aries_cost_scaling(double c0, double r, double b) const;
  double cost_of_electricity(double capital_annuity, double o_and_m, double p_net, double cf) const;
  // Tuples (R, B, P, capacity factor, capital, COE), one per radius.
  std::vector<std::array<double, 6>> scan_radius(double r_min, double r_max, std::uint64_t steps) const;
};

}  // namespace dd
