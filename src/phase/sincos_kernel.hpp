// The sine/cosine formula behind batch_sincos, written once over a lane type
// (double, or the lanes of a vector tier), for the loops that fuse it
// with their own work.
#pragma once
#include <bit>
#include <cstdint>

#include "base/lanes.hpp"

namespace dd::sincos_kernel {

// Constants by bit pattern, so no decimal conversion can move them.
constexpr double bits(std::uint64_t b) { return std::bit_cast<double>(b); }
constexpr double TWO_OVER_PI = bits(0x3FE45F306DC9C883);
constexpr double PIO2_HI = bits(0xBFF921FB54442D18);
constexpr double PIO2_LO = bits(0xBC91A62633145C07);
constexpr double S6 = bits(0x3DE5D8FD1FD19CCD);
constexpr double S5 = bits(0xBE5AE5E5A9291F5D);
constexpr double S4 = bits(0x3EC71DE3567D48A1);
constexpr double S3 = bits(0xBF2A01A019BFDF03);
constexpr double S2 = bits(0x3F8111111110F7D0);
constexpr double S1 = bits(0xBFC5555555555548);
constexpr double C6 = bits(0xBDA8FA49A0861A9B);
constexpr double C5 = bits(0x3E21EE9D7B4E3F05);
constexpr double C4 = bits(0xBE927E4F7EAC4BC6);
constexpr double C3 = bits(0x3EFA01A019C844F5);
constexpr double C2 = bits(0xBF56C16C16C14F91);
constexpr double C1 = bits(0x3FA555555555554B);
constexpr double HALF_BELOW = bits(0x3FDFFFFFFFFFFFFF);  // largest double below 0.5
constexpr double TWO_52 = 4503599627370496.0;
constexpr double TWO_53 = 9007199254740992.0;
constexpr double TWO_54 = 18014398509481984.0;
constexpr double TWO_63 = 9223372036854775808.0;

// For a = y + copysign(HALF_BELOW, y), given as its magnitude and sign:
// n = trunc(a), and q = the two low bits of n converted to int64 with
// saturation (NaN -> 0, n >= 2^63 -> 2^63 - 1, n < -2^63 -> -2^63).
//
// No rounding instruction and no float-to-int64 conversion, neither of which
// the lane types have: below 2^52, |a| + 2^52 rounds |a| to an integer in its
// low mantissa bits, one too high where that went up; from 2^52 on |a| is an
// integer already, and its value mod 4 sits in its low bits (shifted by one
// from 2^53, zero from 2^54). A negative n takes q's two's complement.
template <class V>
DD_LANES_INLINE void truncate_quadrant(V mag, BitsOf<V> sign, V& n, BitsOf<V>& q) {
  using B = BitsOf<V>;
  const V shifted = mag + splat<V>(TWO_52);
  V t = shifted - splat<V>(TWO_52);
  const B up = mask_bits<V>(t > mag);
  t = t - from_bits<V>(up & bits_of(splat<V>(1.0)));
  const B low = bits_of(mag) & 3;
  const B big_q = (low + (low & ~mask_bits<V>(mag < splat<V>(TWO_53)))) & mask_bits<V>(mag < splat<V>(TWO_54));
  const auto small = mag < splat<V>(TWO_52);
  n = from_bits<V>(bits_of(small ? t : mag) | sign);
  const B q_mag = small ? bits_of(shifted) + up : big_q;
  const B neg = mask_bits<V>(sign != 0);
  q = (q_mag ^ neg) - neg;
}

// cos x and sin x: a Cody-Waite reduction by pi/2 to r, two minimax
// polynomials in r*r, and the quadrant's swap and signs. Every fma rounds once.
template <class V>
DD_LANES_INLINE void sincos_lanes(V x, V& c_out, V& s_out) {
  using B = BitsOf<V>;
  const V y = x * splat<V>(TWO_OVER_PI);
  const B y_sign = bits_of(y) & (B{} + INT64_MIN);
  // Rounded half away from zero: y + copysign(HALF_BELOW, y), truncated; the
  // sum's magnitude is |y| + HALF_BELOW, its sign y's.
  V n;
  B q;
  truncate_quadrant(abs_of(y) + splat<V>(HALF_BELOW), y_sign, n, q);
  // y >= 2^63 exactly where the sum is: no double lies between 2^63 - 0.5 and 2^63.
  q = (y >= splat<V>(TWO_63) ? B{} + 3 : q) & 3;
  const V r = fma(n, splat<V>(PIO2_LO), fma(n, splat<V>(PIO2_HI), x));
  const V z = r * r;
  V p = fma(z, splat<V>(S6), splat<V>(S5));
  p = fma(p, z, splat<V>(S4));
  p = fma(p, z, splat<V>(S3));
  p = fma(p, z, splat<V>(S2));
  p = fma(p, z, splat<V>(S1));
  const V sin_r = fma(r * z, p, r);
  V k = fma(z, splat<V>(C6), splat<V>(C5));
  k = fma(k, z, splat<V>(C4));
  k = fma(k, z, splat<V>(C3));
  k = fma(k, z, splat<V>(C2));
  k = fma(k, z, splat<V>(C1));
  const V cos_r = fma(k, z * z, fma(z, splat<V>(-0.5), splat<V>(1.0)));
  // Quadrants 1 and 3 swap the two; cos is negated in 1 and 2, sin in 2 and 3.
  const auto swap = (q & 1) == 1;
  const B neg_c = ((q + 1) & 2) << 62, neg_s = (q & 2) << 62;
  c_out = from_bits<V>(bits_of(swap ? sin_r : cos_r) ^ neg_c);
  s_out = from_bits<V>(bits_of(swap ? cos_r : sin_r) ^ neg_s);
}

}  // namespace dd::sincos_kernel
