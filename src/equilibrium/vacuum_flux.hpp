// Poloidal flux of the external coils, each a circular filament loop coaxial
// with the machine axis:
//   G(R, Z) = mu0/(2 pi) sqrt(rc R) ((2 - m) K(m) - 2 E(m)) / sqrt(m),
//   m = 4 R rc / ((rc + R)^2 + (Z - zc)^2),
// with K and E the complete elliptic integrals (polynomial approximations).
#pragma once
#include <span>

#include "base/array2.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"
#include "equilibrium/reactor_config.hpp"

namespace dd {

// Flux [Wb/rad] at (R, Z) of a loop at (rc, zc) carrying one ampere; 0 on the
// filament itself. Config errors when an intermediate becomes non-finite.
Result<double> coil_green_function(double rc, double zc, double r, double z, double mu0);

// Sum over the coils of G x current on every grid point, [nz, nr]. Grid and
// mu0 are checked first, then each coil in list order.
Result<Array2> compute_vacuum_flux(const Grid& grid, std::span<const CoilConfig> coils, double mu0);

}  // namespace dd
