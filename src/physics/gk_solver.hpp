// Nonlinear flux-tube gyrokinetic solver: spectral in (k_x, k_y), gridded in
// (theta, v_par, mu), advanced by classic RK4 with a quasi-neutral field solve.
//
// Arrays are flat row-major vectors of complex values whose extents come from
// the configuration: a distribution is (species, k_x, k_y, theta, v_par, mu),
// one species (k_x, k_y, theta, v_par, mu), a field (k_x, k_y, theta).
// Complex arithmetic is written out part by part; std::complex is storage only.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"

namespace dd::gk {

using Complex = std::complex<double>;
using CVec = std::vector<Complex>;

struct GkConfig {
  std::string dealiasing = "2/3";
  std::string collision_model = "krook";
  std::uint64_t n_kx = 16;
  std::uint64_t n_ky = 16;
  std::uint64_t n_theta = 64;
  std::uint64_t n_vpar = 16;
  std::uint64_t n_mu = 8;
  std::uint64_t n_species = 2;
  double lx = 80.0;
  double ly = 62.83;
  double vpar_max = 3.0;
  double mu_max = 9.0;
  std::uint64_t hyperdiffusion_order = 4;
  double hyperdiffusion_coeff = 0.1;
  double collision_frequency = 0.01;
  double mass_ratio = 0.0025;
  double beta = 0.01;
  double major_radius = 2.78;
  double minor_radius = 1.0;
  double b0 = 2.0;
  double q = 1.4;
  double s_hat = 0.78;
  double r_over_lti = 6.9;
  double r_over_lte = 6.9;
  double r_over_ln = 2.2;
  bool collisions = true;
  bool nonlinear = true;
  bool kinetic_electrons = false;
  bool unit_electron_streaming = false;
  bool electromagnetic = false;
};

struct GkGeometryInput {
  double major_radius = 0.0;
  double minor_radius = 0.0;
  double r_over_a = 0.0;
  double q = 0.0;
  double s_hat = 0.0;
  double b0 = 0.0;
  std::uint64_t n_theta = 0;
  std::uint64_t n_pol = 0;
};

struct GkGeometry {
  std::vector<double> theta;
  std::vector<double> r_major;
  std::vector<double> b_mag;
  std::vector<double> jacobian;
  std::vector<double> drift_cos;
  std::vector<double> drift_sin;
  std::vector<double> parallel_gradient;
};

struct GkNormalisation {
  double rho_i_norm = 0.0;
  double rho_e_norm = 0.0;
  double vte_over_vti = 0.0;
  double rh_factor = 0.0;
  double rh_residual = 0.0;
  double q_over_sqrt_eps = 0.0;
  double rh_zonal_coeff = 0.0;
};

struct NonlinearGKSolver {
  GkConfig config;
  std::vector<double> kx;
  std::vector<double> ky;
  std::vector<double> k_perp2;  // [n_kx][n_ky]
  std::vector<double> theta;
  std::vector<double> vpar;
  std::vector<double> mu;
  std::vector<std::uint8_t> dealias_mask;  // [n_kx][n_ky]
  CVec shear_phase_plus;                   // [n_kx][n_ky], row = radial position
  CVec shear_phase_minus;
  GkGeometry geometry;
  std::vector<double> parallel_gradient;
  std::vector<double> drift_cos;
  std::vector<double> drift_sin;
  std::vector<double> b_norm;
  std::vector<std::uint8_t> zonal_mask;  // [n_kx][n_ky][n_theta][n_vpar][n_mu]
  double dtheta = 1.0;
  double dvpar = 1.0;
  double dmu = 1.0;
  GkNormalisation norm;
};

struct GkState {
  CVec f;
  CVec phi;
  double time = 0.0;
  std::optional<CVec> a_par;
};

// Element counts of the configured arrays (overflow is an internal failure).
std::size_t gk_species_size(const GkConfig& c);     // k_x * k_y * theta * v_par * mu
std::size_t gk_distribution_size(const GkConfig& c);  // species * the above
std::size_t gk_field_size(const GkConfig& c);       // k_x * k_y * theta

GkGeometry gk_build_geometry(const GkGeometryInput& in);
NonlinearGKSolver gk_make_solver(const GkConfig& config = GkConfig{});

// Quasi-neutral potential of a distribution.
CVec gk_field_solve(const NonlinearGKSolver& s, const CVec& f);
// Parallel vector potential (zeros unless `electromagnetic`).
CVec gk_ampere_solve(const NonlinearGKSolver& s, const CVec& f);

// One species moved by `shift` theta cells, with the shear connection across the ends.
CVec gk_shift_theta(const NonlinearGKSolver& s, const CVec& f_s, std::int64_t shift);
// E x B Poisson bracket of phi and one species, dealiased.
CVec gk_exb_nonlinearity(const NonlinearGKSolver& s, const CVec& phi, const CVec& f_s);
// Collision term of one species (k_perp^2-weighted damping, or the conserving
// operator for the model "sugama").
CVec gk_collision_operator(const NonlinearGKSolver& s, const CVec& f_s);

// df/dt of a state.
CVec gk_rhs(const NonlinearGKSolver& s, const GkState& state);

// One RK4 step; the state's arrays must have the configured extents.
GkState gk_rk4_step(const NonlinearGKSolver& s, const GkState& state, double dt);

// The Python step: f and phi must have exactly the configured extents; an
// axis shorter than the grid is an index failure, any other difference a
// broadcast failure (both internal failures). Returns (f_new, phi_new).
struct GkStepResult {
  CVec f;
  CVec phi;
};
GkStepResult gk_step(const NonlinearGKSolver& s, CVec f, const std::vector<std::size_t>& f_shape, CVec phi,
                     const std::vector<std::size_t>& phi_shape, double time, double dt);
// The same step on a distribution read where it lies (row-major, never
// written); f_new comes in fresh storage that the caller can hand on.
struct GkStepOutput {
  BulkArray<Complex> f;
  CVec phi;
};
GkStepOutput gk_step(const NonlinearGKSolver& s, const Complex* f, const std::vector<std::size_t>& f_shape, CVec phi,
                     const std::vector<std::size_t>& phi_shape, double time, double dt);

namespace detail {
// Species the right-hand side evolves: all but the electrons when they are
// adiabatic; those only feel the zonal damping.
inline bool evolved(const GkConfig& c, std::size_t sp) { return sp != 1 || c.kinetic_electrons; }
// A step's working arrays hold the evolved species only, in order.
std::size_t evolved_count(const GkConfig& c);
std::size_t evolved_slot(const GkConfig& c, std::size_t sp);

// Writes df/dt of (f, phi, a_par) into `out` (the distribution size).
void rhs_into(const NonlinearGKSolver& s, const Complex* f, const Complex* phi, const Complex* a_par, Complex* out);

// One RK4 stage of the evolved species fused into their right-hand side; per
// species sp, f[sp] is the stage distribution, f0[sp] the step's input, acc[sp]
// the weighted stage sum and out[sp] the next stage distribution. With k each
// finished element of df/dt:
//   First: acc = k;            out = f0 + ((k * 0.5) * factor)
//   Half:  acc = acc + (k + k); out = f0 + ((k * 0.5) * factor)
//   Full:  acc = acc + (k + k); out = f0 + (k * factor)
//   Last:                      out = f0 + ((acc + k) * factor)
// `out` may be f itself (the stage is then updated in place) but must not
// alias f0 or acc. The densities of `out` (the field solve's moments, see
// density_of) go to n_i and, with kinetic electrons, n_e.
enum class StageMode { First, Half, Full, Last };
struct StageArrays {
  std::vector<const Complex*> f, f0;
  std::vector<Complex*> acc, out;
};
void rhs_stage(const NonlinearGKSolver& s, const StageArrays& a, const Complex* phi, const Complex* a_par,
               StageMode mode, double factor, double* n_i, double* n_e);
// All four stages of the adiabatic electrons at once, element by element: their
// df/dt is the zonal damping of their own stage value, so nothing else enters.
void passive_rk4(const NonlinearGKSolver& s, const Complex* f0, Complex* out, double dt);
// One RK4 step of (f, phi, a_par) into f_out (the distribution size); returns
// the potentials of f_out.
struct StepFields {
  CVec phi;
  std::optional<CVec> a_par;
};
StepFields rk4_into(const NonlinearGKSolver& s, const Complex* f, const Complex* phi, const Complex* a_par, double dt,
                    Complex* f_out);
// Inverse column transforms, shear phase of table `plus`/minus, forward transforms
// of theta plane `src` of one species; result laid out (k_x, k_y, v_par, mu).
CVec shifted_plane(const NonlinearGKSolver& s, const Complex* f_s, std::size_t src, bool plus);
// Field-solve moments of one species: n[2e], n[2e+1] = sum over (v_par, mu) of
// (f * dvpar) * dmu, real and imaginary part, per (k_x, k_y, theta) point e.
void density_of(const NonlinearGKSolver& s, const Complex* f_s, double* n);
CVec field_from_density(const NonlinearGKSolver& s, const double* n_i, const double* n_e);
CVec field_solve(const NonlinearGKSolver& s, const Complex* f);
CVec ampere_solve(const NonlinearGKSolver& s, const Complex* f);
void collision_into(const NonlinearGKSolver& s, const Complex* f_s, Complex* out);
std::size_t checked_mul(std::size_t a, std::size_t b);
// A state's arrays against the configured sizes (internal failure otherwise).
void check_state_extents(const NonlinearGKSolver& s, const GkState& state);
// Kinetic electrons read species 1, which the configuration must have.
void check_electron_species(const GkConfig& c);
// Source theta plane of output plane t for a shift; `crosses` when the move
// passes an end of the grid, `plus` when it passes the upper end (the source
// comes from the bottom). A source beyond one wrap is an index failure.
struct ThetaSource {
  std::size_t src;
  bool crosses;
  bool plus;
};
ThetaSource theta_source(std::size_t t, std::int64_t shift, std::size_t n_theta);
}  // namespace detail

}  // namespace dd::gk
