// Linearised reduced-MHD m = 1 internal kink in a cylinder on 100 radial
// points, with the sawtooth crash rule inside q < 1.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace dd {

// Complex radial profiles are kept as separate real and imaginary parts: every
// coefficient is real, so the two parts never mix.
struct ComplexProfile {
  std::vector<double> re;
  std::vector<double> im;
};

struct ReducedMhdModel {
  std::vector<double> r;
  std::vector<double> q;
  ComplexProfile psi;
  ComplexProfile phi;
  std::vector<double> amplitude_history;
  double dr = 0.010101010101010102;
  std::uint64_t crash_count = 0;
};

inline constexpr std::size_t kSawtoothPoints = 100;

ReducedMhdModel reduced_mhd_new();

// L[u]_i = (u' / h) + u'' - u / h^2 on the interior, zero at both ends.
std::vector<double> cylindrical_laplacian_m1(const ReducedMhdModel& model, const std::vector<double>& u);

// One step; returns (crashed, amplitude).
std::pair<bool, double> sawtooth_step(ReducedMhdModel& model, double dt);

}  // namespace dd
