// RMF phase controller step.
#include "control/rmf.hpp"

#include <cmath>

#include "base/error.hpp"
#include "base/numfmt.hpp"

namespace dd {

namespace {

// Leaky integrate-and-fire update of one pool under drive `drive`; returns the
// number of neurons that fired (and were reset).
std::uint64_t pool_step(std::vector<double>& pool, double drive, double leak, double threshold) {
  std::uint64_t spikes = 0;
  for (double& v : pool) {
    v = (drive - v) * leak + v;
    if (v >= threshold) {
      v = 0.0;
      ++spikes;
    }
  }
  return spikes;
}

// Floating-point remainder made non-negative by adding the divisor once.
double rem_euclid(double x, double m) {
  const double r = std::fmod(x, m);
  return r < 0.0 ? r + std::fabs(m) : r;
}

}  // namespace

RmfController make_rmf_controller(const RmfConfig& config) {
  RmfController c;
  c.pool_pos.assign(config.n_neurons, 0.0);
  c.pool_neg.assign(config.n_neurons, 0.0);
  c.config = config;
  c.dt = 1.0 / config.f_sampling_hz;
  c.leak = c.dt / 5e-5;
  c.omega_nom = kRmfTwoPi * config.f_rmf_nom_hz;
  c.omega_rmf = c.omega_nom;
  return c;
}

RmfPacingRefusal rmf_enable_pacing(RmfController& c, PacingMode mode) {
  const double f = c.config.f_sampling_hz;
  const Duration period = Duration::from_nanos(saturating_u64(1e9 / f));
  if (Duration{kRmfMaxPacingSecs, 0} < period) return RmfPacingRefusal::PeriodTooLong;
  // These give a zero period, which would leave every paced step unpaced.
  if (!std::isfinite(f) || !(f > 0.0)) return RmfPacingRefusal::RateNotPositive;
  c.pacing = RmfPacing{monotonic_now(), period, mode};
  return RmfPacingRefusal::None;
}

double rmf_controller_step(RmfController& c, double phi_plasma) {
  if (c.pacing) c.pacing->last = pace_step(c.pacing->last, c.pacing->period, c.pacing->mode);

  const double e = std::sin(c.phi_ant - phi_plasma);

  // A NaN error compares false against any limit: without the finiteness
  // test a NaN sample would pass and poison phi_ant for good.
  if (!std::isfinite(e) || std::fabs(e) > c.config.aot_safety.max_phase_error) {
    ++c.safety_violations;
    return c.phi_ant;
  }

  double u;
  if (c.config.n_neurons == 0) {
    u = e;
  } else {
    const double drive_pos = 8.0 * std::fmax(e, 0.0) + 0.05;
    const double drive_neg = 8.0 * std::fmax(-e, 0.0) + 0.05;
    const std::uint64_t spikes_pos = pool_step(c.pool_pos, drive_pos, c.leak, c.spike_threshold);
    const std::uint64_t spikes_neg = pool_step(c.pool_neg, drive_neg, c.leak, c.spike_threshold);
    u = (static_cast<double>(spikes_pos) - static_cast<double>(spikes_neg)) / static_cast<double>(c.pool_pos.size());
  }

  if (c.has_prev_phase) {
    const double delta = rem_euclid(phi_plasma - c.prev_phi_plasma + kRmfPi, kRmfTwoPi) - kRmfPi;
    c.freq_offset = delta / c.dt - c.omega_nom;
  }
  c.freq_offset -= u * c.config.k_p * c.dt;
  double omega = c.omega_nom + c.freq_offset;

  const double lo = c.config.aot_safety.min_freq_hz * kRmfTwoPi;
  const double hi = c.config.aot_safety.max_freq_hz * kRmfTwoPi;
  if (omega < lo || omega > hi) {
    ++c.safety_violations;
    if (!(lo <= hi)) internal_failure(fmt("min > max, or either was NaN. min = {}, max = {}", lo, hi));
    omega = omega < lo ? lo : hi;
    c.freq_offset = omega - c.omega_nom;
  }
  c.omega_rmf = omega;

  c.phi_ant = std::fmod(c.phi_ant + omega * c.dt, kRmfTwoPi);
  c.has_prev_phase = true;
  c.prev_phi_plasma = phi_plasma;
  return c.phi_ant;
}

}  // namespace dd
