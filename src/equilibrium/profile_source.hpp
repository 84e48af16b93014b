// Optional variants of the equilibrium's current-source step.
//
// External-profile source: two pedestal profiles of normalised flux psi_n
// (pedestal_profile) give p' and FF'; inside the plasma j_phi = 0.5 FF' / (mu0 R) + 0.5 R p',
// renormalised to the target current.
//
// Particle-current blend: j = c j_particle + (1 - c) j_fluid, renormalised to
// the target current.
#pragma once
#include "base/array2.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"
#include "equilibrium/pedestal.hpp"

namespace dd {

// New [nz, nr] source from the two pedestal profiles; Config errors.
Result<Array2> update_source_profiles(const Array2& psi, const Grid& grid, double psi_axis, double psi_boundary,
                                      double mu0, double i_target, const PedestalParams& params_p,
                                      const PedestalParams& params_ff);

// New [nz, nr] blend of the fluid and particle current maps with weight
// `coupling` in [0, 1] on the particle map; PhysicsViolation errors.
Result<Array2> blend_particle_current(const Array2& fluid_j_phi, const Array2& particle_j_phi, const Grid& grid,
                                      double i_target, double coupling);

}  // namespace dd
