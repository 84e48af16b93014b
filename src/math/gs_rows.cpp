// Row loops of the stencil passes: SSE2 everywhere on x86-64, AVX2 when the
// processor has it, scalar elsewhere and for the ends of rows.
#include "math/gs_rows.hpp"

#include "math/simd.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define DD_X86 1
#else
#define DD_X86 0
#endif

namespace dd {

namespace {

// ---------------------------------------------------------------------------
// One colour of a row: the points j0, j0 + 2, ... <= nr - 2 of `mid`, in
// place. w_rb[m] and e_rb[m] are the weights of point j0 + 2m, west and east
// those of column j. The points of one colour read only the other colour and
// themselves, so the order in which they are written does not matter.

struct RowArgs {
  double* mid;
  const double* up;
  const double* down;
  const double* f;
  const double* west;
  const double* east;
  const double* w_rb;
  const double* e_rb;
  std::size_t j0, nr;
  const double* w_x;  // w_rb in blocks of four ordered 0, 2, 1, 3
  const double* e_x;
};

// Inlined into the vector loops so that it is compiled with their encoding:
// legacy SSE code after AVX code without vzeroupper stalls badly.
template <RbForm F>
[[gnu::always_inline]] inline void rb_row_tail(const RowArgs a, std::size_t j, std::size_t m, const RbWeights& k) {
  for (; j + 1 < a.nr; j += 2, ++m) {
    a.mid[j] = rb_point<F>(a.mid[j - 1], a.mid[j], a.mid[j + 1], a.up[j], a.down[j], a.f[j], a.w_rb[m], a.e_rb[m], k);
  }
}

#if DD_X86
template <RbForm F>
__m128d rb_formula(__m128d W, __m128d C, __m128d E, __m128d N, __m128d S, __m128d f, __m128d w, __m128d e,
                   __m128d c_z, __m128d diag, __m128d omega, __m128d keep) {
  __m128d a = _mm_add_pd(_mm_mul_pd(w, W), _mm_mul_pd(e, E));
  if constexpr (F == RbForm::Smoother) {
    a = _mm_sub_pd(_mm_add_pd(a, _mm_mul_pd(c_z, _mm_add_pd(N, S))), f);
    return _mm_add_pd(_mm_div_pd(_mm_mul_pd(omega, a), diag), _mm_mul_pd(keep, C));
  } else {
    const __m128d kept = _mm_mul_pd(keep, C);
    a = _mm_sub_pd(_mm_add_pd(_mm_add_pd(a, _mm_mul_pd(c_z, N)), _mm_mul_pd(c_z, S)), f);
    return _mm_add_pd(kept, _mm_div_pd(_mm_mul_pd(omega, a), diag));
  }
}

// p[0] and p[2].
__m128d even_pair(const double* p) { return _mm_unpacklo_pd(_mm_loadu_pd(p), _mm_loadu_pd(p + 2)); }

// Points j and j + 2 per step from point j = j0 + 2m; inlined into the wider
// loops for the ends of their rows.
template <RbForm F>
[[gnu::always_inline]] inline void rb_row_sse2(const RowArgs a, const RbWeights k, std::size_t j, std::size_t m) {
  if (j + 4 < a.nr) {
    const __m128d c_z = _mm_set1_pd(k.c_z), diag = _mm_set1_pd(k.diag);
    const __m128d omega = _mm_set1_pd(k.omega), keep = _mm_set1_pd(k.keep);
    double* mid = a.mid;
    __m128d p0 = _mm_loadu_pd(mid + j - 1);  // (mid[j-1], mid[j]), loaded before anything in it is stored
    for (; j + 4 < a.nr; j += 4, m += 2) {
      const __m128d p1 = _mm_loadu_pd(mid + j + 1);
      const __m128d p2 = _mm_loadu_pd(mid + j + 3);
      const __m128d v = rb_formula<F>(_mm_unpacklo_pd(p0, p1), _mm_unpackhi_pd(p0, p1), _mm_unpacklo_pd(p1, p2),
                                      even_pair(a.up + j), even_pair(a.down + j), even_pair(a.f + j),
                                      _mm_loadu_pd(a.w_rb + m), _mm_loadu_pd(a.e_rb + m), c_z, diag, omega, keep);
      _mm_storel_pd(mid + j, v);
      _mm_storeh_pd(mid + j + 2, v);
      p0 = p2;
    }
  }
  rb_row_tail<F>(a, j, m, k);
}

// p[1], p[5], p[3], p[7] as lanes 0 to 3.
__attribute__((target("avx2"))) __m256d odd_lanes(const double* p) {
  return _mm256_unpackhi_pd(_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4));
}

// Four points per step, lanes in the order j, j + 4, j + 2, j + 6 that the
// in-lane unpacks of two four-wide loads give; the stores undo it.
template <RbForm F>
__attribute__((target("avx2"))) inline __m256d rb_formula4(__m256d W, __m256d C, __m256d E, __m256d N, __m256d S,
                                                           __m256d f, __m256d w, __m256d e, __m256d c_z,
                                                           __m256d diag, __m256d omega, __m256d keep) {
  __m256d v = _mm256_add_pd(_mm256_mul_pd(w, W), _mm256_mul_pd(e, E));
  if constexpr (F == RbForm::Smoother) {
    v = _mm256_sub_pd(_mm256_add_pd(v, _mm256_mul_pd(c_z, _mm256_add_pd(N, S))), f);
    return _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(omega, v), diag), _mm256_mul_pd(keep, C));
  } else {
    const __m256d kept = _mm256_mul_pd(keep, C);
    v = _mm256_sub_pd(_mm256_add_pd(_mm256_add_pd(v, _mm256_mul_pd(c_z, N)), _mm256_mul_pd(c_z, S)), f);
    return _mm256_add_pd(kept, _mm256_div_pd(_mm256_mul_pd(omega, v), diag));
  }
}

