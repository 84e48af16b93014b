// Pedestal profile shape: tanh pedestal of height ped_height centred at
// normalised flux ped_top with width ped_width, plus a core term core_alpha.
#pragma once
#include <cmath>

namespace dd {

struct PedestalParams {
  double ped_top = 0.92;
  double ped_width = 0.05;
  double ped_height = 1.0;
  double core_alpha = 0.3;
};

// 0.5 H (1 + tanh((T - psi) / max(|w|, 1e-8))) + alpha max(1 - (psi / max(|T|, 1e-8))^2, 0)
inline double pedestal_profile(double psi, const PedestalParams& p) {
  const double w_f = std::fmax(std::fabs(p.ped_width), 1e-8);
  const double t_f = std::fmax(std::fabs(p.ped_top), 1e-8);
  const double x = psi / t_f;
  return 0.5 * p.ped_height * (1.0 + std::tanh((p.ped_top - psi) / w_f)) +
         p.core_alpha * std::fmax(1.0 - x * x, 0.0);
}

}  // namespace dd
