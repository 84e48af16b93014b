/*
 * Runs pairs of leaky integrate-and-fire populations that turn an error into a command. One
 * population is driven by the positive part of the error and the other by the negative part, each
 * on top of a constant bias. Every step advances both populations once, appends their spike counts
 * to per-pool sliding windows, and returns the difference of the windowed firing rates scaled by
 * the gain. The controller owns one pool for R and one for Z, fed target minus measured position
 * in that order.
 */
#include "control/snn.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace dd {

namespace {

constexpr double kNeuronDt = 0.001;

// Advances one population with input current `current`; returns its spikes.
std::uint64_t step_population(std::vector<LifNeuron>& neurons, double current) {
  std::uint64_t spikes = 0;
  for (LifNeuron& n : neurons) {
    if (n.refractory_left > 0) {
      --n.refractory_left;
      continue;
    }
    // This is a forward Euler step of dv/dt = I - (v - v_rest) / tau_m over kNeuronDt; a neuron
    // that is still refractory skips it and stays at v_reset.
    n.v = (current - (n.v - n.v_rest) / n.tau_m) * kNeuronDt + n.v;
    if (n.v >= n.v_threshold) {
      n.v = n.v_reset;
      n.refractory_left = n.refractory_steps;
      ++spikes;
    }
  }
  return spikes;
}

std::uint64_t window_sum(const std::deque<std::uint64_t>& counts) {
  std::uint64_t s = 0;
  for (std::uint64_t c : counts) s += c;
  return s;
}

void record(std::deque<std::uint64_t>& counts, std::uint64_t spikes, std::uint64_t window) {
  counts.push_back(spikes);
  // window_size is at least 1 and each step pushes one count, so one pop keeps the deque at
  // window_size entries or fewer.
  if (counts.size() > window) counts.pop_front();
}

}  // namespace

Result<SnnPool> snn_pool_new(std::uint64_t n_neurons, std::uint64_t window_size, double gain) {
  if (n_neurons == 0) return FusionError::config("snn n_neurons must be > 0");
  if (!std::isfinite(gain)) return FusionError::config("snn gain must be finite");
  if (window_size == 0) return FusionError::config("snn window_size must be > 0");
  constexpr auto kMaxNeurons =
      static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(LifNeuron);
  if (n_neurons > kMaxNeurons) internal_failure("capacity overflow");
  SnnPool pool;
  // Allocation failures surface as MemoryError.
  pool.pos_neurons.assign(static_cast<std::size_t>(n_neurons), LifNeuron{});
  pool.neg_neurons.assign(static_cast<std::size_t>(n_neurons), LifNeuron{});
  pool.n_neurons = n_neurons;
  pool.gain = gain;
  pool.window_size = window_size;
  return pool;
}

Result<double> snn_pool_step(SnnPool& pool, double error) {
  if (!std::isfinite(error)) return FusionError::config("snn error input must be finite");
  const double i_pos = std::fmax(error, 0.0) * 5.0 + 0.1;
  // A finite error can still overflow here; for example, 1e308 times 5 is infinite.
  if (std::isinf(i_pos)) return FusionError::config("snn neuron current must be finite");
  const std::uint64_t s_pos = step_population(pool.pos_neurons, i_pos);
  const double i_neg = std::fmax(-error, 0.0) * 5.0 + 0.1;
  if (std::isinf(i_neg)) return FusionError::config("snn neuron current must be finite");
  const std::uint64_t s_neg = step_population(pool.neg_neurons, i_neg);

  record(pool.pos_spike_counts, s_pos, pool.window_size);
  record(pool.neg_spike_counts, s_neg, pool.window_size);

  const auto a = static_cast<double>(pool.pos_spike_counts.size());  // min(steps, window_size)
  const double p = static_cast<double>(window_sum(pool.pos_spike_counts));
  const double q = static_cast<double>(window_sum(pool.neg_spike_counts));
  // After record, a >= 1, and n_neurons > 0, so d is never zero. With 50 neurons, a full window of
  // 20 steps, 100 positive spikes, none negative and gain 10, the output is 100 / 1000 times 10 =
  // 1.0.
  const double d = static_cast<double>(pool.n_neurons) * a;
  return (p / d - q / d) * pool.gain;
}

Result<SnnController> snn_controller_new(double target_r, double target_z) {
  if (!std::isfinite(target_r) || !std::isfinite(target_z)) return FusionError::config("snn targets must be finite");
  // Both pools use 50 neurons and a 20-step window; only their gains differ.
  auto pool_r = snn_pool_new(50, 20, 10.0);
  if (!pool_r) return std::move(pool_r).error();
  auto pool_z = snn_pool_new(50, 20, 20.0);
  if (!pool_z) return std::move(pool_z).error();
  return SnnController{std::move(pool_r).value(), std::move(pool_z).value(), target_r, target_z};
}

Result<std::pair<double, double>> snn_controller_step(SnnController& c, double measured_r, double measured_z) {
  if (!std::isfinite(measured_r) || !std::isfinite(measured_z)) {
    return FusionError::config("snn measured positions must be finite");
  }
  auto ctrl_r = snn_pool_step(c.pool_r, c.target_r - measured_r);
  if (!ctrl_r) return std::move(ctrl_r).error();
  auto ctrl_z = snn_pool_step(c.pool_z, c.target_z - measured_z);
  if (!ctrl_z) return std::move(ctrl_z).error();
  return std::pair{ctrl_r.value(), ctrl_z.value()};
}

}  // namespace dd