template <RbForm F>
__attribute__((target("avx2"))) void rb_row_avx2(const RowArgs a, const RbWeights k, std::size_t j, std::size_t m) {
  if (j + 8 < a.nr) {
    const __m256d c_z = _mm256_set1_pd(k.c_z), diag = _mm256_set1_pd(k.diag);
    const __m256d omega = _mm256_set1_pd(k.omega), keep = _mm256_set1_pd(k.keep);
    double* mid = a.mid;
    __m256d lo = _mm256_loadu_pd(mid + j - 1);
    for (; j + 10 < a.nr; j += 8, m += 4) {
      const __m256d hi = _mm256_loadu_pd(mid + j + 3), next = _mm256_loadu_pd(mid + j + 7);
      const __m256d W = _mm256_unpacklo_pd(lo, hi);
      const __m256d C = _mm256_unpackhi_pd(lo, hi);
      const __m256d E = _mm256_unpacklo_pd(_mm256_permute2f128_pd(lo, hi, 0x21), _mm256_permute2f128_pd(hi, next, 0x21));
      const __m256d v = rb_formula4<F>(W, C, E, odd_lanes(a.up + j - 1), odd_lanes(a.down + j - 1), odd_lanes(a.f + j - 1),
                                       _mm256_loadu_pd(a.w_x + m), _mm256_loadu_pd(a.e_x + m), c_z, diag, omega, keep);
      _mm256_storeu_pd(mid + j - 1, _mm256_unpacklo_pd(W, v));
      _mm256_storeu_pd(mid + j + 3, _mm256_unpackhi_pd(W, v));
      lo = next;
    }
    if (j + 8 < a.nr) {
      const __m256d hi = _mm256_loadu_pd(mid + j + 3);
      const __m256d W = _mm256_unpacklo_pd(lo, hi);
      const __m256d C = _mm256_unpackhi_pd(lo, hi);
      const __m256d E = _mm256_unpacklo_pd(_mm256_loadu_pd(mid + j + 1), _mm256_loadu_pd(mid + j + 5));
      const __m256d v = rb_formula4<F>(W, C, E, odd_lanes(a.up + j - 1), odd_lanes(a.down + j - 1), odd_lanes(a.f + j - 1),
                                       odd_lanes(a.west + j - 1), odd_lanes(a.east + j - 1), c_z, diag, omega, keep);
      _mm256_storeu_pd(mid + j - 1, _mm256_unpacklo_pd(W, v));
      _mm256_storeu_pd(mid + j + 3, _mm256_unpackhi_pd(W, v));
      j += 8;
      m += 4;
    }
  }
  rb_row_sse2<F>(a, k, j, m);
}

// GCC 12's AVX-512 intrinsics seed their masked forms with an undefined
// vector and warn about it at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// p[1], p[9], p[3], p[11], p[5], p[13], p[7], p[15] as lanes 0 to 7.
__attribute__((target("avx512f"))) __m512d odd_lanes8(const double* p) {
  return _mm512_unpackhi_pd(_mm512_loadu_pd(p), _mm512_loadu_pd(p + 8));
}

// a[2..7], b[0..1]: the eight doubles two past the start of a.
__attribute__((target("avx512f"))) __m512d shift2(__m512d a, __m512d b) {
  return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(b), _mm512_castpd_si512(a), 2));
}

