// Nonlinear gyrokinetic solver.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "physics/gk_solver.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::gk::NonlinearGKSolver;

// The array library's rank-mismatch text.
constexpr const char* kIncompatibleShape = "ShapeError/IncompatibleShape: incompatible shapes";

// Formats a shape as a tuple, such as "(2, 3, 4)"; an empty shape gives "()" and one extent gives
// "(5)".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string t = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) t += (k ? ", " : "") + std::to_string(shape[k]);
  return t + ")";
}

// The grid is fixed by the configuration; other extents are refused up front.
std::optional<Raise> check_extents(const char* name, const char* axes, const ComplexArrayView& a,
                                   const std::vector<std::size_t>& want) {
  // Compares whole vectors, so every extent must match; the caller has already checked the rank.
  if (a.shape() == want) return std::nullopt;
  return value_error(std::string("PyNonlinearGKSolver.step: ") + name + " must have shape " + axes + " = " +
                     shape_text(want) + ", got " + shape_text(a.shape()));
}

const Class<NonlinearGKSolver> nonlinear_gk_solver{
    "PyNonlinearGKSolver", "",
    ctor("PyNonlinearGKSolver()", {}, [] { return dd::gk::gk_make_solver(); }),
    method("step", "step($self, f_py, phi_py, time, dt)", "", shared, {"f_py", "phi_py", "time", "dt"},
           [](const NonlinearGKSolver& s, const ComplexArrayView& f_py, const ComplexArrayView& phi_py, double time,
              double dt) -> Fallible<std::tuple<ComplexNdArray, ComplexNdArray>> {
             // Rank is checked before the extents, so a wrong rank gets the array library's
             // generic text rather than the detailed shape message.
             if (f_py.ndim() != 6) return value_error(kIncompatibleShape);
             if (phi_py.ndim() != 3) return value_error(kIncompatibleShape);
             const auto& c = s.config;
             // Every expected extent comes from the solver's configuration, in the order the
             // messages name.
             const std::vector<std::size_t> f_shape{c.n_species, c.n_kx, c.n_ky, c.n_theta, c.n_vpar, c.n_mu};
             const std::vector<std::size_t> phi_shape{c.n_kx, c.n_ky, c.n_theta};
             if (auto bad = check_extents("f_py", "(n_species, n_kx, n_ky, n_theta, n_vpar, n_mu)", f_py, f_shape))
               return *bad;
             if (auto bad = check_extents("phi_py", "(n_kx, n_ky, n_theta)", phi_py, phi_shape)) return *bad;
             // A row-major distribution is read where it lies (the result is new
             // storage, so nothing writes into it); any other layout is copied.
             std::vector<std::complex<double>> f_copy;
             // A null pointer means the array is not row-major, and the copy below is read
             // instead.
             const std::complex<double>* f = f_py.row_major_data();
             if (f == nullptr) {
               f_copy = f_py.to_vector();
               f = f_copy.data();
             }
             // phi is always copied, while f may be read in place.
             auto r = dd::gk::gk_step(s, f, f_py.shape(), phi_py.to_vector(), phi_py.shape(), time, dt);
             // Wrapped with the configured shapes, which equal the input shapes checked above.
             return std::tuple{ComplexNdArray{{}, f_shape, std::move(r.f)},
                               ComplexNdArray{std::move(r.phi), phi_shape, {}}};
           },
           Exc::Value),
};

}  // namespace
