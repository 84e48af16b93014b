// Pedestal profile shape: tanh pedestal of height ped_height centred at
// normalised flux ped_top with width ped_width, plus a core term core_alpha.
#pragma once

namespace dd {

struct PedestalParams {
  double ped_top = 0.92;
  double ped_width = 0.05;
  double ped_height = 1.0;
  double core_alpha = 0.3;
};

}  // namespace dd