struct Weights8 {
  __m512d c_z, diag, omega, keep;
};

// Points j, j + 2, ..., j + 14 from the blocks lo = mid[j-1 .. j+6] and
// hi = mid[j+7 .. j+14] and their east neighbours E.
template <RbForm F>
__attribute__((target("avx512f"))) inline void rb_block8(const RowArgs& a, std::size_t j, __m512d lo, __m512d hi,
                                                         __m512d E, const Weights8& k) {
  const __m512d W = _mm512_unpacklo_pd(lo, hi);
  const __m512d C = _mm512_unpackhi_pd(lo, hi);
  const __m512d N = odd_lanes8(a.up + j - 1), S = odd_lanes8(a.down + j - 1), f = odd_lanes8(a.f + j - 1);
  const __m512d w = odd_lanes8(a.west + j - 1), e = odd_lanes8(a.east + j - 1);
  __m512d v = _mm512_add_pd(_mm512_mul_pd(w, W), _mm512_mul_pd(e, E));
  if constexpr (F == RbForm::Smoother) {
    v = _mm512_sub_pd(_mm512_add_pd(v, _mm512_mul_pd(k.c_z, _mm512_add_pd(N, S))), f);
    v = _mm512_add_pd(_mm512_div_pd(_mm512_mul_pd(k.omega, v), k.diag), _mm512_mul_pd(k.keep, C));
  } else {
    const __m512d kept = _mm512_mul_pd(k.keep, C);
    v = _mm512_sub_pd(_mm512_add_pd(_mm512_add_pd(v, _mm512_mul_pd(k.c_z, N)), _mm512_mul_pd(k.c_z, S)), f);
    v = _mm512_add_pd(kept, _mm512_div_pd(_mm512_mul_pd(k.omega, v), k.diag));
  }
  // The other colour goes back unchanged between the new values.
  _mm512_storeu_pd(a.mid + j - 1, _mm512_unpacklo_pd(W, v));
  _mm512_storeu_pd(a.mid + j + 7, _mm512_unpackhi_pd(W, v));
}

// Eight points per step, lanes j, j + 8, j + 2, j + 10, ... as the in-lane
// unpacks give them; the rest of the row goes to the AVX2 loop.
template <RbForm F>
__attribute__((target("avx512f"))) void rb_row_avx512(const RowArgs a, const RbWeights k) {
  std::size_t j = a.j0, m = 0;
  if (j + 16 < a.nr) {
    const Weights8 kv{_mm512_set1_pd(k.c_z), _mm512_set1_pd(k.diag), _mm512_set1_pd(k.omega), _mm512_set1_pd(k.keep)};
    __m512d lo = _mm512_loadu_pd(a.mid + j - 1);
    for (; j + 22 < a.nr; j += 16, m += 8) {
      const __m512d hi = _mm512_loadu_pd(a.mid + j + 7), next = _mm512_loadu_pd(a.mid + j + 15);
      rb_block8<F>(a, j, lo, hi, _mm512_unpacklo_pd(shift2(lo, hi), shift2(hi, next)), kv);
      lo = next;
    }
    if (j + 16 < a.nr) {  // the last block: its east neighbours end the row
      const __m512d hi = _mm512_loadu_pd(a.mid + j + 7);
      rb_block8<F>(a, j, lo, hi, _mm512_unpacklo_pd(_mm512_loadu_pd(a.mid + j + 1), _mm512_loadu_pd(a.mid + j + 9)),
                   kv);
      j += 16;
      m += 8;
    }
  }
  rb_row_avx2<F>(a, k, j, m);
}
#pragma GCC diagnostic pop
#endif

// The row loop of one tier.
template <RbForm F, SimdTier T>
void rb_row(const RowArgs a, const RbWeights k) {
#if DD_X86
  if constexpr (T == SimdTier::Avx512) {
    rb_row_avx512<F>(a, k);
    return;
  } else if constexpr (T == SimdTier::Avx2) {
    rb_row_avx2<F>(a, k, a.j0, 0);
    return;
  } else if constexpr (T == SimdTier::Sse2) {
    rb_row_sse2<F>(a, k, a.j0, 0);
    return;
  }
#endif
  rb_row_tail<F>(a, a.j0, 0, k);
}

