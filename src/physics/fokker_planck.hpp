// Runaway-electron Fokker-Planck solver: one-dimensional distribution f(p)
// over normalised momentum on a logarithmic grid, advanced explicitly by
// advection (field against drag and synchrotron loss), diffusion and the
// avalanche, seed and knock-on sources.
#pragma once
#include <cstdint>
#include <vector>

namespace dd {

struct FokkerPlanckSolver {
  std::vector<double> p;   // the momentum grid
  std::vector<double> dp;  // cell widths, one per grid point
  std::vector<double> f;   // any length after set_f; a step needs one value per grid point
  double time = 0.0;
};

struct FokkerPlanckStepResult {
  double time = 0.0;
  double runaway_density = 0.0;  // m^-3
  double runaway_current = 0.0;  // A m^-2
};

// Grid from 0.01 to p_max with np_grid points, f = 0.
FokkerPlanckSolver fokker_planck_new(std::uint64_t np_grid, double p_max);

// True when f holds fewer values than a step reads: one per grid point (a
// grid of one point reads none beyond what f holds).
inline bool fokker_planck_f_too_short(const FokkerPlanckSolver& s) {
  return s.p.size() >= 2 && s.f.size() < s.p.size();
}

// One explicit step; a distribution shorter than the grid (or an empty grid)
// stops with an internal failure before anything changes. Callers refuse the
// short distribution first, with fokker_planck_f_too_short.
FokkerPlanckStepResult fokker_planck_step(FokkerPlanckSolver& s, double dt, double e_field, double n_e,
                                          double t_e_ev, double z_eff);

}  // namespace dd
