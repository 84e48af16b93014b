/*
 * Runs two small plant models. A delay line queues flat command vectors, releases each one a fixed
 * number of pushes later and passes the released value through a first-order lag; callers read
 * `lag` after each push. The plasma twin is a 40 x 40 temperature grid. Each step heats the centre
 * cell and diffuses heat, with a higher diffusivity on rings set by the action. It then zeroes
 * cells outside the circular mask and reports the core and mean temperatures.
 */
#include "control/digital_twin.hpp"

#include <cmath>

#include "base/conversions.hpp"
#include "base/finite.hpp"
#include "base/numfmt.hpp"

namespace dd {

// ---------------------------------------------------------------------------
// Delay line
// ---------------------------------------------------------------------------

DelayLine make_delay_line(std::size_t dimension, std::uint64_t delay_steps, double lag_alpha) {
  DelayLine line;
  line.lag.assign(dimension, 0.0);
  line.output.assign(dimension, 0.0);
  line.delay_steps = delay_steps;
  line.lag_alpha = lag_alpha;
  return line;
}

void reset_delay_line(DelayLine& line) {
  // `output` is left alone: every later push rewrites it, with zeros until the queue fills again.
  line.queue.clear();
  line.pushed = 0;
  for (double& v : line.lag) v = 0.0;
}

Status delay_line_push(DelayLine& line, std::span<const double> command) {
  const std::size_t dim = line.lag.size();
  if (command.size() != dim) {
    return FusionError::config(
        fmt("delay-line command length mismatch: expected {}, got {}", dim, command.size()));
  }
  if (any_non_finite_1d(command)) return FusionError::config("delay-line command must contain only finite values");
  // Saturates instead of wrapping, so the count never restarts the delay.
  if (line.pushed < UINT64_MAX) ++line.pushed;
  // A command is queued only while its exit push, pushed + delay_steps, is still representable.
  if (line.pushed <= UINT64_MAX - line.delay_steps) line.queue.insert(line.queue.end(), command.begin(), command.end());
  // Example with delay_steps = 2: pushes 1 and 2 give zeros and push 3 releases command 1. With
  // delay_steps = 0 the command just queued comes straight back out.
  if (line.pushed > line.delay_steps) {
    // The command of push `pushed - delay_steps`, kept by the rule above.
    check(line.queue.size() >= dim, "delay-line queue holds the command due now");
    for (std::size_t k = 0; k < dim; ++k) {
      line.output[k] = line.queue.front();
      line.queue.pop_front();
    }
  } else {
    for (double& v : line.output) v = 0.0;
  }
  const double alpha = line.lag_alpha;
  // First-order lag: with alpha 0.5, an output step from 0 to 4 gives lag 2, 3, 3.5 and so on,
  // approaching 4.
  for (std::size_t k = 0; k < dim; ++k) line.lag[k] = (1.0 - alpha) * line.lag[k] + alpha * line.output[k];
  if (any_non_finite_1d(line.lag)) return FusionError::config("delay-line output became non-finite");
  return ok_status();
}

// ---------------------------------------------------------------------------
// Plasma2D
// ---------------------------------------------------------------------------

Plasma2D make_plasma_2d() {
  constexpr std::size_t n = Plasma2D::kN;
  Plasma2D p;
  p.temperature.assign(n * n, 0.0);
  p.mask.assign(n * n, 0.0);
  const double c = static_cast<double>(Plasma2D::kCentre);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double di = static_cast<double>(i) - c;
      const double dj = static_cast<double>(j) - c;
      // Cells closer than 16 to the centre (20, 20) form the region; temperature starts at zero
      // everywhere.
      if (std::sqrt(di * di + dj * dj) < 16.0) p.mask[i * n + j] = 1.0;
    }
  }
  return p;
}

