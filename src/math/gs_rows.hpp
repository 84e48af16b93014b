// Whole-field passes of the five-point Grad-Shafranov stencil with per-column
// weights (GsColumns): a red-black SOR sweep, the residual field and the
// largest residual. Each point formula below is written once over a lane type
// and runs one point at a time or several side by side (base/lanes.hpp), with
// the same operations in the same order per point; only loads and stores are
// rearranged. Every pass picks its vector tier once (base/cpu.hpp).
#pragma once
#include <cmath>
#include <cstddef>

#include "base/array2.hpp"
#include "base/lanes.hpp"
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

// RbWeights in every lane of V.
template <class V>
struct RbLanes {
  V c_z, diag, omega, keep;
  DD_LANES_INLINE explicit RbLanes(const RbWeights& k)
      : c_z(splat<V>(k.c_z)), diag(splat<V>(k.diag)), omega(splat<V>(k.omega)), keep(splat<V>(k.keep)) {}
};

// The new value of a point from its west, centre, east, north and south
// values, its right-hand side and its west and east weights.
template <RbForm F, class V>
DD_LANES_INLINE V rb_point(V W, V C, V E, V N, V S, V f, V w, V e, const RbLanes<V>& k) {
  if constexpr (F == RbForm::Smoother) {
    return k.omega * (w * W + e * E + k.c_z * (N + S) - f) / k.diag + k.keep * C;
  } else {
    return k.keep * C + k.omega * (w * W + e * E + k.c_z * N + k.c_z * S - f) / k.diag;
  }
}

// The west, middle and east values of the columns j, j + 2, ..., j + 2L - 2
// of a row, in the lane order that two in-pair unpacks of consecutive loads
// give (column order for D2, j, j + 4, j + 2, j + 6 for D4).
template <class V>
struct Neighbours {
  V w, m, e;
};

template <class V>
DD_LANES_INLINE Neighbours<V> neighbours(const double* row, std::size_t j) {
  constexpr std::size_t L = lanes_of<V>;
  const V lo = load<V>(row + j - 1), hi = load<V>(row + j + L - 1);
  return {unpack_lo(lo, hi), unpack_hi(lo, hi), unpack_lo(load<V>(row + j + 1), load<V>(row + j + L + 1))};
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
