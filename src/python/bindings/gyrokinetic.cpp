// Nonlinear gyrokinetic solver.
#include <tuple>
#include <utility>

#include "physics/gk_solver.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::gk::NonlinearGKSolver;

// The array library's rank-mismatch text.
constexpr const char* kIncompatibleShape = "ShapeError/IncompatibleShape: incompatible shapes";

const Class<NonlinearGKSolver> nonlinear_gk_solver{
    "PyNonlinearGKSolver", "",
    ctor("PyNonlinearGKSolver()", {}, [] { return dd::gk::gk_make_solver(); }),
    method("step", "step($self, f_py, phi_py, time, dt)", "", shared, {"f_py", "phi_py", "time", "dt"},
           [](const NonlinearGKSolver& s, const ComplexArrayView& f_py, const ComplexArrayView& phi_py, double time,
              double dt) -> Fallible<std::tuple<ComplexNdArray, ComplexNdArray>> {
             if (f_py.ndim() != 6) return value_error(kIncompatibleShape);
             auto f = f_py.to_vector();
             if (phi_py.ndim() != 3) return value_error(kIncompatibleShape);
             auto phi = phi_py.to_vector();
             auto r = dd::gk::gk_step(s, std::move(f), f_py.shape(), std::move(phi), phi_py.shape(), time, dt);
             const auto& c = s.config;
             return std::tuple{ComplexNdArray{std::move(r.f), {c.n_species, c.n_kx, c.n_ky, c.n_theta, c.n_vpar, c.n_mu}},
                               ComplexNdArray{std::move(r.phi), {c.n_kx, c.n_ky, c.n_theta}}};
           },
           Exc::Value),
};

}  // namespace
