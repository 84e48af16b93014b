// Analytic control helpers: Shafranov vertical field and coil currents.
#include "equilibrium/analytic_solver.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;

const Function shafranov_bv{
    "shafranov_bv", "shafranov_bv(r_geo, a_min, ip_ma, beta_p=..., li=...)",
    "Shafranov equilibrium calculator.\n\nReturns ``(bv_required, term_log, term_physics)``. ``bv_required`` is the\n"
    "canonical dispatch output, bit-exact with the NumPy tier\n(``davure_dizize.control.analytic_solver.shafranov_bv``); "
    "the other two are\ndiagnostic terms of the force-balance formula.",
    {"r_geo", "a_min", "ip_ma", {"beta_p", 0.5}, {"li", 0.8}},
    [](double r_geo, double a_min, double ip_ma, double beta_p, double li) -> Fallible<std::tuple<double, double, double>> {
      auto r = dd::shafranov_bv(r_geo, a_min, ip_ma, beta_p, li);
      // An error result from the solver is returned unchanged, and no tuple is built.
      if (!r) return std::move(r).error();
      return std::tuple{r.value().bv_required, r.value().term_log, r.value().term_physics};
    },
    Exc::Value};

const Function solve_coil_currents{
    "solve_coil_currents", "solve_coil_currents(green_func, target_bv, ridge_lambda=0.0)",
    "Minimum-norm coil current solver.\n\n`ridge_lambda` (default 0.0) adds Tikhonov regularisation; the result is\n"
    "bit-exact with the NumPy tier\n(`davure_dizize.control.analytic_solver.solve_coil_currents`).",
    {"green_func", "target_bv", {"ridge_lambda", 0.0}},
    [](std::vector<double> green_func, double target_bv, double ridge_lambda) {
      // green_func arrives as a copied vector of floats rather than an array view, and
      // ridge_lambda defaults to 0.0.
      return dd::solve_coil_currents(green_func, target_bv, ridge_lambda);
    },
    Exc::Value};

}  // namespace
