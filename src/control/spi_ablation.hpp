// Shattered-pellet injection: a cloud of frozen fragments flies into the
// plasma and ablates at a rate set by the local density and temperature; each
// step returns the deposition rate per radial bin.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "base/error.hpp"

namespace dd {

// Key of the generator that builds every fragment cloud: a fixed setting, so
// equal arguments always give the same cloud.
inline constexpr std::array<std::uint32_t, 8> kSpiCloudKey = {0x2a2a2a2au, 0x2a2a2a2au, 0x2a2a2a2au, 0x2a2a2a2au,
                                                              0x2a2a2a2au, 0x2a2a2a2au, 0x2a2a2a2au, 0x2a2a2a2au};

inline constexpr double kSpiFragmentDensity = 1444.0;    // kg/m^3
inline constexpr double kSpiAtomMass = 3.34988e-26;      // kg
inline constexpr double kSpiMajorRadius = 6.2;           // m
inline constexpr double kSpiShellFactor = 244.7661891470161;  // 4 pi^2 R0
inline constexpr double kSpiFourPi = 12.566370614359172;

struct SpiAblationSolver {
  std::vector<double> radius, mass;
  std::vector<double> x, y, z;
  std::vector<double> vx, vy, vz;
  std::vector<bool> active;
};

// Radius of a sphere of `mass` at the fragment density.
double spi_fragment_radius(double mass);

// n >= 2: i / (n - 1) for i < n; otherwise [0.0].
std::vector<double> spi_normalized_grid(std::size_t n);

// Clamped linear interpolation on the ascending grid xs.
double spi_interp_clamped(const std::vector<double>& xs, const std::vector<double>& ys, double x);

Result<SpiAblationSolver> make_spi_ablation_solver(std::uint64_t n_fragments, double total_mass_kg,
                                                   double velocity_mps, double dispersion);

// Moves and ablates every active fragment; returns atoms/(m^3 s) per bin of r_grid.
std::vector<double> spi_step(SpiAblationSolver& s, double dt, const std::vector<double>& plasma_ne,
                             const std::vector<double>& plasma_te, const std::vector<double>& r_grid);

std::uint64_t spi_n_active(const SpiAblationSolver& s);

// Sum of all fragment masses in index order from -0.0.
double spi_total_mass(const SpiAblationSolver& s);

}  // namespace dd
