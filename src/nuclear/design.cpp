// Design surrogate: each step keeps the grouping of the reference formulas,
// since results are compared bit for bit.
#include "nuclear/design.hpp"

#include <cmath>

#include "base/conversions.hpp"

namespace dd {

DesignEvaluation design_scaling_surrogate(double R, double B, double Ip, const DesignLimits& limits) {
  DesignEvaluation e{};
  e.R = R;
  e.B = B;
  e.Ip = Ip;

  const double a = R / 3.0;
  const double beta = ((Ip / (a * B)) * 2.97472) / 100.0;
  const double p = ((B * B) * beta) / 2.5132741228718346e-06;  // 2 mu0
  e.P_fus = (((((19.739208802178716 * R) * a) * a) * 2.5e-11) * p) * p;

  const double p_heat = 0.2 * e.P_fus + 50.0;
  const double d = 0.6 * B + 12.0;
  const double lambda_q = std::pow(B, -1.19);
  e.Div_Load_Baseline = ((p_heat / (((6.283185307179586 * R) * (lambda_q * 0.63)) * 0.001)) / d) * 1e-4;

  const double x = std::fmax(0.22 * B, 0.4);

  // Fitted shadowing fraction, accumulated term by term.
  double s = (-0.00024135033178771873 * R) + 0.05697139161198549;
  s = (x * -0.0023352533875437044) + s;
  s = (p_heat * -6.16945482916233e-05) + s;
  s = s + (-0.004912129963549095);
  s = s + 0.16155273731656014;
  s = s + 0.020567627621944414;
  s = s + (-0.00022673685861264743);
  s = s + ((x * 10.0) * 0.00036217007855476576);
  s = ((p_heat / 10.0) * 0.0011767645885520982) + s;
  s = s + (-0.0003130454297512388);
  s = s + 0.07682260696697751;
  s = (std::tanh((p_heat - 70.0) * 0.02) * -0.18099692837559578) + s;
  const double raw = (std::tanh((x - 1.3) * 0.65) * 0.2296279168453285) + s;
  e.Shadow_Fraction = clamp_pass_nan(raw, 0.0, 0.85);

  e.Div_Load_Optimized = std::fmax(((-0.58 * e.Shadow_Fraction) + 1.0) * e.Div_Load_Baseline, 1e-6);
  e.B_peak_HTS_T = 1.72 * B + 0.6;
  e.Zeff_Est = clamp_pass_nan(
      ((e.Div_Load_Optimized * 0.0035) + 0.18) + (std::fmax(1.6 - R, 0.0) * 0.015), 0.15, 0.8);

  e.Q = e.P_fus / 50.0;
  e.Wall_Load = (0.8 * e.P_fus) / ((39.47841760435743 * R) * a);
  e.beta_N_eff = 2.97472;
  e.Cost = ((R * R) * R) * B;
  // The divertor floor and the Zeff clip turn a NaN into harmless-looking
  // numbers, so a design whose inputs are not finite, or whose figures hold a
  // NaN (a zero radius, a negative field), is never feasible. The limits may
  // be infinite: that switches a limit off.
  const bool inputs_finite = std::isfinite(R) && std::isfinite(B) && std::isfinite(Ip);
  const bool figures_defined = !std::isnan(e.P_fus) && !std::isnan(e.Wall_Load) &&
                               !std::isnan(e.Div_Load_Baseline) && !std::isnan(e.Shadow_Fraction);
  e.Constraint_OK = inputs_finite && figures_defined && (e.Div_Load_Optimized <= limits.divertor_flux_cap_mw_m2) &&
                    (e.Zeff_Est <= limits.zeff_cap) && (limits.hts_peak_cap_t >= e.B_peak_HTS_T);
  return e;
}

bool design_point_accepted(double R, double B, double Ip) {
  const double a = R / 3.0;
  const double q = (((a * 5.0) * a) * B) / (R * Ip);
  return q + q >= 3.0;
}

std::vector<DesignEvaluation> run_design_scan(std::uint64_t n_samples) {
  if (n_samples == 0) return {};
  return run_design_scan(n_samples, thread_rng());
}

}  // namespace dd
