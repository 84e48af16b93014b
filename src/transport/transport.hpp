// 1.5-D radial heat transport on 50 points of normalised minor radius:
// critical-gradient diffusivity with an optional neoclassical floor, turbulence
// factor and edge barrier; explicit source step and half-weighted implicit
// diffusion.
#pragma once
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "transport/neoclassical.hpp"

namespace dd {

struct TransportSolver {
  std::vector<double> rho;
  std::vector<double> t_e_kev;
  std::vector<double> t_i_kev;
  std::vector<double> n_e_19;
  std::vector<double> radiation_weight;
  std::vector<double> chi;
  double dt = 0.01;
  double width_sqrt_term = 0.35;
  double width_numerator = 0.002;
  double width_denominator = 6.2;
  std::vector<double> turb_amplitudes{0.0, 0.0, 0.0};
  double turb_coupling = 0.0;
  std::optional<NeoclassicalParams> neoclassical;
};

TransportSolver make_transport_solver();

// Explicit step with the stored dt.
Status transport_evolve(TransportSolver& state, double p_aux_mw);

// Diffusivity update, explicit step and implicit diffusion with dt; the stored
// dt is unchanged afterwards.
Status transport_step(TransportSolver& state, double p_aux_mw, double dt);

}  // namespace dd
