/*
 * Closed-form plant formulas, where pos and floor9 turn negative or NaN inputs into 0 or 1e-9
 * instead of rejecting them. scan_radius chains field and power laws in the radius into
 * aries_cost_scaling and cost_of_electricity, producing one row per radius.
 */
#include "nuclear/plant_model.hpp"

#include <cmath>
#include <limits>

#include "base/conversions.hpp"

namespace dd {
namespace {

// x if x > 0 else 0: NaN becomes 0.
double pos(double x) { return x > 0.0 ? x : 0.0; }
// x if x > 1e-9 else 1e-9: NaN becomes the floor.
double floor9(double x) { return x > 1e-9 ? x : 1e-9; }

}  // namespace

double PlantModel::tritium_breeding_ratio(double n_li6, double sigma_li6, double neutron_flux,
                                          double blanket_vol) const {
  const double n = pos(n_li6), sigma = pos(sigma_li6), vol = pos(blanket_vol), flux = pos(neutron_flux);
  // A zero, negative or NaN density, cross-section or volume gives a ratio of exactly 1; otherwise
  // it lies between 1 and 1.15.
  if (n == 0.0 || sigma == 0.0 || vol == 0.0) return 1.0;
  const double length = floor9(std::cbrt(vol));
  const double e1 = std::exp((-length) * (n * sigma));
  const double e2 = std::exp(flux / -1e14);
  return ((1.0 - e1) * 0.15) * (0.8 + (1.0 - e2) * 0.2) + 1.0;
}

double PlantModel::wall_loading(double p_neutron, double r, double a, double kappa) const {
  // The constant is the 4 pi^2 of the header's surface; with p = 100, R = 6, a = 2 and kappa = 1
  // the load is about 100 / 473.7, about 0.21.
  return pos(p_neutron) /
         (floor9(std::sqrt((kappa * kappa + 1.0) * 0.5)) * (floor9(a) * (floor9(r) * 39.47841760435743)));
}

double PlantModel::aries_cost_scaling(double c0, double r, double b) const {
  return std::pow(pos(b), 0.8) * (std::pow(pos(r), 2.5) * pos(c0));
}

double PlantModel::cost_of_electricity(double capital_annuity, double o_and_m, double p_net, double cf) const {
  // NaN power or capacity factor passes this test and yields NaN.
  if (p_net <= 0.0 || cf <= 0.0) return std::numeric_limits<double>::infinity();
  return pos(capital_annuity + o_and_m) / ((p_net * cf) * 8760.0);
}

std::vector<std::array<double, 6>> PlantModel::scan_radius(double r_min, double r_max, std::uint64_t steps) const {
  std::vector<std::array<double, 6>> rows;
  if (steps == 0) return rows;
  rows.reserve(steps);  // an impossible count fails here as a memory error
  // steps - 1 intervals put the last row at r_max; a single step gives only r_min.
  const double dr = steps >= 2 ? (r_max - r_min) / (static_cast<double>(steps) + (-1.0)) : 0.0;
  for (std::uint64_t j = 0; j < steps; ++j) {
    const double radius = static_cast<double>(j) * dr + r_min;
    // Field falls 0.55 T per metre from 12 T at R = 2; at R = 6 it is 9.8 T, and power is 5.76 *
    // 250 = 1440 MW.
    const double field = clamp_pass_nan(12.0 - 0.55 * (radius - 2.0), 4.0, 12.0);
    const double power = clamp_pass_nan(((radius / 2.5) * (radius / 2.5)) * 250.0, 200.0, 2000.0);
    const double capital = aries_cost_scaling(0.02, radius, field) * 1e9;
    const double coe = cost_of_electricity(capital * 0.1, capital * 0.04, power, 0.85);  // power >= 200 or NaN
    rows.push_back({radius, field, power, 0.85, capital, coe});
  }
  return rows;
}

}  // namespace dd