template <RbForm F, SimdTier T>
void sweep(Array2& psi, const Array2& rhs, const GsColumns& cols, const RbWeights& k) {
  const std::size_t nz = psi.rows, nr = psi.cols;
  const auto row = [&](std::size_t i, std::size_t colour) {
    const std::size_t j0 = ((i + colour) % 2 == 0) ? 2 : 1;
    rb_row<F, T>({psi.row(i), psi.row(i - 1), psi.row(i + 1), rhs.row(i), cols.west.data(), cols.east.data(),
                  cols.west_from(j0), cols.east_from(j0), j0, nr, cols.west_x[j0 % 2].data(),
                  cols.east_x[j0 % 2].data()},
                 k);
  };
  // Colour 0 of row i, then colour 1 of row i - 1: the colour-0 neighbours of
  // row i - 1 (rows i - 2 to i) are all new by then, as after a whole pass.
  for (std::size_t i = 1; i + 1 < nz; ++i) {
    row(i, 0);
    if (i >= 2) row(i - 1, 1);
  }
  row(nz - 2, 1);
}

template <RbForm F>
void sweep(Array2& psi, const Array2& rhs, const GsColumns& cols, const RbWeights& k) {
  switch (simd_tier()) {
    case SimdTier::Avx512: sweep<F, SimdTier::Avx512>(psi, rhs, cols, k); return;
    case SimdTier::Avx2: sweep<F, SimdTier::Avx2>(psi, rhs, cols, k); return;
    case SimdTier::Sse2: sweep<F, SimdTier::Sse2>(psi, rhs, cols, k); return;
    case SimdTier::Scalar: sweep<F, SimdTier::Scalar>(psi, rhs, cols, k); return;
  }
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

[[gnu::always_inline]] inline void residual_row_scalar(const StencilRow& s, double* out, std::size_t j, double dz2, double diag) {
  for (; j + 1 < s.nr; ++j) out[j] = s.f[j] - gs_point(s.up, s.mid, s.down, s.w, s.e, dz2, diag, j);
}

// Folds the terms into worst; false (worst untouched) when one is NaN.
[[gnu::always_inline]] inline bool max_row_scalar(const StencilRow& s, std::size_t j, double dz2, double diag, double& worst) {
  double best = worst;
  for (; j + 1 < s.nr; ++j) {
    const double term = std::fabs(gs_point(s.up, s.mid, s.down, s.w, s.e, dz2, diag, j) - s.f[j]);
    if (std::isnan(term)) return false;
    if (term > best) best = term;
  }
  worst = best;
  return true;
}

#if DD_X86
__m128d stencil_sse2(const StencilRow& s, std::size_t j, __m128d dz2, __m128d diag) {
  __m128d a = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(s.w + j), _mm_loadu_pd(s.mid + j - 1)),
                         _mm_mul_pd(_mm_loadu_pd(s.e + j), _mm_loadu_pd(s.mid + j + 1)));
  a = _mm_add_pd(a, _mm_div_pd(_mm_add_pd(_mm_loadu_pd(s.up + j), _mm_loadu_pd(s.down + j)), dz2));
  return _mm_sub_pd(a, _mm_mul_pd(diag, _mm_loadu_pd(s.mid + j)));
}

__attribute__((target("avx2"))) __m256d stencil_avx2(const StencilRow& s, std::size_t j, __m256d dz2, __m256d diag) {
  __m256d a = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(s.w + j), _mm256_loadu_pd(s.mid + j - 1)),
                            _mm256_mul_pd(_mm256_loadu_pd(s.e + j), _mm256_loadu_pd(s.mid + j + 1)));
  a = _mm256_add_pd(a, _mm256_div_pd(_mm256_add_pd(_mm256_loadu_pd(s.up + j), _mm256_loadu_pd(s.down + j)), dz2));
  return _mm256_sub_pd(a, _mm256_mul_pd(diag, _mm256_loadu_pd(s.mid + j)));
}

void residual_row_sse2(const StencilRow& s, double* out, double dz2, double diag) {
  const __m128d vdz2 = _mm_set1_pd(dz2), vdiag = _mm_set1_pd(diag);
  std::size_t j = 1;
  for (; j + 2 < s.nr; j += 2) {
    _mm_storeu_pd(out + j, _mm_sub_pd(_mm_loadu_pd(s.f + j), stencil_sse2(s, j, vdz2, vdiag)));
  }
  residual_row_scalar(s, out, j, dz2, diag);
}

__attribute__((target("avx2"))) void residual_row_avx2(const StencilRow& s, double* out, double dz2, double diag) {
  const __m256d vdz2 = _mm256_set1_pd(dz2), vdiag = _mm256_set1_pd(diag);
  std::size_t j = 1;
  for (; j + 4 < s.nr; j += 4) {
    _mm256_storeu_pd(out + j, _mm256_sub_pd(_mm256_loadu_pd(s.f + j), stencil_avx2(s, j, vdz2, vdiag)));
  }
  residual_row_scalar(s, out, j, dz2, diag);
}

