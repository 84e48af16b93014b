// The double-double evaluations behind pow_batch and log_batch, written once
// over the lane type V, and the test that decides whether a value may be
// answered without the C library. Every helper is always inlined, so a tier
// function that uses them stays in its own encoding.
//
// Notation: u = 2^-53 (unit roundoff), RN = round to nearest even. A product
// a*b is split exactly into p + e (two_prod): with FMA as p = RN(ab),
// e = fma(a, b, -p); without FMA by Dekker's algorithm (Veltkamp split by
// 2^27 + 1). Both are exact for the operands used here (all between 2^-250
// and 2^630, far from overflow and from underflow of the partial products),
// so both forms give the same bits and every bound below holds for both.
//
// ---------------------------------------------------------------- decision
// Let f be the exact value, hi + lo our value with |hi + lo - f| <= eps |f|,
// hi = RN(hi + lo), hi not a power of two, U = ulp(hi). glibc documents the
// worst error of each variant as 0.5 + delta ulp (see below). If
//     |lo| < U (1/2 - m),  m >= delta + eps 2^53,
// then f lies within U/2 - (delta U) of hi, more than delta U from either
// midpoint hi +- U/2 (|f| < 2^53 U, so eps |f| < eps 2^53 U), inside hi's
// binade; every double other than hi is then more than (1/2 + delta) U from
// f, so every variant returns hi = RN(f). Otherwise the C library answers.
//
// glibc 2.36's documented worst errors (comments of sysdeps/ieee754/dbl-64
// e_log.c and e_pow.c; the x86-64 build picks an FMA or an SSE2/AVX form at
// run time, the aarch64 build always uses FMA):
//   log: 0.519 ulp, 0.520 without FMA (0.507 for its path near 1).
//   pow: ulperr_exp + |y log x| relerr_log 2^53 with ulperr_exp 0.509 ulp
//        (0.511 without FMA) and relerr_log 1.3 2^-68 (1.5 2^-68 without
//        FMA): 0.54 ulp over the whole range.
// The margins used, each above its figure by a quarter or more:
//   log:  m = 0.025                       (0.020 + eps_log 2^53 = 0.02003)
//   pow:  m = 0.016 + |y log x| 2^-14     (0.011 + |y log x| 1.5 2^-15
//                                          + eps_pow 2^53 = 0.0110005 + ...)
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/cpu.hpp"
#include "base/lanes.hpp"
#include "base/tiers.hpp"

