// Magnetic island width under the Modified Rutherford equation with a
// bootstrap drive and saturation width 12.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace dd {

// dw = ((1 - w/12) (delta_prime + beta_p w / (w^2 + w_crit^2))) dt.
double rutherford_island_growth(double w, double delta_prime, double beta_p, double w_crit, double dt);

struct TearingShot {
  std::vector<double> signal;
  std::int64_t label = 0;  // 1 when w exceeded 8
  std::int64_t time_to_disruption = -1;
};

// One stochastic shot of `steps` steps (dt = 0.01) with Gaussian noise on w
// and a destabilising event at a random onset step. Without a seed the
// generator is keyed from operating-system entropy.
TearingShot simulate_tearing_mode(std::uint64_t steps, std::optional<std::uint64_t> seed, double beta_p,
                                  double w_crit);

}  // namespace dd
