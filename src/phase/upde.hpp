// Multi-layer Kuramoto-Sakaguchi (UPDE) model. Oscillator i of layer l:
//   dθ_i/dt = ω_i + Σ_e w_{e→l} sin(Ψ_e − α_{e,l} − θ_i) + ζ_l sin(ψ − θ_i),
//   w_{l→l} = g k_{l,l} R_l,   w_{e→l} = (1 + γ (1 − R_e)) g k_{e,l} R_e,
// with R_e e^{iΨ_e} the mean field of layer e; one tick is one Euler step.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace dd {

struct UpdeLayout {
  std::size_t L, N;  // layers, oscillators
};

// The five layout checks, in order; messages begin "upde_tick: ".
Result<UpdeLayout> validate_upde_layout(std::size_t n_theta, std::size_t n_omega, std::span<const std::uint64_t> offsets,
                                        std::size_t n_k, double dt, std::size_t n_alpha, std::size_t n_zeta);

// A: sine-weighted, B: cosine-weighted pull on each target layer.
struct LayerCoupling {
  std::vector<double> A, B;
};

// k and alpha are L*L row-major, row = source layer, column = target layer.
LayerCoupling layer_coupling(std::size_t L, std::span<const double> k, std::span<const double> alpha, double gain,
                             double pac_gamma, double psi_global, std::span<const double> zeta,
                             std::span<const double> R_layer, std::span<const double> Psi_layer);

struct UpdeTickResult {
  Buffer theta1, dtheta;
  std::vector<double> R_layer, Psi_layer;  // input phases
  std::vector<double> V_layer;             // output phases
  double R_global = 0, Psi_r_global = 0, V_global = 0;
};

Result<UpdeTickResult> upde_tick(std::span<const double> theta, std::span<const double> omega,
                                 std::span<const std::uint64_t> offsets, double dt, double psi_global, double gain,
                                 double pac_gamma, std::span<const double> k, std::span<const double> alpha,
                                 std::span<const double> zeta, bool wrap);

struct UpdeRunResult {
  Buffer theta_final;
  std::vector<double> R_layer_hist;  // n_steps x L, row t: phases entering step t
  std::vector<double> R_global_hist;
  std::vector<double> V_layer_hist;  // n_steps x L, row t: phases produced by step t
  std::vector<double> V_global_hist;
};

// Serial below 4096 oscillators or with a one-thread pool; otherwise in chunks
// on the pool's threads, and the chunk sums meet twice per step.
Result<UpdeRunResult> upde_run(std::span<const double> theta, std::span<const double> omega,
                               std::span<const std::uint64_t> offsets, std::span<const double> k,
                               std::span<const double> alpha, std::span<const double> zeta, double dt,
                               double psi_global, double gain, double pac_gamma, bool wrap, std::uint64_t n_steps);

// Oscillator count from which the tick and the run use the pool's threads,
// and the smallest chunk a pooled pass of the tick hands out.
inline constexpr std::size_t UPDE_PARALLEL_MIN = 4096;
inline constexpr std::size_t UPDE_POOL_MIN_CHUNK = 512;

}  // namespace dd
