// Grad-Shafranov equilibrium kernel and its two result classes.
#include <tuple>

#include "base/numfmt.hpp"
#include "equilibrium/fusion_kernel.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::EquilibriumResult;
using dd::FusionKernel;
using dd::ThermodynamicsResult;

// Loads the kernel from a configuration file (failures use Exc::OS); solving and setting the
// solver method change it, and the getters read it.
const Class<FusionKernel> fusion_kernel{
    "PyFusionKernel", "Python-accessible Grad-Shafranov equilibrium solver.",
    ctor("PyFusionKernel(config_path)", {"config_path"},
         [](std::string config_path) { return dd::load_fusion_kernel(config_path); }, Exc::OS),
    method("solve_equilibrium", "solve_equilibrium($self)",
           "Solve Grad-Shafranov equilibrium. Returns PyEquilibriumResult.", exclusive, {},
           [](FusionKernel& k) { return dd::solve_equilibrium(k); }, Exc::Runtime),
    method("calculate_thermodynamics", "calculate_thermodynamics($self, p_aux_mw)",
           "Calculate thermodynamics for given auxiliary power [MW].", shared, {"p_aux_mw"},
           [](const FusionKernel& k, double p_aux_mw) { return dd::calculate_thermodynamics(k, p_aux_mw); },
           Exc::Value),
    method("get_psi", "get_psi($self)", "Get Psi (magnetic flux) as numpy array [nz, nr].", shared, {},
           [](const FusionKernel& k) { return array2(k.psi); }),
    method("get_j_phi", "get_j_phi($self)", "Get toroidal current density as numpy array [nz, nr].", shared, {},
           [](const FusionKernel& k) { return array2(k.j_phi); }),
    method("get_r", "get_r($self)", "Get grid R coordinates as numpy array.", shared, {},
           [](const FusionKernel& k) { return array1(k.grid.r); }),
    method("get_z", "get_z($self)", "Get grid Z coordinates as numpy array.", shared, {},
           [](const FusionKernel& k) { return array1(k.grid.z); }),
    method("grid_shape", "grid_shape($self)", "Grid dimensions: (nr, nz).", shared, {},
           [](const FusionKernel& k) { return std::make_tuple(k.grid.nr, k.grid.nz); }),
    method("set_solver_method", "set_solver_method($self, method)",
           "Set inner linear solver: \"sor\" (default) or \"multigrid\".", exclusive, {"method"},
           [](FusionKernel& k, std::string method) -> Fallible<dd::Unit> {
             // An empty result means the name was not recognized; use_multigrid is then left
             // unchanged and a ValueError is returned.
             std::optional<bool> mg = dd::parse_solver_method(method);
             if (!mg) return value_error(dd::unknown_solver_method_message(method));
             // The parsed flag is stored directly; the next solve_equilibrium call reads it.
             k.use_multigrid = *mg;
             return dd::Unit{};
           }),
    method("solver_method", "solver_method($self)", "Get current solver method name.", shared, {},
           [](const FusionKernel& k) { return std::string(dd::solver_method_name(k)); }),
};

const Class<EquilibriumResult> equilibrium_result{
    "PyEquilibriumResult", "Equilibrium solve result.",
    attribute("converged", [](const EquilibriumResult& r) { return r.converged; }),
    attribute("iterations", [](const EquilibriumResult& r) { return r.iterations; }),
    attribute("residual", [](const EquilibriumResult& r) { return r.residual; }),
    attribute("axis_r", [](const EquilibriumResult& r) { return r.axis_r; }),
    attribute("axis_z", [](const EquilibriumResult& r) { return r.axis_z; }),
    attribute("x_point_r", [](const EquilibriumResult& r) { return r.x_point_r; }),
    attribute("x_point_z", [](const EquilibriumResult& r) { return r.x_point_z; }),
    attribute("psi_axis", [](const EquilibriumResult& r) { return r.psi_axis; }),
    attribute("psi_boundary", [](const EquilibriumResult& r) { return r.psi_boundary; }),
    attribute("solve_time_ms", [](const EquilibriumResult& r) { return r.solve_time_ms; }),
    repr([](const EquilibriumResult& r) {
      // Prints lowercase true and false rather than Python's True and False; the residual uses
      // exponent notation with precision 2.
      return std::string("EquilibriumResult(converged=") + (r.converged ? "true" : "false") +
             ", iters=" + dd::fmt_num(r.iterations) + ", residual=" + dd::fmt_exp(r.residual, 2) + ")";
    }),
};

const Class<ThermodynamicsResult> thermodynamics_result{
    "PyThermodynamicsResult", "Thermodynamics result.",
    attribute("p_fusion_mw", [](const ThermodynamicsResult& r) { return r.p_fusion_mw; }),
    attribute("p_alpha_mw", [](const ThermodynamicsResult& r) { return r.p_alpha_mw; }),
    attribute("p_loss_mw", [](const ThermodynamicsResult& r) { return r.p_loss_mw; }),
    attribute("p_aux_mw", [](const ThermodynamicsResult& r) { return r.p_aux_mw; }),
    attribute("net_mw", [](const ThermodynamicsResult& r) { return r.net_mw; }),
    attribute("q_factor", [](const ThermodynamicsResult& r) { return r.q_factor; }),
    attribute("t_peak_kev", [](const ThermodynamicsResult& r) { return r.t_peak_kev; }),
    attribute("w_thermal_mj", [](const ThermodynamicsResult& r) { return r.w_thermal_mj; }),
    repr([](const ThermodynamicsResult& r) {
      // Q is formatted with precision 2 and P_fusion with precision 1.
      return "ThermodynamicsResult(Q=" + dd::fmt_fixed(r.q_factor, 2) + ", P_fusion=" +
             dd::fmt_fixed(r.p_fusion_mw, 1) + " MW)";
    }),
};

}  // namespace
