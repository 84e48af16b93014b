// Kuramoto-Sakaguchi population with an external drive:
//   dθ_j/dt = ω_j + k R sin(Ψ_r − α − θ_j) + ζ sin(ψ − θ_j),  R e^{iΨ_r} = (1/N) Σ e^{iθ_j},
// advanced by explicit Euler steps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace dd {

struct KuramotoStepResult {
  Buffer theta1, dtheta;
  double R = 0, Psi_r = 0;  // of the input phases
};

Result<KuramotoStepResult> kuramoto_step(std::span<const double> theta, std::span<const double> omega, double dt,
                                         double k, double alpha, double zeta, double psi, bool wrap);

struct KuramotoRunResult {
  Buffer theta_final;
  std::vector<double> R_hist, Psi_r_hist;  // entry t: phases entering step t
};

// Serial below 2048 oscillators or with a one-thread pool; otherwise in chunks
// on the pool's threads, and the chunk sums meet once per step.
Result<KuramotoRunResult> kuramoto_run(std::span<const double> theta, std::span<const double> omega,
                                       std::uint64_t n_steps, double dt, double k, double alpha, double zeta,
                                       double psi, bool wrap);

inline constexpr std::size_t KURAMOTO_PARALLEL_MIN = 2048;

}  // namespace dd
