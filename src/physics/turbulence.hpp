// Doubly periodic pseudo-spectral turbulence models on an n x n grid: the
// shared spectral grid and Poisson bracket, Hall-MHD turbulence and
// Hasegawa-Wakatani drift-wave turbulence.
//
// Spectral fields are row-major n x n complex arrays in the unnormalised
// convention of fft2_forward; row i carries ky, column j carries kx.
// Complex products with real coefficients are written out as full complex
// products with (r, 0) so that non-finite components spread the same way in
// every build.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/array2.hpp"
#include "base/buffer.hpp"
#include "math/fft.hpp"

namespace dd {

struct SpectralGrid {
  std::size_t n = 0;
  Array2 kx, ky, k2, dealias_mask;
};

// Integer wavenumbers: index m folds to m for m <= n/2, else m - n; mask
// m_x^2 + m_y^2 < (n/2 * 2/3)^2.
SpectralGrid hall_mhd_grid(std::size_t n);
// Box of side 10: index m folds to m for m < n/2, else m - n, times 2 pi / 10;
// mask k2 < ((n/2 * dk) * 2/3)^2.
SpectralGrid drift_wave_grid(std::size_t n);

// Dealiased spectral form of {A, B} = dA/dx dB/dy - dA/dy dB/dx.
ComplexArray2 poisson_bracket(const SpectralGrid& grid, const ComplexArray2& a, const ComplexArray2& b);

// Stops with an internal failure when n*n complex values exceed the address range.
void check_spectral_size(std::uint64_t n);

// Working arrays of the steps, kept with a model so that a step neither
// allocates nor faults in fresh pages; sized by the first step. It holds no
// state between steps, so a copy starts empty.
struct SpectralScratch {
  std::size_t n = 0;
  std::vector<double> kx, ky;  // along a row, down a column
  BulkArray<Complex> block;
  std::vector<Complex*> fields;  // n x n arrays inside `block`
  Fft2Passes inverse, forward;

  SpectralScratch() = default;
  SpectralScratch(const SpectralScratch&) {}
  SpectralScratch& operator=(const SpectralScratch&) {
    *this = SpectralScratch();
    return *this;
  }
  SpectralScratch(SpectralScratch&&) = default;
  SpectralScratch& operator=(SpectralScratch&&) = default;
};

// ---------------------------------------------------------------------------
// Hall-MHD turbulence: stream function phi and flux perturbation psi over a
// fixed background flux; midpoint Runge-Kutta with dt = 0.005.

struct HallMhdModel {
  std::vector<double> energy_history;
  std::vector<double> zonal_history;
  ComplexArray2 phi_k;
  ComplexArray2 psi_k;
  SpectralGrid grid;
  ComplexArray2 background_k;  // the fixed background flux, dealiased
  double eta = 0.0;
  double nu = 0.0;
  SpectralScratch scratch;
};

HallMhdModel hall_mhd_new(std::uint64_t n, double eta, double nu, std::optional<std::uint64_t> seed,
                          double background_amplitude);
std::pair<ComplexArray2, ComplexArray2> hall_mhd_rhs(const HallMhdModel& model, const ComplexArray2& phi,
                                                     const ComplexArray2& psi);
// Advances one step; returns (energy, zonal) of the new phi and appends them.
std::pair<double, double> hall_mhd_step(HallMhdModel& model);

// ---------------------------------------------------------------------------
// Hasegawa-Wakatani drift waves: potential phi and density N; classical RK4
// with dt = 0.01 and an amplitude cap of 100 on phi.

struct DriftWaveModel {
  std::array<std::uint64_t, 16> probe_indices{};
  ComplexArray2 phi_k;
  ComplexArray2 density_k;
  SpectralGrid grid;
  SpectralScratch scratch;
};

DriftWaveModel drift_wave_new(std::uint64_t n, std::optional<std::uint64_t> seed);
std::pair<ComplexArray2, ComplexArray2> drift_wave_rhs(const DriftWaveModel& model, const ComplexArray2& phi,
                                                       const ComplexArray2& density);
// Advances one step; returns the real-space potential at the 16 probes.
std::vector<double> drift_wave_step(DriftWaveModel& model);

}  // namespace dd