Result<std::pair<double, double>> plasma_2d_step(Plasma2D& p, double action) {
  constexpr std::size_t n = Plasma2D::kN;
  constexpr std::size_t centre = Plasma2D::kCentre * n + Plasma2D::kCentre;
  if (!std::isfinite(action)) return FusionError::config("Plasma2D action must be finite");

  // The action shifts the q profile for this step only; p.q0 and p.q_edge stay unchanged.
  const double q0 = p.q0 - 0.2 * action;
  const double q_edge = p.q_edge + 0.5 * action;

  // Diffusivity jumps in the rings near rational q (magnetic islands).
  std::vector<double> diff(n * n, 0.01);
  const double c = static_cast<double>(Plasma2D::kCentre);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double dj = static_cast<double>(j) - c;
      const double di = static_cast<double>(i) - c;
      // rho is the distance in units of 16 cells, so the mask edge is rho = 1. With action 0, q =
      // 1 + 2 rho^2, which puts q = 1.5 near distance 8 and q = 2 near 11.3.
      const double rho = std::sqrt(dj * dj + di * di) * 0.0625;
      const double q = (q_edge - q0) * rho * rho + q0;
      if (std::fabs(q - 1.5) < 0.05 || std::fabs(q - 2.0) < 0.05 || std::fabs(q - 2.5) < 0.05 ||
          std::fabs(q - 3.0) < 0.05) {
        diff[i * n + j] = 0.5;
      }
    }
  }

  std::vector<double>& t = p.temperature;
  t[centre] += 5.0;

  double d_max = diff[0];
  for (double d : diff) {
    if (d > d_max) d_max = d;
  }
  // Explicit diffusion on a unit grid needs h * D <= 1/4. With an island ring present, D max is
  // 0.5, which gives two substeps of 0.5; without one, a single substep of 1 is used.
  const double dt_stable = 1.0 / (4.0 * std::fmax(d_max, 1e-12));
  std::uint64_t substeps = saturating_u64(std::ceil(1.0 / dt_stable));
  if (substeps == 0) substeps = 1;
  const double h = 1.0 / static_cast<double>(substeps);

  std::vector<double> lap(n * n), loss(n * n);
  for (std::uint64_t s = 0; s < substeps; ++s) {
    for (std::size_t i = 0; i < n; ++i) {
      // Neighbours wrap around the grid edges; the mask is applied only after all substeps.
      const std::size_t up = (i + n - 1) % n, down = (i + 1) % n;
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t left = (j + n - 1) % n, right = (j + 1) % n;
        const double v = t[i * n + j];
        lap[i * n + j] = -4.0 * v + (t[up * n + j] + t[down * n + j] + t[i * n + left] + t[i * n + right]);
        // Quadratic loss, e.g. 1 per unit time at T = 100.
        loss[i * n + j] = v * 1e-4 * v;
      }
    }
    for (std::size_t k = 0; k < n * n; ++k) {
      double v = t[k] + h * (diff[k] * lap[k] - loss[k]);
      if (!(v > 0.0)) v = 0.0;  // negatives, -0.0 and NaN
      t[k] = v;
    }
  }

  // Cold wall outside the region, physical range inside.
  for (std::size_t k = 0; k < n * n; ++k) {
    if (p.mask[k] < 0.5) t[k] = 0.0;
    t[k] = clamp_pass_nan(t[k], 0.0, 100.0);
  }

  const double core = t[centre];
  double sum = 0.0;
  std::size_t cells = 0;
  // Cells outside the mask are zero here, so the whole-grid sum equals the region's sum, and the
  // mean divides by the region's cell count.
  for (std::size_t k = 0; k < n * n; ++k) {
    sum += t[k];
    if (p.mask[k] > 0.5) ++cells;
  }
  const double mean = cells == 0 ? 0.0 : sum / static_cast<double>(cells);
  if (!std::isfinite(core) || !std::isfinite(mean)) {
    return FusionError::config("Plasma2D step produced non-finite temperatures");
  }
  return std::pair{core, mean};
}

Result<double> plasma_2d_measure_core_temp(const Plasma2D& p, double noise) {
  if (!std::isfinite(noise)) return FusionError::config("Plasma2D measurement_noise must be finite");
  constexpr std::size_t centre = Plasma2D::kCentre * Plasma2D::kN + Plasma2D::kCentre;
  // Noise is added before the clip, so large noise saturates the reading at 0 or 100.
  const double v = clamp_pass_nan(p.temperature[centre] + noise, 0.0, 100.0);
  if (!std::isfinite(v)) return FusionError::config("Plasma2D measurement became non-finite");
  return v;
}

}  // namespace dd
