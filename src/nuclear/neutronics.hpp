// Lithium breeding blanket: one-group neutron diffusion across the blanket
// depth, -D phi'' + (Sigma_a - 0.064) phi = 0 with phi(0) = phi0, phi(L) = 0,
// and the tritium production integrated over a toroidal blanket shell.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace dd {

struct BreedingBlanket {
  double thickness_cm;
  std::uint64_t n_cells;  // always 100
  double enrichment;      // Li-6 fraction in [0, 1] (NaN kept)
  double dx;              // cell spacing, cm
};

// Blanket of the given thickness (cm) and enrichment clamped to [0, 1].
BreedingBlanket make_breeding_blanket(double thickness_cm, double enrichment);

// The fixed blanket whose flux shape weights the production integral.
BreedingBlanket reference_blanket();

// Flux at the n_cells points: phi0 at the front face, zero at the back face,
// the interior from the tridiagonal diffusion system.
std::vector<double> solve_blanket_diffusion(const BreedingBlanket& b, double phi0);

struct BlanketTransport {
  double tbr;                      // tritium breeding ratio estimate
  double tritium_production;       // 2.82e-12 * rate
  double mean_flux_ratio;          // mean flux / incident flux, in [1e-12, 1]
  double breeding_rate;            // production integral, >= 0
};

// A rejected input; the text reaches Python unchanged, without a kind prefix.
struct BlanketError {
  std::string text;
};

std::variant<BlanketTransport, BlanketError> solve_transport(const BreedingBlanket& b, double incident_flux);

}  // namespace dd
