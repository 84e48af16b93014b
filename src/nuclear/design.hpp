// Tokamak design points from a closed-form physics-scaling surrogate: fusion
// power from beta_N = 2.97472 and the plasma volume 2 pi^2 R a^2 (a = R/3),
// divertor load with a fitted shadowing fraction, coil peak field, Zeff, and a
// random scan over (R, B, Ip) filtered by a safety-factor test.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "math/random.hpp"

namespace dd {

struct DesignEvaluation {
  double R;   // major radius, m
  double B;   // toroidal field, T
  double Ip;  // plasma current, MA
  double P_fus;               // MW
  double Q;                   // P_fus / 50
  double Wall_Load;           // MW/m^2
  double Div_Load_Baseline;   // MW/m^2, no shadowing
  double Shadow_Fraction;     // [0, 0.85]
  double Div_Load_Optimized;  // MW/m^2, with shadowing
  double B_peak_HTS_T;        // T
  double Zeff_Est;            // [0.15, 0.8]
  double beta_N_eff;          // 2.97472
  double Cost;                // R^3 B
  bool Constraint_OK;         // finite R, B, Ip and all three limits met
};

struct DesignLimits {
  double divertor_flux_cap_mw_m2 = 45.0;
  double zeff_cap = 0.4;
  double hts_peak_cap_t = 21.0;
};

DesignEvaluation design_scaling_surrogate(double R, double B, double Ip, const DesignLimits& limits);

// Safety-factor filter of the scan: q95-like proxy 2 (5 a^2 B) / (R Ip) >= 3.
bool design_point_accepted(double R, double B, double Ip);

// The scan stops after ten attempts per requested sample (saturating).
inline std::uint64_t design_scan_attempt_limit(std::uint64_t n_samples) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return n_samples > kMax / 10 ? kMax : n_samples * 10;
}

// Draws (R, B, Ip) uniformly from [2, 9) x [4, 12) x [5, 25) until n_samples
// points pass the filter or the attempt limit is reached; accepted points are
// evaluated with the default limits, in acceptance order.
template <class Rng>
std::vector<DesignEvaluation> run_design_scan(std::uint64_t n_samples, Rng& rng) {
  std::vector<DesignEvaluation> kept;
  if (n_samples == 0) return kept;
  kept.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_samples, 1u << 16)));
  const std::uint64_t limit = design_scan_attempt_limit(n_samples);
  const DesignLimits defaults{};
  std::uint64_t accepted = 0, attempts = 0;
  do {
    ++attempts;
    const double R = uniform_in(rng, 2.0, 9.0);
    const double B = uniform_in(rng, 4.0, 12.0);
    const double Ip = uniform_in(rng, 5.0, 25.0);
    if (design_point_accepted(R, B, Ip)) {
      kept.push_back(design_scaling_surrogate(R, B, Ip, defaults));
      ++accepted;
    }
  } while (accepted != n_samples && attempts != limit);
  return kept;
}

// The scan on the calling thread's generator (not reproducible).
std::vector<DesignEvaluation> run_design_scan(std::uint64_t n_samples);

}  // namespace dd
