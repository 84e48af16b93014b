// Closed-form control helpers: the Shafranov vertical field and minimum-norm coil currents.
//   B_v = -mu0 I / (4 pi R) * (ln(8R/a) + beta_p + l_i/2 - 3/2)
//   I_i = g_i * target / (lambda + sum g_j^2)
#pragma once
#include <vector>

#include "base/error.hpp"

namespace dd {

struct ShafranovBv {
  double bv_required;   // T
  double term_log;      // ln(8 R / a)
  double term_physics;  // beta_p + l_i / 2 - 3/2
};

// r_geo, a_min [m], ip_ma [MA]. The operation order is fixed: the result matches
// the NumPy tier to the bit.
Result<ShafranovBv> shafranov_bv(double r_geo, double a_min, double ip_ma, double beta_p, double li);

// One current per Green's-function coefficient; ridge_lambda < 0 acts as 0.
Result<std::vector<double>> solve_coil_currents(const std::vector<double>& green_func, double target_bv,
                                                double ridge_lambda);

}  // namespace dd