namespace dd::powlog {

#include "math/powlog_tables.inc"

inline constexpr double kLogMargin = 0.025;
inline constexpr double kPowMargin = 0.016;
inline constexpr double kPowMarginPerT = 0x1p-14;

// ------------------------------------------------------------ lane helpers

// Each lane's bits as an unsigned integer, and back.
template <class V>
DD_LANES_INLINE U64Of<V> u64_of(V v) {
  return (U64Of<V>)bits_of(v);
}

template <class V>
DD_LANES_INLINE V from_u64(U64Of<V> b) {
  return from_bits<V>((BitsOf<V>)b);
}

template <class V>
DD_LANES_INLINE U64Of<V> splat_u64(std::uint64_t b) {
  return U64Of<V>{} + b;
}

// A mask from an unsigned comparison, as the lane type's comparison result.
template <class V, class M>
DD_LANES_INLINE MaskOf<V> as_mask(M m) {
  if constexpr (std::is_same_v<V, double>) {
    return static_cast<bool>(m);
  } else {
    return reinterpret_cast<MaskOf<V>>(m);
  }
}

// Lane k of out[c] = rows[j[k]][c], for the C columns used of rows of R
// doubles: a gather per column at the avx512 tier (faster there than eight
// loads and the shuffles that put them together); at four lanes each lane's
// row in one or two loads, transposed in registers.
template <class V, CpuTier T, std::size_t C, std::size_t R>
DD_LANES_INLINE void lookup_rows(const double (*rows)[R], U64Of<V> j, V (&out)[C]) {
  static_assert((R == 2 && C == 2) || (R == 4 && C == 3));
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (T == CpuTier::avx512 && std::is_same_v<V, D8>) {
    using I8 = long long __attribute__((vector_size(64)));
    const I8 index = (I8)(j * R);
    for (std::size_t c = 0; c < C; ++c) out[c] = __builtin_ia32_gatherdiv8df(V{}, &rows[0][c], index, 0xff, 8);
    return;
  }
#endif
  if constexpr (std::is_same_v<V, D4> && R == 4) {
    // p and q: the first two columns of rows 0 and 2, and of 1 and 3; r and
    // s the same for the third and fourth.
    const auto half = [&](std::size_t k, std::size_t c) { return load<D2>(rows[j[k]] + c); };
    const D4 p = __builtin_shufflevector(half(0, 0), half(2, 0), 0, 1, 2, 3);
    const D4 q = __builtin_shufflevector(half(1, 0), half(3, 0), 0, 1, 2, 3);
    const D4 r = __builtin_shufflevector(half(0, 2), half(2, 2), 0, 1, 2, 3);
    const D4 s = __builtin_shufflevector(half(1, 2), half(3, 2), 0, 1, 2, 3);
    out[0] = __builtin_shufflevector(p, q, 0, 4, 2, 6);
    out[1] = __builtin_shufflevector(p, q, 1, 5, 3, 7);
    out[2] = __builtin_shufflevector(r, s, 0, 4, 2, 6);
  } else if constexpr (std::is_same_v<V, D4> && R == 2) {
    const auto row = [&](std::size_t k) { return load<D2>(rows[j[k]]); };
    const D4 a = __builtin_shufflevector(row(0), row(2), 0, 1, 2, 3);
    const D4 b = __builtin_shufflevector(row(1), row(3), 0, 1, 2, 3);
    out[0] = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    out[1] = __builtin_shufflevector(a, b, 1, 5, 3, 7);
  } else if constexpr (std::is_same_v<V, double>) {
    for (std::size_t c = 0; c < C; ++c) out[c] = rows[j][c];
  } else {
    for (std::size_t c = 0; c < C; ++c) {
      V v;
      for (std::size_t k = 0; k < lanes_of<V>; ++k) v[k] = rows[j[k]][c];
      out[c] = v;
    }
  }
}

template <class V>
DD_LANES_INLINE bool lane_set(MaskOf<V> m, std::size_t k) {
  if constexpr (std::is_same_v<V, double>) {
    (void)k;
    return m;
  } else {
    return m[k] != 0;
  }
}

// ------------------------------------------------- exact sums and products

// a b - c with one rounding, for tier code that has FMA. Generic vectors
// have no fused form, and lane-wise __builtin_fma is vectorised only where
// GCC's cost model happens to allow it, so the instruction is named here.
template <class V>
DD_LANES_INLINE V fms_lanes(V a, V b, V c) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (std::is_same_v<V, D8>) {
    asm("vfmsub231pd %2, %1, %0" : "+v"(c) : "v"(a), "v"(b));
    return c;
  } else if constexpr (std::is_same_v<V, D4>) {
    asm("vfmsub231pd %2, %1, %0" : "+x"(c) : "x"(a), "x"(b));
    return c;
  } else if constexpr (std::is_same_v<V, double>) {
    asm("vfmsub231sd %2, %1, %0" : "+x"(c) : "x"(a), "x"(b));
    return c;
  }
#endif
  return fma(a, b, -c);
}

// s + e = a + b exactly, s = RN(a + b), when a's exponent is at least b's (or a = 0 = b).
template <class V>
DD_LANES_INLINE void fast_two_sum(V a, V b, V& s, V& e) {
  s = a + b;
  e = b - (s - a);
}

