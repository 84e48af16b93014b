// Whole-field passes of the five-point Grad-Shafranov stencil with per-column
// weights (GsColumns): a red-black SOR sweep, the residual field and the
// largest residual. The vector paths (SSE2, or AVX2 where the processor has
// it) do per point the very operations of the scalar formulas below, in the
// same order, several points at a time; only loads and stores are rearranged.
#pragma once
#include <cmath>
#include <cstddef>

#include "base/array2.hpp"
#include "math/gs_stencil.hpp"

namespace dd {

struct RbWeights {
  double c_z;   // 1/dZ^2
  double diag;  // 2/dR^2 + 2/dZ^2, summed in the order its sweep writes it
  double omega;
  double keep;  // 1 - omega
};

// The two sweeps of the program group the same terms differently.
enum class RbForm {
  Smoother,  // omega * (w W + e E + c_z (N + S) - f) / diag + keep C
  Kernel,    // keep C + omega * (w W + e E + c_z N + c_z S - f) / diag
};

template <RbForm F>
inline double rb_point(double W, double C, double E, double N, double S, double f, double w, double e,
                       const RbWeights& k) {
  if constexpr (F == RbForm::Smoother) {
    return k.omega * (w * W + e * E + k.c_z * (N + S) - f) / k.diag + k.keep * C;
  } else {
    return k.keep * C + k.omega * (w * W + e * E + k.c_z * N + k.c_z * S - f) / k.diag;
  }
}

// D*psi at column j of row `mid`: w W + e E + (N + S) / dZ^2 - diag C.
inline double gs_point(const double* up, const double* mid, const double* down, const double* w, const double* e,
                       double dz2, double diag, std::size_t j) {
  return w[j] * mid[j - 1] + e[j] * mid[j + 1] + (up[j] + down[j]) / dz2 - diag * mid[j];
}

// One red-black sweep of psi [nz, nr] in place (nz, nr >= 3, rhs the same
// shape): points with i + j even first, then odd, both colours in one pass
// over the rows.
void rb_sweep(Array2& psi, const Array2& rhs, const GsColumns& cols, const RbWeights& k, RbForm form);

// out[i][j] = rhs[i][j] - D*psi at the interior points; the boundary of out
// is not written. dz2 = dZ^2, diag = 2/dR^2 + 2/dZ^2.
void gs_residual_field(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2, double diag,
                       Array2& out);

// max |D*psi - rhs| over the interior starting from 0.0, or the first NaN
// term in row-major order.
double gs_max_residual(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2, double diag);

}  // namespace dd
