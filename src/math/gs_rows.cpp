// Row loops of the stencil passes, each written once over the lane type: D2
// blocks at the baseline tier, D4 and then D2 blocks at the avx2 tier, single
// points for the ends of rows.
#include "math/gs_rows.hpp"

#include <type_traits>
#include <utility>

#include "base/tiers.hpp"

namespace dd {

namespace {

// p[1], p[3], ..., p[2L - 1] in the lane order unpack_hi gives two loads:
// column order for D2, p[1] p[5] p[3] p[7] for D4.
template <class V>
DD_LANES_INLINE V odd_lanes(const double* p) {
  return unpack_hi(load<V>(p), load<V>(p + lanes_of<V>));
}

// Stores lane q of v (lane order as odd_lanes) to p[2 (q/2 + (q%2) L/2)],
// that is the L points p[0], p[2], ..., p[2L - 2]; the values between them
// are left alone.
template <class V, std::size_t... Q>
DD_LANES_INLINE void store_every_other(double* p, V v, std::index_sequence<Q...>) {
  ((p[2 * (Q / 2 + (Q % 2) * (lanes_of<V> / 2))] = lane(v, Q)), ...);
}

template <class V>
DD_LANES_INLINE void store_every_other(double* p, V v) {
  store_every_other(p, v, std::make_index_sequence<lanes_of<V>>{});
}

// The west or east weights of the points of a block in its lane order: kept
// in that order for four lanes (GsColumns), put in it here for eight.
template <class V>
DD_LANES_INLINE V weights_in_lane_order(const double* p) {
  if constexpr (lanes_of<V> == 8) {
    return interleave_halves(load<V>(p));
  } else {
    return load<V>(p);
  }
}

// ---------------------------------------------------------------------------
// One colour of a row: the points j0, j0 + 2, ... <= nr - 2 of `mid`, in
// place. The points of one colour read only the other colour and
// themselves, so the order in which they are written does not matter.

struct RowArgs {
  double* mid;
  const double* up;
  const double* down;
  const double* f;
  const GsColumns* cols;
  std::size_t j0, nr;
};

// From point j = j0 + 2m on. A block of V holds the points j, j + 2, ...,
// j + 2L - 2 in the order two unpacked loads of the columns j - 1 ...
// j + 2L - 2 give them.
template <RbForm F, class V>
DD_LANES_INLINE void rb_row(const RowArgs& a, const RbWeights& k, std::size_t j, std::size_t m) {
  double* const mid = a.mid;
  if constexpr (std::is_same_v<V, double>) {
    const RbLanes<double> kd(k);
    const double* w = a.cols->west_from(a.j0);
    const double* e = a.cols->east_from(a.j0);
    for (; j + 1 < a.nr; j += 2, ++m) {
      mid[j] = rb_point<F>(mid[j - 1], mid[j], mid[j + 1], a.up[j], a.down[j], a.f[j], w[m], e[m], kd);
    }
  } else {
    constexpr std::size_t L = lanes_of<V>;
    if (j + 2 * L < a.nr) {
      const RbLanes<V> kv(k);
      const double* w = a.cols->west_lanes(a.j0, L);
      const double* e = a.cols->east_lanes(a.j0, L);
      for (; j + 2 * L < a.nr; j += 2 * L, m += L) {
        const Neighbours<V> c = neighbours<V>(mid, j);
        const V v = rb_point<F>(c.w, c.m, c.e, odd_lanes<V>(a.up + j - 1), odd_lanes<V>(a.down + j - 1),
                                odd_lanes<V>(a.f + j - 1), weights_in_lane_order<V>(w + m),
                                weights_in_lane_order<V>(e + m), kv);
        store_every_other(mid + j, v);
      }
    }
    rb_row<F, Narrower<V>>(a, k, j, m);
  }
}

// Colour c of row i: i + j even for colour 0, odd for colour 1.
template <RbForm F, class V>
DD_LANES_INLINE void rb_colour(Array2& psi, const Array2& rhs, const GsColumns& cols, const RbWeights& k,
                               std::size_t i, std::size_t colour) {
  const std::size_t j0 = ((i + colour) % 2 == 0) ? 2 : 1;
  rb_row<F, V>({psi.row(i), psi.row(i - 1), psi.row(i + 1), rhs.row(i), &cols, j0, psi.cols}, k, j0, 0);
}

template <RbForm F, class V>
DD_LANES_INLINE void rb_rows(Array2& psi, const Array2& rhs, const GsColumns& cols, const RbWeights& k) {
  const std::size_t nz = psi.rows;
  // Colour 0 of row i, then colour 1 of row i - 1: the colour-0 neighbours of
  // row i - 1 (rows i - 2 to i) are all new by then, as after a whole pass.
  for (std::size_t i = 1; i + 1 < nz; ++i) {
    rb_colour<F, V>(psi, rhs, cols, k, i, 0);
    if (i >= 2) rb_colour<F, V>(psi, rhs, cols, k, i - 1, 1);
  }
  rb_colour<F, V>(psi, rhs, cols, k, nz - 2, 1);
}

// ---------------------------------------------------------------------------
// The operator along a row, 1 <= j <= nr - 2.

struct StencilRow {
  const double* up;
  const double* mid;
  const double* down;
  const double* f;
  const double* w;
  const double* e;
  std::size_t nr;
};

StencilRow stencil_row(const Array2& psi, const Array2& rhs, const GsColumns& cols, std::size_t i) {
  return {psi.row(i - 1), psi.row(i), psi.row(i + 1), rhs.row(i), cols.west.data(), cols.east.data(), psi.cols};
}

// D*psi at the columns j ... j + L - 1.
template <class V>
DD_LANES_INLINE V stencil_at(const StencilRow& s, std::size_t j, V dz2, V diag) {
  return gs_point<V>(load<V>(s.mid + j - 1), load<V>(s.mid + j), load<V>(s.mid + j + 1), load<V>(s.up + j),
                     load<V>(s.down + j), load<V>(s.w + j), load<V>(s.e + j), dz2, diag);
}

template <class V>
DD_LANES_INLINE void residual_row(const StencilRow& s, double* out, std::size_t j, double dz2, double diag) {
  constexpr std::size_t L = lanes_of<V>;
  const V vdz2 = splat<V>(dz2), vdiag = splat<V>(diag);
  for (; j + L < s.nr; j += L) store(out + j, load<V>(s.f + j) - stencil_at<V>(s, j, vdz2, vdiag));
  if constexpr (!std::is_same_v<V, double>) residual_row<Narrower<V>>(s, out, j, dz2, diag);
}

template <class V>
DD_LANES_INLINE void residual_rows(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2,
                                   double diag, Array2& out) {
  for (std::size_t i = 1; i + 1 < psi.rows; ++i) {
    residual_row<V>(stencil_row(psi, rhs, cols, i), out.row(i), 1, dz2, diag);
  }
}

// Folds |D*psi - rhs| from column j on into worst; false (worst untouched)
// when a term is NaN. A NaN term never replaces the running maximum, and the
// terms hold no -0.0, so the lanes may be folded in any order.
template <class V>
DD_LANES_INLINE bool max_row(const StencilRow& s, std::size_t j, double dz2, double diag, double& worst) {
  constexpr std::size_t L = lanes_of<V>;
  const V vdz2 = splat<V>(dz2), vdiag = splat<V>(diag);
  V acc = splat<V>(worst);
  MaskOf<V> nan{};
  for (; j + L < s.nr; j += L) {
    const V term = abs_of(stencil_at<V>(s, j, vdz2, vdiag) - load<V>(s.f + j));
    nan = nan | is_nan(term);
    acc = max_keep(term, acc);
  }
  if (any(nan)) return false;
  double best = max_lane(worst, acc);
  if constexpr (!std::is_same_v<V, double>) {
    if (!max_row<Narrower<V>>(s, j, dz2, diag, best)) return false;
  }
  worst = best;
  return true;
}

template <class V>
DD_LANES_INLINE double max_rows(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2,
                                double diag) {
  double worst = 0.0;
  for (std::size_t i = 1; i + 1 < psi.rows; ++i) {
    const StencilRow s = stencil_row(psi, rhs, cols, i);
    if (!max_row<V>(s, 1, dz2, diag, worst)) {
      // The first NaN of the row, in column order, is the answer.
      for (std::size_t j = 1; j + 1 < s.nr; ++j) {
        const double term = abs_of(stencil_at<double>(s, j, dz2, diag) - s.f[j]);
        if (is_nan(term)) return term;
      }
    }
  }
  return worst;
}

// ---------------------------------------------------------------------------
// The passes as tiered kernels. They stop at avx2: every point divides, and
// eight lanes divide no faster per point than four; AVX-512 measured no
// faster on the sweep and slower on the residuals.

template <RbForm F>
struct RbSweep {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(Array2& psi, const Array2& rhs, const GsColumns& cols, const RbWeights& k) {
    rb_rows<F, V>(psi, rhs, cols, k);
  }
};

struct ResidualField {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2,
                                  double diag, Array2& out) {
    residual_rows<V>(psi, rhs, cols, dz2, diag, out);
  }
};

struct MaxResidual {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static double run(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2,
                                    double diag) {
    return max_rows<V>(psi, rhs, cols, dz2, diag);
  }
};

}  // namespace

void rb_sweep(Array2& psi, const Array2& rhs, const GsColumns& cols, const RbWeights& k, RbForm form) {
  if (form == RbForm::Smoother) {
    run_tiered<RbSweep<RbForm::Smoother>>(psi, rhs, cols, k);
  } else {
    run_tiered<RbSweep<RbForm::Kernel>>(psi, rhs, cols, k);
  }
}

void gs_residual_field(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2, double diag,
                       Array2& out) {
  run_tiered<ResidualField>(psi, rhs, cols, dz2, diag, out);
}

double gs_max_residual(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2, double diag) {
  return run_tiered<MaxResidual>(psi, rhs, cols, dz2, diag);
}

}  // namespace dd
