// Shattered-pellet ablation.

#include "control/spi_ablation.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::SpiAblationSolver;

// Constructing this object registers the class. step is declared exclusive and takes
// SpiAblationSolver&. n_active and total_mass are shared and take a const reference, which the
// Class constructor requires of every shared method.
const Class<SpiAblationSolver> spi_ablation_solver{
    "PySpiAblationSolver", "",
    ctor("PySpiAblationSolver(n_fragments=100, total_mass_kg=0.01, velocity_mps=200.0, dispersion=0.1)",
         {{"n_fragments", 100}, {"total_mass_kg", 0.01}, {"velocity_mps", 200.0}, {"dispersion", 0.1}},
         [](std::uint64_t n_fragments, double total_mass_kg, double velocity_mps, double dispersion) {
           // The constructor stub unwraps whatever make_spi_ablation_solver returns under the
           // default Exc::Value before any instance is allocated. Any omitted argument takes the
           // default listed above.
           return dd::make_spi_ablation_solver(n_fragments, total_mass_kg, velocity_mps, dispersion);
         }),
    method("step", "step($self, dt, plasma_ne, plasma_te, r_grid)", "", exclusive,
           {"dt", "plasma_ne", "plasma_te", "r_grid"},
           [](SpiAblationSolver& s, double dt, std::vector<double> plasma_ne, std::vector<double> plasma_te,
              std::vector<double> r_grid) { return array1(dd::spi_step(s, dt, plasma_ne, plasma_te, r_grid)); }),
    method("n_active", "n_active($self)", "", shared, {},
           [](const SpiAblationSolver& s) { return dd::spi_n_active(s); }),
    method("total_mass", "total_mass($self)", "", shared, {},
           [](const SpiAblationSolver& s) { return dd::spi_total_mass(s); }),
};

}  // namespace
