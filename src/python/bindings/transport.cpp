// Radial transport solver, its neoclassical profile functions, and the
// pedestal-profile inverse solver with its result class.
#include <optional>
#include <string>
#include <vector>

#include "base/numfmt.hpp"
#include "python/api.hpp"
#include "transport/inverse.hpp"
#include "transport/neoclassical.hpp"
#include "transport/transport.hpp"

namespace {
using namespace dd::py;
using dd::InverseResult;
using dd::TransportSolver;

// The stateless inverse solver.
struct InverseSolver {};

// The two evolving methods borrow the solver exclusively because they take it mutably. The two
// profile methods are shared and ignore the payload, so they act as plain functions of their array
// arguments, which arrive as copies through ArrayCopy1.
const Class<TransportSolver> transport_solver{
    "PyTransportSolver", "",
    ctor("PyTransportSolver()", {}, [] { return dd::make_transport_solver(); }),
    method("evolve_profiles", "evolve_profiles($self, p_aux_mw)", "", exclusive, {"p_aux_mw"},
           [](TransportSolver& s, double p_aux_mw) { return dd::transport_evolve(s, p_aux_mw); }, Exc::Value),
    method("transport_step", "transport_step($self, p_aux_mw, dt)", "", exclusive, {"p_aux_mw", "dt"},
           [](TransportSolver& s, double p_aux_mw, double dt) { return dd::transport_step(s, p_aux_mw, dt); },
           Exc::Value),
    method("chang_hinton_chi_profile", "chang_hinton_chi_profile($self, rho, t_i_kev, n_e_19, q)", "", shared,
           {"rho", "t_i_kev", "n_e_19", "q"},
           [](const TransportSolver&, ArrayCopy1 rho, ArrayCopy1 t_i, ArrayCopy1 n_e, ArrayCopy1 q) -> Fallible<NdArray> {
             // rho fixes the reference length, and every other profile array must match it before
             // the calculation runs.
             const std::size_t n = rho.values.size();
             for (auto [name, len] : {std::pair{"t_i_kev", t_i.values.size()}, std::pair{"n_e_19", n_e.values.size()},
                                      std::pair{"q", q.values.size()}}) {
               // An empty message means the lengths agree. The first mismatch in list order is
               // reported as a ValueError: for example, rho and t_i_kev of 50 points with n_e_19
               // of 49 fail on n_e_19 before q is checked.
               if (std::string e = dd::length_mismatch_error(name, n, len); !e.empty()) return value_error(e);
             }
             return array1(dd::chang_hinton_chi_profile(rho.values, t_i.values, n_e.values, q.values));
           }),
    method("sauter_bootstrap_profile",
           "sauter_bootstrap_profile($self, rho, t_e_kev, t_i_kev, n_e_19, q, epsilon, b_field)", "", shared,
           {"rho", "t_e_kev", "t_i_kev", "n_e_19", "q", "epsilon", "b_field"},
           [](const TransportSolver&, ArrayCopy1 rho, ArrayCopy1 t_e, ArrayCopy1 t_i, ArrayCopy1 n_e, ArrayCopy1 q,
              ArrayCopy1 eps, double b_field) -> Fallible<NdArray> {
             const std::size_t n = rho.values.size();
             // Five arrays are checked against rho here; b_field is a scalar and needs no check.
             for (auto [name, len] :
                  {std::pair{"t_e_kev", t_e.values.size()}, std::pair{"t_i_kev", t_i.values.size()},
                   std::pair{"n_e_19", n_e.values.size()}, std::pair{"q", q.values.size()},
                   std::pair{"epsilon", eps.values.size()}}) {
               if (std::string e = dd::length_mismatch_error(name, n, len); !e.empty()) return value_error(e);
             }
             return array1(dd::sauter_bootstrap_profile(rho.values, t_e.values, t_i.values, n_e.values, q.values,
                                                        eps.values, b_field));
           }),
};

// The payload is an empty struct, so reconstruct holds no state between calls. Failures of
// reconstruct_pedestal are raised under Exc::Runtime, while bad arguments below are raised as
// ValueError.
const Class<InverseSolver> inverse_solver{
    "PyInverseSolver", "",
    ctor("PyInverseSolver()", {}, [] { return InverseSolver{}; }),
    method("reconstruct",
           "reconstruct($self, probes, measurements, jacobian_mode=\"analytical\", initial_p=None, initial_ff=None)",
           "", shared, {"probes", "measurements", {"jacobian_mode", "analytical"}, {"initial_p", none}, {"initial_ff", none}},
           [](const InverseSolver&, std::vector<double> probes, std::vector<double> measurements, std::string mode,
              std::optional<std::vector<double>> initial_p,
              std::optional<std::vector<double>> initial_ff) -> Fallible<InverseResult> {
             const auto parsed_mode = dd::parse_jacobian_mode(mode);
             // An unrecognised jacobian_mode is refused before any profile parameter is parsed.
             if (!parsed_mode) return value_error(dd::unknown_jacobian_mode_message(mode));
             // err receives the message of whichever parse fails, and the first failing argument
             // ends the call.
             std::string err;
             const auto p = dd::parse_profile_params(initial_p, err);
             if (!p) return value_error(err);
             const auto ff = dd::parse_profile_params(initial_ff, err);
             if (!ff) return value_error(err);
             // The parsed mode and both parameter sets are dereferenced only after each has been
             // checked to hold a value.
             return dd::reconstruct_pedestal(probes, measurements, *parsed_mode, *p, *ff);
           },
           Exc::Runtime),
};

// No constructor piece is given, so this class cannot be instantiated from Python. Every attribute
// has only a getter and is read-only, and each read is done under a shared borrow.
const Class<InverseResult> inverse_result{
    "PyInverseResult", "",
    attribute("params_p", [](const InverseResult& r) { return r.params_p; }),
    attribute("params_ff", [](const InverseResult& r) { return r.params_ff; }),
    attribute("converged", [](const InverseResult& r) { return r.converged; }),
    attribute("iterations", [](const InverseResult& r) { return r.iterations; }),
    attribute("residual", [](const InverseResult& r) { return r.residual; }),
    repr([](const InverseResult& r) {
      // converged is written as lowercase true or false, not as Python's True or False.
      return std::string("InverseResult(converged=") + (r.converged ? "true" : "false") +
             ", iters=" + dd::fmt_num(r.iterations) + ", residual=" + dd::fmt_exp(r.residual, 3) + ")";
    }),
};

}  // namespace
