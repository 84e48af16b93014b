// Standard normal variates by the 256-layer ziggurat method (Marsaglia-Tsang
// layers, Doornik's construction) with the tail beyond R = 3.654152885361009
// sampled by Marsaglia's exponential method.
//
// One draw: a 64-bit word v; layer i = v & 0xff; u in [-1, 1) from the high
// 52 bits of v; x = u * X[i]. |x| < X[i+1] accepts at once. Layer 0 is the
// base strip: its overflow goes to the tail. Otherwise a second uniform (53
// bits) decides F[i+1] + (F[i] - F[i+1]) * w < exp(-x*x/2); on rejection the
// whole draw starts again.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>

#include "math/random.hpp"

namespace dd {

struct ZigguratTables {
  static constexpr std::size_t kLayers = 256;
  static constexpr double kTailStart = 3.654152885361009;
  static constexpr double kLayerArea = 0.00492867323399;
  // x[0] = V / f(R) (width of the base strip), x[1] = R, ..., x[256] = 0;
  // f[i] = exp(-x[i]^2 / 2).
  std::array<double, kLayers + 1> x;
  std::array<double, kLayers + 1> f;
};

// Built once, on first use.
const ZigguratTables& ziggurat_tables();

namespace detail {

// Uniform in [-1, 1): 2u - 1 with u from unit_from_high52 (exact, so equal to
// the high 52 bits as the mantissa of a double in [2, 4), minus 3).
inline double symmetric_unit_from_high52(std::uint64_t v) { return unit_from_high52(v) * 2.0 - 1.0; }

// Uniform in (0, 1): u + 2^-53 with u from unit_from_high52 (exact).
inline double open_unit_from_high52(std::uint64_t v) { return unit_from_high52(v) + 0x1.0p-53; }

}  // namespace detail

template <class Rng>
double standard_normal(Rng& rng) {
  const ZigguratTables& t = ziggurat_tables();
  for (;;) {
    const std::uint64_t bits = rng.next_u64();
    const std::size_t i = static_cast<std::size_t>(bits & 0xff);
    const double u = detail::symmetric_unit_from_high52(bits);
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // Tail beyond R: x = -ln(a) / R, accepted when -2 ln(b) >= x^2.
      double tx = 1.0, ty = 0.0;
      while (-2.0 * ty < tx * tx) {
        const double a = detail::open_unit_from_high52(rng.next_u64());
        const double b = detail::open_unit_from_high52(rng.next_u64());
        tx = std::log(a) / ZigguratTables::kTailStart;
        ty = std::log(b);
      }
      return u < 0.0 ? tx - ZigguratTables::kTailStart : ZigguratTables::kTailStart - tx;
    }
    const double w = unit_from_high53(rng.next_u64());
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * w < std::exp(-x * x / 2.0)) return x;
  }
}

}  // namespace dd
