// RMF phase controller: certificate, configuration, pacing modes, controller.
#include <utility>

#include "base/memory.hpp"
#include "base/numfmt.hpp"
#include "control/rmf.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::PacingMode;
using dd::PacingModeValue;
using dd::RmfAotCertificate;
using dd::RmfConfig;
using dd::RmfController;

// Builds the controller configuration from keyword arguments. Every field stays writable from
// Python after construction.
const Class<RmfConfig> rmf_config{
    "PyRmfConfig", "",
    ctor("PyRmfConfig(f_rmf_nom_hz=1.0e6, f_sampling_hz=10.0e6, k_p=0.5, k_d=0.01, n_neurons=128, aot_safety=...)",
         {{"f_rmf_nom_hz", 1.0e6},
          {"f_sampling_hz", 10.0e6},
          {"k_p", 0.5},
          {"k_d", 0.01},
          {"n_neurons", 128},
          {"aot_safety", absent}},
         [](double f_rmf_nom_hz, double f_sampling_hz, double k_p, double k_d, std::uint64_t n_neurons,
            Maybe<Copied<RmfAotCertificate>> aot_safety) {
           RmfConfig c;
           c.f_rmf_nom_hz = f_rmf_nom_hz;
           c.f_sampling_hz = f_sampling_hz;
           c.k_p = k_p;
           c.k_d = k_d;
           c.n_neurons = n_neurons;
           // Without aot_safety the config keeps RmfConfig's default certificate. Otherwise the
           // certificate's value is stored, so later edits to the Python certificate object do not
           // reach this config.
           if (aot_safety.has_value()) c.aot_safety = aot_safety->value;
           return c;
         }),
    attribute("f_rmf_nom_hz", [](const RmfConfig& c) { return c.f_rmf_nom_hz; },
              [](RmfConfig& c, double v) { c.f_rmf_nom_hz = v; }),
    attribute("f_sampling_hz", [](const RmfConfig& c) { return c.f_sampling_hz; },
              [](RmfConfig& c, double v) { c.f_sampling_hz = v; }),
    attribute("k_p", [](const RmfConfig& c) { return c.k_p; }, [](RmfConfig& c, double v) { c.k_p = v; }),
    attribute("k_d", [](const RmfConfig& c) { return c.k_d; }, [](RmfConfig& c, double v) { c.k_d = v; }),
    attribute("n_neurons", [](const RmfConfig& c) { return c.n_neurons; },
              [](RmfConfig& c, std::uint64_t v) { c.n_neurons = v; }),
    attribute("aot_safety", [](const RmfConfig& c) { return c.aot_safety; },
              [](RmfConfig& c, Copied<RmfAotCertificate> v) { c.aot_safety = v.value; }),
};

// Enum-like class: Sleep and Spin are class attributes, and int_form exposes the underlying enum
// value as an integer.
const Class<PacingModeValue> pacing_mode{
    "PyPacingMode", "",
    repr([](const PacingModeValue& m) {
      // Any mode other than Sleep prints as Spin.
      return m.mode == PacingMode::Sleep ? "PyPacingMode.Sleep" : "PyPacingMode.Spin";
    }),
    int_form([](const PacingModeValue& m) { return static_cast<std::uint64_t>(m.mode); }),
    class_attr("Sleep", [] { return PacingModeValue{PacingMode::Sleep}; }),
    class_attr("Spin", [] { return PacingModeValue{PacingMode::Spin}; }),
};

// The controller is built from the config object's current values through make_rmf_controller.
const Class<RmfController> rmf_controller{
    "PyRmfController", "",
    ctor("PyRmfController(config)", {"config"},
         [](const Shared<RmfConfig>& config) { return dd::make_rmf_controller(config.get()); }),
    method("enable_pacing", "enable_pacing($self, mode)", "", exclusive, {"mode"},
           [](RmfController& c, const Shared<PacingModeValue>& mode) -> Fallible<dd::Unit> {
             // rmf_enable_pacing reports why it refused. Each refusal becomes a ValueError that
             // shows the configured sampling rate.
             switch (dd::rmf_enable_pacing(c, mode->mode)) {
               case dd::RmfPacingRefusal::None:
                 return dd::Unit{};
               case dd::RmfPacingRefusal::PeriodTooLong:
                 // The limit comes from dd::kRmfMaxPacingSecs, so the message always matches the
                 // value that was checked.
                 return value_error(dd::fmt("pacing period must be at most {} s, got f_sampling_hz = {}",
                                            dd::kRmfMaxPacingSecs, c.config.f_sampling_hz));
               case dd::RmfPacingRefusal::RateNotPositive:
                 // Breaks out to the trailing return below, which gives the message for a
                 // non-positive or non-finite rate.
                 break;
             }
             // Also reached for any refusal value that the switch does not list.
             return value_error(
                 dd::fmt("pacing needs a finite f_sampling_hz > 0, got f_sampling_hz = {}", c.config.f_sampling_hz));
           }),
    method("step", "step($self, phi_plasma)", "", exclusive, {"phi_plasma"},
           [](RmfController& c, double phi_plasma) { return dd::rmf_controller_step(c, phi_plasma); }),
    method("step_horizon", "step_horizon($self, phi_plasma_traj)", "", exclusive, {"phi_plasma_traj"},
           [](RmfController& c, const ArrayView1& traj) {
             // Checks that the output buffer fits in memory before it is allocated.
             dd::require_fits_in_memory(traj.size(), sizeof(double));
             std::vector<double> out(traj.size());
             // Steps run in trajectory order on the same controller, so each output depends on the
             // state left by the previous step. The result holds one value per input sample.
             for (std::size_t i = 0; i < traj.size(); ++i) out[i] = dd::rmf_controller_step(c, traj[i]);
             return array1(std::move(out));
           }),
    attribute("safety_violations", [](const RmfController& c) { return c.safety_violations; }),
    attribute("phi_ant", [](const RmfController& c) { return c.phi_ant; }),
    attribute("omega_rmf", [](const RmfController& c) { return c.omega_rmf; }),
};

// Certificate of frequency bounds and maximum phase error. It is held by value in
// RmfConfig.aot_safety.
const Class<RmfAotCertificate> rmf_aot_certificate{
    "PyRmfAotCertificate", "",
    ctor("PyRmfAotCertificate(max_freq_hz=5.0e6, min_freq_hz=1.0e5, max_phase_error=...)",
         {{"max_freq_hz", 5.0e6}, {"min_freq_hz", 1.0e5}, {"max_phase_error", 1.5707963267948966}},
         [](double max_freq_hz, double min_freq_hz, double max_phase_error) {
           // Aggregate initialisation follows the field order max_freq_hz, min_freq_hz,
           // max_phase_error.
           return RmfAotCertificate{max_freq_hz, min_freq_hz, max_phase_error};
         }),
    attribute("max_freq_hz", [](const RmfAotCertificate& c) { return c.max_freq_hz; },
              [](RmfAotCertificate& c, double v) { c.max_freq_hz = v; }),
    attribute("min_freq_hz", [](const RmfAotCertificate& c) { return c.min_freq_hz; },
              [](RmfAotCertificate& c, double v) { c.min_freq_hz = v; }),
    attribute("max_phase_error", [](const RmfAotCertificate& c) { return c.max_phase_error; },
              [](RmfAotCertificate& c, double v) { c.max_phase_error = v; }),
};

}  // namespace
