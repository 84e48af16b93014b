// Spiking controller pools: two populations of leaky integrate-and-fire
// neurons, driven by the positive and negative parts of an error signal;
// the output is the difference of their spike rates over a sliding window.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "base/error.hpp"

namespace dd {

struct LifNeuron {
  double v = -0.065;
  double v_rest = -0.065;
  double v_threshold = -0.055;
  double v_reset = -0.07;
  double tau_m = 0.02;
  std::uint64_t refractory_left = 0;
  std::uint64_t refractory_steps = 2;
};

struct SnnPool {
  std::vector<LifNeuron> pos_neurons, neg_neurons;
  // Spike counts of the most recent steps (at most window_size), oldest first;
  // older counts never enter the output.
  std::deque<std::uint64_t> pos_spike_counts, neg_spike_counts;
  std::uint64_t n_neurons = 0;
  double gain = 0.0;
  std::uint64_t window_size = 0;
};

struct SnnController {
  SnnPool pool_r, pool_z;
  double target_r = 0.0, target_z = 0.0;
};

Result<SnnPool> snn_pool_new(std::uint64_t n_neurons, std::uint64_t window_size, double gain);

// One step with `error`; returns the control output.
Result<double> snn_pool_step(SnnPool& pool, double error);

Result<SnnController> snn_controller_new(double target_r, double target_z);

// (ctrl_R, ctrl_Z) for a measured position.
Result<std::pair<double, double>> snn_controller_step(SnnController& c, double measured_r, double measured_z);

}  // namespace dd
