// Breeding-blanket diffusion solve and production integral.
#include "nuclear/neutronics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/conversions.hpp"
#include "base/error.hpp"
#include "base/numfmt.hpp"
#include "math/tridiag.hpp"

namespace dd {

namespace {

constexpr std::uint64_t kCells = 100;
constexpr std::size_t kRadialCells = 24;
constexpr std::size_t kPoloidalCells = 72;
constexpr std::size_t kToroidalCells = 48;
constexpr double kPoloidalStep = 0.08726646259971647;  // 2 pi / 72
constexpr double kToroidalStep = 0.1308996938995747;   // 2 pi / 48

}  // namespace

// The 100 points span the thickness in 99 intervals, so a 100 cm blanket gets dx = 100 / 99 cm;
// the clamp keeps a NaN enrichment as NaN.
BreedingBlanket make_breeding_blanket(double thickness_cm, double enrichment) {
  return {thickness_cm, kCells, clamp_pass_nan(enrichment, 0.0, 1.0), thickness_cm / 99.0};
}

// Equals make_breeding_blanket(80.0, 0.9): dx = 80 / 99.
BreedingBlanket reference_blanket() { return {80.0, kCells, 0.9, 0.8080808080808081}; }

std::vector<double> solve_blanket_diffusion(const BreedingBlanket& b, double phi0) {
  const std::uint64_t n = b.n_cells;
  // Three points leave at least one interior unknown, and rhs[0] below needs one.
  check(n >= 3, "blanket needs at least three cells");
  const std::size_t m = n - 2;

  const double sigma = b.enrichment * 0.15;
  const double s = 0.02 + sigma;
  // D = 1 / (3 (s + 0.28)) with s = 0.02 + 0.15 * enrichment; at enrichment 0.9, s = 0.155 and D =
  // 1 / 1.305, about 0.766.
  const double d_coef = 1.0 / ((((s + 0.2) + 0.08)) * 3.0);
  const double a = d_coef / (b.dx * b.dx);

  std::vector<double> lower(m, -a), diag(m, (a + a) + (-0.064 + s)), upper(m, -a), rhs(m, 0.0);
  // Only the first interior row sees the fixed front value phi0; the zero back value adds nothing
  // to the last row.
  rhs[0] = a * phi0;
  const std::vector<double> interior = solve_tridiagonal(lower, diag, upper, rhs);

  std::vector<double> flux;
  flux.reserve(n);
  // Front value, n - 2 interior values, back value: n points in all.
  flux.push_back(phi0);
  flux.insert(flux.end(), interior.begin(), interior.end());
  flux.push_back(0.0);
  return flux;
}

std::variant<BlanketTransport, BlanketError> solve_transport(const BreedingBlanket& b, double incident_flux) {
  if (!(incident_flux > 0.0 && incident_flux < std::numeric_limits<double>::infinity())) {
    return BlanketError{fmt("incident_flux must be finite and > 0, got {}", incident_flux)};
  }

  const std::vector<double> own = solve_blanket_diffusion(b, incident_flux);
  // The reference shape is solved with an incident flux of at least 1, whatever the blanket's own.
  const std::vector<double> ref = solve_blanket_diffusion(reference_blanket(), std::fmax(incident_flux, 1.0));
  const std::size_t n_ref = ref.size();

  const double sigma = b.enrichment * 0.15;
  // The floor keeps r / depth_m and dr defined for a zero or negative thickness.
  const double depth_m = std::fmax(b.thickness_cm * 0.01, 1e-9);
  const double dr = depth_m / 24.0;

  // The angular factors repeat in every radial cell.
  double cos_pol[kPoloidalCells], cos_tor[kToroidalCells];
  for (std::size_t j = 0; j < kPoloidalCells; ++j) {
    cos_pol[j] = std::cos((static_cast<double>(j) + 0.5) * kPoloidalStep);
  }
  for (std::size_t k = 0; k < kToroidalCells; ++k) {
    cos_tor[k] = std::cos((static_cast<double>(k) + 0.5) * kToroidalStep);
  }

  double rate = 0.0;
  for (std::size_t i = 0; i < kRadialCells; ++i) {
    const double r = (static_cast<double>(i) + 0.5) * dr;

    // Reference flux at depth r, linearly interpolated.
    const double t = std::fmin(1.0, r / depth_m) * static_cast<double>(n_ref - 1);
    const std::uint64_t k0 = saturating_u64(std::floor(t));
    // At the last point k1 stays there instead of running past the end.
    const std::uint64_t k1 = std::min<std::uint64_t>(n_ref - 1, k0 + 1);
    check_index(k0, n_ref);
    const double u = t - static_cast<double>(k0);
    const double f = u * ref[k1] + (1.0 - u) * ref[k0];

    const double rho = r + 2.0;
    const double vb = (((rho * 1.7) * dr) * kPoloidalStep) * kToroidalStep;
    for (std::size_t j = 0; j < kPoloidalCells; ++j) {
      const double c = cos_pol[j];
      const double w = std::fmax((c * c) * 0.4 + 0.6, 0.2) * f;
      const double vol = std::fmax(rho * c + 6.2, 0.1) * vb;
      for (std::size_t k = 0; k < kToroidalCells; ++k) {
        // Each toroidal cell scales the poloidal weight by 1 + 0.05 cos, and the sum runs in
        // radial, poloidal, toroidal order.
        rate = (((((((cos_tor[k] * 0.05) + 1.0) * w) * sigma) * vol) * 1e6)) + rate;
      }
    }
  }

  const double tbr =
      clamp_pass_nan((1.0 - std::exp((b.enrichment * b.thickness_cm) / -80.0)) * 1.5 + 0.5, 0.5, 2.0);
  // A negative or NaN integral counts as zero production.
  const double rate_pos = rate > 0.0 ? rate : 0.0;
  const double production = 2.82e-12 * rate_pos;

  double sum = -0.0;
  for (const double v : own) sum = sum + std::fabs(v);
  const double cells = static_cast<double>(std::max<std::uint64_t>(b.n_cells, 1));
  // own[0] is the incident flux, so this is the mean |flux| over the cells relative to it, clamped
  // to [1e-12, 1].
  const double ratio = clamp_pass_nan((sum / cells) / std::fmax(std::fabs(own[0]), 1e-12), 1e-12, 1.0);

  return BlanketTransport{tbr, production, ratio, rate_pos};
}

}  // namespace dd
