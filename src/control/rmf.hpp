// Rotating-magnetic-field phase controller: locks the antenna phase to the
// measured plasma phase, with two leaky integrate-and-fire pools voting on the
// sign of the phase error, a safety certificate bounding the error and the
// frequency band, and optional real-time pacing of the steps.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "control/pacing.hpp"

namespace dd {

inline constexpr double kRmfTwoPi = 6.283185307179586;
inline constexpr double kRmfPi = 3.141592653589793;

struct RmfAotCertificate {
  double max_freq_hz = 5.0e6;
  double min_freq_hz = 1.0e5;
  double max_phase_error = 1.5707963267948966;  // pi/2: the gate never fires, |sin| <= 1
};

struct RmfConfig {
  double f_rmf_nom_hz = 1.0e6;
  double f_sampling_hz = 10.0e6;
  double k_p = 0.5;
  double k_d = 0.01;  // carried along; no step uses it
  std::uint64_t n_neurons = 128;
  RmfAotCertificate aot_safety;
};

// The value behind PyPacingMode.
struct PacingModeValue {
  PacingMode mode = PacingMode::Sleep;
};

struct RmfPacing {
  Instant last;
  Duration period;
  PacingMode mode;
};

struct RmfController {
  bool has_prev_phase = false;
  double prev_phi_plasma = 0.0;
  std::vector<double> pool_pos;  // driven by positive phase error
  std::vector<double> pool_neg;  // driven by negative phase error
  double spike_threshold = 0.2;
  double leak = 0.0;
  std::optional<RmfPacing> pacing;
  RmfConfig config;
  double dt = 0.0;
  double omega_nom = 0.0;
  double freq_offset = 0.0;
  double phi_ant = 0.0;
  double omega_rmf = 0.0;
  std::uint64_t safety_violations = 0;
};

// Longest pacing period enable_pacing accepts; a longer one (f_sampling_hz of
// zero or tiny) would block the thread, interpreter lock held, practically forever.
inline constexpr std::uint64_t kRmfMaxPacingSecs = 3600;

RmfController make_rmf_controller(const RmfConfig& config);

// Why enable_pacing refused; the controller is then unchanged.
enum class RmfPacingRefusal : std::uint8_t {
  None,
  PeriodTooLong,  // the period exceeds kRmfMaxPacingSecs
  RateNotPositive,  // f_sampling_hz is negative, NaN or infinite: no real period
};

// Switches pacing on (or restarts it) with the period 1e9 / f_sampling_hz ns
// and the origin now, unless the rate gives no usable period.
RmfPacingRefusal rmf_enable_pacing(RmfController& c, PacingMode mode);

// One controller step for the plasma phase `phi_plasma`; returns the new
// antenna phase. A phase error that is not finite fails the safety gate. A
// frequency band with min > max or a NaN bound is an internal failure once a
// candidate falls outside it.
double rmf_controller_step(RmfController& c, double phi_plasma);

}  // namespace dd
