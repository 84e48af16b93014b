// Actuator transport delay with a first-order lag, and the 40 x 40
// temperature twin of a plasma cross-section.
#pragma once
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace dd {

// ---------------------------------------------------------------------------
// Delay line
// ---------------------------------------------------------------------------

struct DelayLine {
  // Queued commands, oldest first, stored back to back (lag.size() values
  // each): a push allocates nothing per command.
  std::deque<double> queue;
  std::vector<double> lag;     // filtered output; its length is the command dimension
  std::vector<double> output;  // the delayed command of the latest push
  std::uint64_t delay_steps = 0;
  double lag_alpha = 0.5;
  // Commands pushed since the last reset. The m-th comes out at push
  // m + delay_steps; one whose exit lies beyond the largest push count can
  // never come out and is not queued, so an absurd delay keeps no memory.
  std::uint64_t pushed = 0;

  std::size_t queued() const { return lag.empty() ? 0 : queue.size() / lag.size(); }
};

DelayLine make_delay_line(std::size_t dimension, std::uint64_t delay_steps, double lag_alpha);

// Drops the queued commands and zeroes the lag.
void reset_delay_line(DelayLine& line);

// Queues `command` and updates `output` and the filtered `lag`. The command
// comes out `delay_steps` pushes later; zeros come out while the queue fills.
Status delay_line_push(DelayLine& line, std::span<const double> command);

// ---------------------------------------------------------------------------
// Plasma2D
// ---------------------------------------------------------------------------

struct Plasma2D {
  static constexpr std::size_t kN = 40;
  static constexpr std::size_t kCentre = 20;
  std::vector<double> temperature;  // kN x kN, row-major T[i][j]
  std::vector<double> mask;         // 1 inside the circular plasma region, else 0
  double q0 = 1.0;
  double q_edge = 3.0;
};

Plasma2D make_plasma_2d();

// One step with the control action; returns (core, mean) after the step.
Result<std::pair<double, double>> plasma_2d_step(Plasma2D& p, double action);

// Clipped core reading with the caller's noise added.
Result<double> plasma_2d_measure_core_temp(const Plasma2D& p, double noise);

}  // namespace dd
