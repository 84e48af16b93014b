// The long check of the batched pow and log (src/math/powlog.hpp), run by
// `make powlog-sweep`, once with the C library's FMA variants and once with
// them hidden (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA):
//
//   powlog_sweep sweep N      N arguments split over log and the five
//                             exponents: whole positive range, the callers'
//                             ranges, any bit pattern; every result of the
//                             batch at the top tier and every answer of the
//                             formulas against std::log / std::pow, bit for
//                             bit; fallback rates
//   powlog_sweep hard         arguments whose value lies on or within 2^-40 ulp
//                             of a rounding boundary, against the C library
//   powlog_sweep bound N      the formulas' relative error against __float128
//                             on N arguments per function, and the constructed
//                             arguments' distance to the boundary
//   powlog_sweep variants F   the C library's results on arguments near
//                             boundaries: written to F, or compared with F when
//                             it exists (so the second run shows whether the
//                             variants differ)
#include <quadmath.h>

#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "math/powlog.hpp"
#include "math/powlog_kernels.hpp"

namespace {

using namespace dd;
using namespace dd::powlog;

const double kY[] = {0.0, 1.5, 2.0 / 3.0, 1.33, 1.64, 0.33};  // 0: log
const char* const kName[] = {"log", "pow 1.5", "pow 2/3", "pow 1.33", "pow 1.64", "pow 0.33"};
// The callers' ranges (log2 of x): Coulomb-log arguments, the ion energy in J
// and epsilon, the collisionality, fragment size in cm, temperature, density.
const double kTypical[][2] = {{-10, 2}, {-62, -50}, {-12, 14}, {-8, 1}, {-7, 4}, {-5, 1}};

std::uint64_t bits(double v) { return u64_of(v); }
double from(std::uint64_t b) { return from_u64<double>(b); }

struct Rng {
  std::uint64_t s;
  std::uint64_t operator()() {  // splitmix64
    std::uint64_t z = (s += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>((*this)() >> 11) * 0x1p-53; }
};

double libm(int f, double x) { return f == 0 ? std::log(x) : std::pow(x, kY[f]); }

void batch(int f, const double* x, double* out, std::size_t n) {
  if (f == 0) {
    log_batch(x, out, n);
  } else {
    pow_batch(x, kY[f], out, n);
  }
}

// Kind of argument k of a block: 0 whole positive normal range, 1 the
// caller's range, 2 any bit pattern.
double argument(Rng& g, int f, int kind) {
  if (kind == 0) return from(0x0010000000000000u + g() % 0x7fe0000000000000u);
  if (kind == 1) return std::exp2(kTypical[f][0] + (kTypical[f][1] - kTypical[f][0]) * g.unit());
  return from(g());
}

// Whether the formula answers x itself (not the C library), and its answer.
bool answered(int f, double x, double& r) {
  if (f == 0) return log_lanes<double, false>(x, r);
  if (f == 1) return pow15_lanes<double, false>(x, r);
  return pow_lanes<double, false>(x, kY[f], r);
}
bool answered(int f, double x) {
  double r;
  return answered(f, x, r);
}

// Whether the formula is evaluated at x (before the rounding decision).
bool evaluated(int f, double x) {
  if (f == 1) return x >= 0x1p-600 && x <= 0x1p600;
  if (!(x >= 0x1p-1022 && x <= DBL_MAX)) return false;
  return f == 0 || std::fabs(kY[f] * std::log(x)) <= 707.9;
}

int sweep(std::uint64_t total) {
  std::printf("tier %s; %" PRIu64 " arguments\n", cpu_tier_name(cpu_tier()), total);
  const std::size_t block = 4096;
  std::vector<double> x(block), out(block);
  std::uint64_t mismatches = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int f = 0; f < 6; ++f) {
    Rng g{0x5eed0000u + static_cast<std::uint64_t>(f)};
    std::uint64_t n[3] = {0, 0, 0}, open[3] = {0, 0, 0}, outside = 0;
    for (std::uint64_t done = 0; done < total / 6; done += block) {
      // Seven in sixteen over the whole range, seven in the caller's, two any
      // bit pattern.
      for (std::size_t i = 0; i < block; ++i) {
        const unsigned r = i % 16;
        x[i] = argument(g, f, r < 7 ? 0 : r < 14 ? 1 : 2);
      }
      batch(f, x.data(), out.data(), block);
      // The batch as the module runs it, and the formulas themselves wherever
      // they answer (the batch may leave a function to the C library at this
      // tier).
      for (std::size_t i = 0; i < block; ++i) {
        const double want = libm(f, x[i]);
        double own;
        const bool bad_batch = bits(out[i]) != bits(want) && !(std::isnan(want) && std::isnan(out[i]));
        const bool bad_formula = answered(f, x[i], own) && bits(own) != bits(want);
        if ((bad_batch || bad_formula) && ++mismatches <= 10)
          std::printf("MISMATCH %s x=%a: %a (formula %a), C library %a\n", kName[f], x[i], out[i], own, want);
      }
      // Fallback rates from the scalar form (the same decision in every lane
      // type); over the whole range only where the formula is evaluated at
      // all (positive normal x, a normal result, for x^1.5 2^-600 <= x <= 2^600),
      // and how often x lies outside that.
      for (std::size_t i = 0; i < block; i += 16) {
        for (std::size_t k = 0; k < 16; k += 1) {
          const int kind = k < 7 ? 0 : k < 14 ? 1 : 2;
          const double v = x[i + k];
          if (kind == 0 && !evaluated(f, v)) {
            ++outside;
            continue;
          }
          ++n[kind];
          open[kind] += answered(f, v) ? 0 : 1;
        }
      }
    }
    std::printf("%-9s %12" PRIu64 " arguments; left to the C library: whole range %.3f%% where evaluated "
                "(%.1f%% of it not evaluated), callers' range %.3f%%, any bits %.3f%%\n",
                kName[f], n[0] + n[1] + n[2] + outside, 100.0 * open[0] / n[0],
                100.0 * outside / (outside + n[0]), 100.0 * open[1] / n[1], 100.0 * open[2] / n[2]);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%" PRIu64 " mismatches; %.1f s\n", mismatches, s);
  return mismatches == 0 ? 0 : 1;
}

// The exact value in units of ulp(RN(value)) past the nearest midpoint:
// 0 on a midpoint, 0.5 on a double.
double midpoint_distance(__float128 v) {
  const double r = static_cast<double>(v);
  const __float128 ulp = static_cast<__float128>(std::nextafter(std::fabs(r), INFINITY) - std::fabs(r));
  const double frac = static_cast<double>(fabsq(v - static_cast<__float128>(r)) / ulp);
  return 0.5 - frac;
}

__float128 exact(int f, double x) {
  if (f == 0) return logq(static_cast<__float128>(x));
  if (f == 1) {  // x^1.5 = x sqrt(x), exact to the quad rounding
    return static_cast<__float128>(x) * sqrtq(static_cast<__float128>(x));
  }
  return powq(static_cast<__float128>(x), static_cast<__float128>(kY[f]));
}

// Arguments on or within 2^-40 ulp of a boundary.
std::vector<std::vector<double>> hard_arguments() {
  std::vector<std::vector<double>> h(6);
  // x^1.5 = t^3 exactly halfway: t odd of 18 bits with a 54-bit cube, x = t^2
  // scaled by even powers of two.
  for (std::uint64_t t = (1u << 17) + 1; t < (1u << 18); t += 2) {
    const unsigned __int128 cube = static_cast<unsigned __int128>(t) * t * t;
    if (cube >> 53 == 0 || cube >> 54 != 0) continue;
    for (int e = -290; e <= 290; e += 58) h[1].push_back(std::ldexp(static_cast<double>(t * t), 2 * e - 36));
  }
  // log(1 - i 2^-53), log(1 + i 2^-52): the square term of the series is
  // half an ulp, the cube term below 2^-40 ulp.
  for (int i : {2, 12, 40, 56, 144, 176}) h[0].push_back(1.0 - i * 0x1p-53);
  for (int i : {6, 20, 28, 72, 88}) h[0].push_back(1.0 + i * 0x1p-52);
  return h;
}

int hard() {
  const auto h = hard_arguments();
  std::uint64_t mismatches = 0, n = 0;
  for (int f = 0; f < 6; ++f) {
    std::vector<double> out(h[f].size());
    batch(f, h[f].data(), out.data(), out.size());
    for (std::size_t i = 0; i < out.size(); ++i, ++n) {
      if (bits(out[i]) != bits(libm(f, h[f][i]))) {
        ++mismatches;
        std::printf("MISMATCH %s x=%a\n", kName[f], h[f][i]);
      }
    }
  }
  std::printf("hard arguments: %" PRIu64 ", %" PRIu64 " mismatches\n", n, mismatches);
  return mismatches == 0 ? 0 : 1;
}

int bound(std::uint64_t per_function) {
  for (int f = 0; f < 6; ++f) {
    Rng g{0xb0u + static_cast<std::uint64_t>(f)};
    double worst = 0.0, worst_x = 0.0;
    for (std::uint64_t i = 0; i < per_function; ++i) {
      const double x = argument(g, f, i % 2 ? 0 : 1);
      double hi, lo;
      __float128 scale = 1;
      if (f == 0) {
        if (!(x >= 0x1p-1022 && x <= DBL_MAX)) continue;
        log_dd<double, false>(x, hi, lo);
      } else if (f == 1) {
        if (!(x >= 0x1p-600 && x <= 0x1p600)) continue;
        pow15_dd<double, false>(x, hi, lo);
      } else {
        std::uint64_t s;
        double abs_t;
        if (!(x >= 0x1p-1022 && x <= DBL_MAX)) continue;
        pow_dd<double, false>(x, kY[f], hi, lo, s, abs_t);
        if (abs_t > 708.0) continue;
        scale = static_cast<__float128>(from(s));
      }
      const __float128 want = exact(f, x);
      const double err =
          static_cast<double>(fabsq(((static_cast<__float128>(hi) + lo) * scale - want) / want));
      if (err > worst) worst = err, worst_x = x;
    }
    std::printf("%-9s largest relative error of hi + lo: 2^%.2f (at x = %a)\n", kName[f], std::log2(worst), worst_x);
  }
  // How close the constructed arguments are to a boundary, by the reference.
  const auto h = hard_arguments();
  for (int f = 0; f < 2; ++f) {
    double farthest = 0.0;
    for (double x : h[f]) farthest = std::fmax(farthest, std::fabs(midpoint_distance(exact(f, x))));
    std::printf("%-9s %zu constructed arguments, each within 2^%.1f ulp of a midpoint\n", kName[f], h[f].size(),
                farthest == 0.0 ? -INFINITY : std::log2(farthest));
  }
  return 0;
}

// Arguments whose value our formula puts within 0.02 ulp of a midpoint:
// where the variants may differ.
int variants(const char* file) {
  std::vector<double> x;
  for (int f = 0; f < 6; ++f) {
    Rng g{0x7a00u + static_cast<std::uint64_t>(f)};
    for (int i = 0; i < (1 << 22); ++i) {
      const double v = argument(g, f, i % 2);
      double hi, lo;
      if (!(v >= 0x1p-600 && v <= 0x1p600)) continue;
      if (f == 0) {
        log_dd<double, false>(v, hi, lo);
      } else if (f == 1) {
        pow15_dd<double, false>(v, hi, lo);
      } else {
        std::uint64_t s;
        double abs_t;
        pow_dd<double, false>(v, kY[f], hi, lo, s, abs_t);
      }
      if (!clear_of_midpoints<double>(hi, lo, 0.48)) x.push_back(static_cast<double>(f)), x.push_back(v);
    }
  }
  std::vector<double> got;
  for (std::size_t i = 0; i < x.size(); i += 2) got.push_back(libm(static_cast<int>(x[i]), x[i + 1]));
  std::FILE* in = std::fopen(file, "rb");
  if (!in) {
    std::FILE* o = std::fopen(file, "wb");
    std::fwrite(got.data(), sizeof(double), got.size(), o);
    std::fclose(o);
    std::printf("variants: %zu results near midpoints written to %s\n", got.size(), file);
    return 0;
  }
  std::vector<double> first(got.size());
  const std::size_t read = std::fread(first.data(), sizeof(double), first.size(), in);
  std::fclose(in);
  if (read != first.size()) return std::printf("variants: %s does not match this run\n", file), 1;
  std::size_t differ[6] = {0, 0, 0, 0, 0, 0}, shown = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (bits(got[i]) == bits(first[i])) continue;
    const int f = static_cast<int>(x[2 * i]);
    ++differ[f];
    if (shown++ < 3) std::printf("  %s(%a): %a here, %a in the first run\n", kName[f], x[2 * i + 1], got[i], first[i]);
  }
  std::printf("variants: of %zu results near midpoints, differing from the first run:", got.size());
  for (int f = 0; f < 6; ++f) std::printf(" %s %zu;", kName[f], differ[f]);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sweep") return sweep(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000000u);
  if (mode == "hard") return hard();
  if (mode == "bound") return bound(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1u << 20);
  if (mode == "variants" && argc > 2) return variants(argv[2]);
  std::fprintf(stderr, "usage: powlog_sweep sweep [N] | hard | bound [N] | variants FILE\n");
  return 2;
}