// s + e = a + b exactly, s = RN(a + b), for any a and b.
template <class V>
DD_LANES_INLINE void two_sum(V a, V b, V& s, V& e) {
  s = a + b;
  const V bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// p + e = a b exactly.
template <class V, bool Fma>
DD_LANES_INLINE void two_prod(V a, V b, V& p, V& e) {
  p = a * b;
  if constexpr (Fma) {
    e = fms_lanes(a, b, p);
  } else {
    const V split = splat<V>(134217729.0);  // 2^27 + 1
    const V ta = a * split, tb = b * split;
    const V ah = ta - (ta - a), bh = tb - (tb - b);
    const V al = a - ah, bl = b - bh;
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  }
}

// --------------------------------------------------------------------- log
// log x = k ln2 + log c + log1p(r),  x = 2^k m,  r = m invc - 1,  c = 1/invc.
// m and the table row j come from the bits of x - kLogOffset; interval 0 holds
// x in [1 - 2^-10, 1 + 2^-9) with invc = 1, log c = 0, so there r = x - 1.
//
// For positive normal x, hi + lo = log x with relative error below 2^-67:
//  1. ph + pl = m invc exactly; rh = ph - 1 exact (ph in [1/2, 2]);
//     |rh| <= 2^-9 (1 + 2^-40) (table), |pl| <= 2^-53; pl = 0 in interval 0.
//  2. log1p(rh + pl) = log1p(rh) + pl/(1 + rh) + O(pl^2); pl (1 - rh + rh^2)
//     leaves pl rh^3 + pl^2 <= 2^-79.9.
//  3. log1p(rh) = rh - rh^2/2 + rh^3 P(rh), P = 1/3 - rh/4 + ... - rh^5/8,
//     truncation <= |rh|^9/9 / (1 - |rh|) <= 2^-84.1. qh + ql = rh^2 exactly.
//     rh^3 P(rh) is formed as (qh rh) P with P by Horner: relative error
//     <= 5.1 u, absolute <= 2^-28.5 5.1 u <= 2^-79.2 (and <= 2^-70.5 |rh| in
//     interval 0).
//  4. A = k ln2_hi + logc_hi is exact (both multiples of 2^-42, |A| < 2^10);
//     sh + sl = A + rh and uh + ul = sh - qh/2 are exact (the table checks
//     that A's exponent is at least rh's wherever A != 0).
//  5. low = ((((k ln2_lo + logc_lo) + sl) + (ul - ql/2)) + corr) + t3: the
//     first five terms are below 2^-32.9 and t3 below 2^-28.5, so its four
//     roundings add <= 3 u 2^-32.9 + u 2^-28.4 <= 2^-81.2; the table's own
//     roundings add <= (|k| + 1) 2^-96.
//  6. hi + lo = uh + low exactly.
// Outside interval 0, |log x| >= 2^-10: absolute error <= 2^-79.9 + 2^-84.1
// + 2^-79.2 + 2^-81.2 + (|k| + 1) 2^-96 <= 2^-78.0 + |k| 2^-96, relative
// <= 2^-68.0 (|k| 2^-96 / (|k| ln2 / 2) <= 2^-94.5). In interval 0 (k = 0,
// pl = 0, A = 0, |log x| >= |rh| (1 - 2^-9)): relative <= 2^-70.5 + 2^-75
// + roundings of terms below rh^3, <= 2^-70. So eps_log <= 2^-67.9, which is
// 2^-14.9 ulp.
template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE void log_dd(V x, V& hi, V& lo) {
  using U = U64Of<V>;
  const U ix = u64_of(x);
  const U tmp = ix - splat_u64<V>(static_cast<std::uint64_t>(kLogOffset));
  // k + 1024 from the top twelve bits of tmp + 1024 2^52 (positive), then
  // k as a double through 2^52 + (k + 1024).
  const U k_biased = (tmp + splat_u64<V>(std::uint64_t{1024} << 52)) >> 52;
  const V kd = from_u64<V>(k_biased | splat_u64<V>(0x4330000000000000u)) - splat<V>(0x1p52 + 1024.0);
  const U j = (tmp >> 44) & splat_u64<V>(255);
  const V m = from_u64<V>(ix - (tmp & splat_u64<V>(std::uint64_t{0xfff} << 52)));
  V row[3];
  lookup_rows<V, T>(kLogRows, j, row);
  const V invc = row[0], lch = row[1], lcl = row[2];

  V ph, pl, qh, ql;
  two_prod<V, Fma>(m, invc, ph, pl);
  const V rh = ph - splat<V>(1.0);
  two_prod<V, Fma>(rh, rh, qh, ql);
  V sh, sl, uh, ul;
  fast_two_sum(kd * splat<V>(kLn2Hi) + lch, rh, sh, sl);
  fast_two_sum(sh, qh * splat<V>(-0.5), uh, ul);
  V p = splat<V>(-1.0 / 8);
  p = p * rh + splat<V>(1.0 / 7);
  p = p * rh + splat<V>(-1.0 / 6);
  p = p * rh + splat<V>(1.0 / 5);
  p = p * rh + splat<V>(-1.0 / 4);
  p = p * rh + splat<V>(1.0 / 3);
  const V t3 = (qh * rh) * p;
  const V corr = pl * ((splat<V>(1.0) - rh) + qh);
  const V low = ((((kd * splat<V>(kLn2Lo) + lcl) + sl) + (ul + ql * splat<V>(-0.5))) + corr) + t3;
  fast_two_sum(uh, low, hi, lo);
}

// --------------------------------------------------------------------- exp
// 2^K (hi + lo) = exp(th + tl) for |th| <= 708, |tl| <= 2^-51 |th|, with
// relative error <= 2^-76.4, K returned as the bits of 2^K:
//   th + tl = n ln2/256 + r, n = K 256 + j, exp = 2^K 2^(j/256) exp(r).
//  1. n = RN(RN(th 256/ln2)), |n| < 2^18. rh = th - n C_hi is exact: n C_hi
//     is (C_hi has 35 bits), and when n != 0, |th| > 2^-10 so both are
//     multiples of 2^-62 and |rh| < 2^-9. rl = tl - n C_lo rounds by
//     <= 3 2^-79 (with C_lo's own error); r + rr = rh + rl exactly;
//     |r| <= ln2/512 (1 + 2^-34) + |tl| <= 2^-9.5.
//  2. exp(r + rr) = exp(r) (1 + rr + ...); rr (1 + r) leaves <= 2^-83.
//  3. exp(r) - 1 = r + r^2/2 + r^3 Q(r), Q = 1/6 + r/24 + r^2/120 + r^3/720,
//     truncation <= |r|^7/5040 (1.01) <= 2^-78.8; qh + ql = r^2 exactly,
//     eh + el0 = r + qh/2 exactly; t3 = (qh r) Q with relative error
//     <= 5.1 u, <= 2^-31.0 5.1 u = 2^-81.7; el's three additions (terms below
//     2^-30.9) <= 3 u 2^-30.9 = 2^-82.3. Absolute error of eh + el, with
//     step 1: <= 2^-77.4 + 2^-78.8 + 2^-81.7 + 2^-82.3 + 2^-83 <= 2^-76.8.
//  4. T = 2^(j/256) = Th + Tl (error <= 2^-106 T). ph + pl = Th eh exactly;
//     sh + sl = Th + ph exactly; low = sl + (pl + (Tl + (Th el + Tl eh)))
//     (Tl el <= 2^-82 dropped): terms below 2^-29.9, five roundings
//     <= 5 u 2^-29.9 = 2^-80.6; hi + lo = sh + low exactly.
// Relative to exp(r) >= 1 - 2^-9.5: <= (2^-76.8 + 2^-80.6 + 2^-82) 1.002
// <= 2^-76.4.
template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE void exp_dd(V th, V tl, V& hi, V& lo, U64Of<V>& scale_bits) {
  using U = U64Of<V>;
  const V shift = splat<V>(0x1.8p52);
  const V z = th * splat<V>(kInvLn2N256) + shift;
  const V n = z - shift;
  const U ni = u64_of(z) - u64_of(shift);  // n as a two's complement integer
  const V rh = th - n * splat<V>(kLn2N256Hi);
  const V rl = tl - n * splat<V>(kLn2N256Lo);
  V r, rr, qh, ql, eh, el0;
  two_sum(rh, rl, r, rr);
  two_prod<V, Fma>(r, r, qh, ql);
  fast_two_sum(r, qh * splat<V>(0.5), eh, el0);
  V q = splat<V>(1.0 / 720);
  q = q * r + splat<V>(1.0 / 120);
  q = q * r + splat<V>(1.0 / 24);
  q = q * r + splat<V>(1.0 / 6);
  const V t3 = (qh * r) * q;
  const V el = ((el0 + ql * splat<V>(0.5)) + (rr + rr * r)) + t3;
  const U j = ni & splat_u64<V>(255);
  V row[2];
  lookup_rows<V, T>(kExp2Rows, j, row);
  const V t_hi = row[0], t_lo = row[1];
  V ph, pl, sh, sl;
  two_prod<V, Fma>(t_hi, eh, ph, pl);
  fast_two_sum(t_hi, ph, sh, sl);
  const V low = sl + (pl + (t_lo + (t_hi * el + t_lo * eh)));
  fast_two_sum(sh, low, hi, lo);
  // (K + 1023) << 52, K = n >> 8: n + 1023 256 is positive for K >= -1022.
  scale_bits = ((ni + splat_u64<V>(1023 * 256)) & splat_u64<V>(~std::uint64_t{255})) << 44;
}

// --------------------------------------------------------------------- pow
// th + tl = y log x (the first half of pow_dd).
template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE void pow_t_dd(V x, double y, V& th, V& tl) {
  V lh, ll, t0;
  log_dd<V, Fma, T>(x, lh, ll);
  const V yv = splat<V>(y);
  two_prod<V, Fma>(yv, lh, th, t0);
  tl = t0 + yv * ll;
}

// x^y = exp(y log x) for positive normal x: th + tl = y (lh + ll) with
// th + t0 = y lh exactly and tl = t0 + y ll (two roundings, <= 2^-104 |t|).
// The log's absolute error is <= 2^-78.0 + |k| 2^-96 outside interval 0 and
// <= 2^-70 2^-9 inside, so with |y| <= 1.64 the error of t is
// <= 2^-77.2 + |t| 2^-93, which is also a relative error of exp(t):
//     eps_pow <= 2^-76.4 + 2^-77.2 + |t| 2^-93 <= 2^-75.6 + |t| 2^-93,
// at most 2^-22.6 + |t| 2^-40 ulp. |t| = |th| is returned for the margin.
template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE void pow_dd(V x, double y, V& hi, V& lo, U64Of<V>& scale_bits, V& abs_t) {
  V th, tl;
  pow_t_dd<V, Fma, T>(x, y, th, tl);
  exp_dd<V, Fma, T>(th, tl, hi, lo, scale_bits);
  abs_t = abs_of(th);
}

// x^1.5 = x sqrt(x) for 2^-600 <= x <= 2^600, relative error <= 2^-103:
// s = RN(sqrt x) = sqrt(x) (1 + a), |a| <= u; d = x - s^2 (|d| <= 2^-51.9 x)
// is formed from s^2 = sh + sl exactly as RN((x - sh) - sl) (x - sh exact by
// Sterbenz). sqrt x = s + d/(2s) - d^2/(8 s^3) + ..., so
//     x^1.5 = x s + d s/2 + (3/8) d^2/s + ...
// and dropping the d^2 term costs <= 2^-104.5 relative. p + e = x s exactly;
// c = (d 0.5) s rounds twice (d and the product: <= 2^-105.0 relative);
// e + c rounds once (<= 2^-105); hi + lo = p + (e + c) exactly.
template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE void pow15_dd(V x, V& hi, V& lo) {
  const V s = sqrt_lanes<V, T>(x);
  V sh, sl, p, e;
  two_prod<V, Fma>(s, s, sh, sl);
  const V d = (x - sh) - sl;
  two_prod<V, Fma>(x, s, p, e);
  const V c = (d * splat<V>(0.5)) * s;
  fast_two_sum(p, e + c, hi, lo);
}

// ---------------------------------------------------------------- decision

// Lanes whose value is hi for every variant of the C library: hi not a power
// of two (nor zero) and |lo| < ulp(hi) (1/2 - margin). ulp(hi) is 2^-52 times
// hi's power of two, normal for every |hi| >= 2^-970 (log x >= 2^-53 and the
// unscaled pow result near 1 are far above that). One comparison at the end:
// GCC 12 splits combined comparison results of eight lanes into scalar code.
template <class V>
DD_LANES_INLINE MaskOf<V> clear_of_midpoints(V hi, V lo, V half_minus_margin) {
  // hi's power of two; hi is a power of two (or zero) where it equals |hi|,
  // and gets the bound 0 there.
  const V binade = from_u64<V>(u64_of(hi) & splat_u64<V>(0x7ff0000000000000u));
  const V bound = binade * splat<V>(0x1p-52) * half_minus_margin;
  return abs_of(lo) < select<V>(binade != abs_of(hi), bound, splat<V>(0.0));
}

// ------------------------------------------------------------- one vector
// Each returns the lanes answered (result in `out`); the others need the C
// library.

// Positive, normal and finite.
template <class V>
DD_LANES_INLINE MaskOf<V> positive_normal(V x) {
  return as_mask<V>(u64_of(x) - splat_u64<V>(0x0010000000000000u) < splat_u64<V>(0x7fe0000000000000u));
}

// Lanes outside a formula's range are given x = 1, whose value (0, or 1 for
// the powers) the decision never answers.

template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE MaskOf<V> log_lanes(V x, V& out) {
  V hi, lo;
  log_dd<V, Fma, T>(select<V>(positive_normal(x), x, splat<V>(1.0)), hi, lo);
  out = hi;
  return clear_of_midpoints(hi, lo, splat<V>(0.5 - kLogMargin));
}

// pow_lanes in two halves, for loops that take the first over many vectors
// before the second (shorter chains of dependent operations): th + tl =
// y log x, then the value and the decision from them.
template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE void pow_lanes_t(V x, double y, V& th, V& tl) {
  pow_t_dd<V, Fma, T>(select<V>(positive_normal(x), x, splat<V>(1.0)), y, th, tl);
}

template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE MaskOf<V> pow_lanes_exp(V th, V tl, V& out) {
  using U = U64Of<V>;
  V hi, lo;
  U scale;
  exp_dd<V, Fma, T>(th, tl, hi, lo, scale);
  const V abs_t = abs_of(th);
  // |t| <= 708 keeps the result normal, and 2^K too; beyond, no lo passes.
  const V half_minus_margin = splat<V>(0.5 - kPowMargin) - abs_t * splat<V>(kPowMarginPerT);
  out = hi * from_u64<V>(scale);
  return clear_of_midpoints(hi, lo, select<V>(abs_t <= splat<V>(708.0), half_minus_margin, splat<V>(-1.0)));
}

template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE MaskOf<V> pow_lanes(V x, double y, V& out) {
  V th, tl;
  pow_lanes_t<V, Fma, T>(x, y, th, tl);
  return pow_lanes_exp<V, Fma, T>(th, tl, out);
}

// 2^-600 <= x <= 2^600. |y log x| <= 1.5 ln2 (|e| + 1) for x = 2^e m,
// 1 <= m < 2, sets the margin.
template <class V, bool Fma, CpuTier T = CpuTier::baseline>
DD_LANES_INLINE MaskOf<V> pow15_lanes(V x, V& out) {
  using U = U64Of<V>;
  const U b = u64_of(x);
  const MaskOf<V> in_range =
      as_mask<V>(b - splat_u64<V>(0x1a70000000000000u) <= splat_u64<V>(0x4b00000000000000u));
  V hi, lo;
  pow15_dd<V, Fma, T>(select<V>(in_range, x, splat<V>(1.0)), hi, lo);
  const V e = from_u64<V>((b >> 52) | splat_u64<V>(0x4330000000000000u)) - splat<V>(0x1p52 + 1023.0);
  const V abs_t = (abs_of(e) + splat<V>(1.0)) * splat<V>(1.5 * 0x1.62e42fefa39efp-1);
  out = hi;
  return clear_of_midpoints(hi, lo, splat<V>(0.5 - kPowMargin) - abs_t * splat<V>(kPowMarginPerT));
}

}  // namespace dd::powlog