bool max_row_sse2(const StencilRow& s, double dz2, double diag, double& worst) {
  const __m128d vdz2 = _mm_set1_pd(dz2), vdiag = _mm_set1_pd(diag), sign = _mm_set1_pd(-0.0);
  __m128d acc = _mm_set1_pd(worst), nan = _mm_setzero_pd();
  std::size_t j = 1;
  for (; j + 2 < s.nr; j += 2) {
    const __m128d term = _mm_andnot_pd(sign, _mm_sub_pd(stencil_sse2(s, j, vdz2, vdiag), _mm_loadu_pd(s.f + j)));
    nan = _mm_or_pd(nan, _mm_cmpunord_pd(term, term));
    acc = _mm_max_pd(term, acc);  // a NaN term leaves acc as it was
  }
  if (_mm_movemask_pd(nan) != 0) return false;
  const double lo = _mm_cvtsd_f64(acc), hi = _mm_cvtsd_f64(_mm_unpackhi_pd(acc, acc));
  double best = lo > hi ? lo : hi;
  if (!max_row_scalar(s, j, dz2, diag, best)) return false;
  worst = best;
  return true;
}

__attribute__((target("avx2"))) bool max_row_avx2(const StencilRow& s, double dz2, double diag, double& worst) {
  const __m256d vdz2 = _mm256_set1_pd(dz2), vdiag = _mm256_set1_pd(diag), sign = _mm256_set1_pd(-0.0);
  __m256d acc = _mm256_set1_pd(worst), nan = _mm256_setzero_pd();
  std::size_t j = 1;
  for (; j + 4 < s.nr; j += 4) {
    const __m256d term =
        _mm256_andnot_pd(sign, _mm256_sub_pd(stencil_avx2(s, j, vdz2, vdiag), _mm256_loadu_pd(s.f + j)));
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(term, term, _CMP_UNORD_Q));
    acc = _mm256_max_pd(term, acc);
  }
  if (_mm256_movemask_pd(nan) != 0) return false;
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  double best = lanes[0];
  for (int q = 1; q < 4; ++q) best = lanes[q] > best ? lanes[q] : best;
  if (!max_row_scalar(s, j, dz2, diag, best)) return false;
  worst = best;
  return true;
}
#endif

StencilRow stencil_row(const Array2& psi, const Array2& rhs, const GsColumns& cols, std::size_t i) {
  return {psi.row(i - 1), psi.row(i), psi.row(i + 1), rhs.row(i), cols.west.data(), cols.east.data(), psi.cols};
}

}  // namespace

void rb_sweep(Array2& psi, const Array2& rhs, const GsColumns& cols, const RbWeights& k, RbForm form) {
  if (form == RbForm::Smoother) {
    sweep<RbForm::Smoother>(psi, rhs, cols, k);
  } else {
    sweep<RbForm::Kernel>(psi, rhs, cols, k);
  }
}

void gs_residual_field(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2, double diag,
                       Array2& out) {
  for (std::size_t i = 1; i + 1 < psi.rows; ++i) {
    const StencilRow s = stencil_row(psi, rhs, cols, i);
#if DD_X86
    const SimdTier tier = simd_tier();
    if (tier >= SimdTier::Avx2) {
      residual_row_avx2(s, out.row(i), dz2, diag);
      continue;
    }
    if (tier == SimdTier::Sse2) {
      residual_row_sse2(s, out.row(i), dz2, diag);
      continue;
    }
#endif
    residual_row_scalar(s, out.row(i), 1, dz2, diag);
  }
}

double gs_max_residual(const Array2& psi, const Array2& rhs, const GsColumns& cols, double dz2, double diag) {
  double worst = 0.0;
  for (std::size_t i = 1; i + 1 < psi.rows; ++i) {
    const StencilRow s = stencil_row(psi, rhs, cols, i);
#if DD_X86
    const SimdTier tier = simd_tier();
    const bool finite = tier >= SimdTier::Avx2  ? max_row_avx2(s, dz2, diag, worst)
                        : tier == SimdTier::Sse2 ? max_row_sse2(s, dz2, diag, worst)
                                                 : max_row_scalar(s, 1, dz2, diag, worst);
#else
    const bool finite = max_row_scalar(s, 1, dz2, diag, worst);
#endif
    if (!finite) {
      // The first NaN of the row, in column order, is the answer.
      for (std::size_t j = 1; j + 1 < s.nr; ++j) {
        const double term = std::fabs(gs_point(s.up, s.mid, s.down, s.w, s.e, dz2, diag, j) - s.f[j]);
        if (std::isnan(term)) return term;
      }
    }
  }
  return worst;
}

}  // namespace dd
