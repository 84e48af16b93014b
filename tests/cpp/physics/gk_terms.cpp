// Gyrokinetic operators on small grids: field and Ampere solves, theta shift,
// E x B bracket, collisions, right-hand side and the RK4 step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/error.hpp"
#include "math/fft.hpp"
#include "physics/gk_solver.hpp"
#include "physics/gk_spectral.hpp"
#include "lane_paths.hpp"

using namespace dd::gk;

namespace {

constexpr double kPi = 3.141592653589793;

// Small grids keep each test fast: one species holds 8 * 8 * 8 * 6 * 3 = 9216 values.
GkConfig small_config() {
  GkConfig c;
  c.n_kx = 8;
  c.n_ky = 8;
  c.n_theta = 8;
  c.n_vpar = 6;
  c.n_mu = 3;
  return c;
}

// The small grid with the nonlinearity, collisions and hyperdiffusion off, so
// one linear term at a time can be compared with its formula.
GkConfig linear_config() {
  GkConfig c = small_config();
  c.nonlinear = false;
  c.collisions = false;
  c.hyperdiffusion_coeff = 0.0;
  return c;
}

// A fixed seed makes each vector repeat from run to run, and different seeds give unrelated
// vectors; real and imaginary parts are independent normal draws times scale.
CVec random_vec(std::size_t n, unsigned seed, double scale = 1.0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> d;
  CVec v(n);
  for (auto& x : v) x = Complex(d(gen) * scale, d(gen) * scale);
  return v;
}

double max_abs(const CVec& v) {
  double m = 0.0;
  // fmax drops NaN, and an empty vector gives 0.
  for (const auto& x : v) m = std::fmax(m, std::abs(x));
  return m;
}

// Index into one species (k_x, k_y, theta, v, mu).
std::size_t at(const GkConfig& c, std::size_t i, std::size_t j, std::size_t t, std::size_t v, std::size_t m) {
  // mu varies fastest, then v_par, theta, k_y and k_x; on the small grid at(c, 0, 0, 1, 0, 0) = 6
  // * 3 = 18.
  return (((i * c.n_ky + j) * c.n_theta + t) * c.n_vpar + v) * c.n_mu + m;
}

// Naive DFT along k_x of one (j, v, m) column: inverse / N, phase, forward.
std::vector<Complex> connect_column(const NonlinearGKSolver& s, const CVec& f_s, std::size_t t, std::size_t j,
                                    std::size_t v, std::size_t m, bool plus) {
  const GkConfig& c = s.config;
  const std::size_t n = c.n_kx;
  std::vector<Complex> x(n), out(n);
  for (std::size_t p = 0; p < n; ++p) {
    Complex acc(0, 0);
    // Inverse sum with e^(+2 pi i k p / n), divided by n next so that inverse then forward is the
    // identity.
    for (std::size_t k = 0; k < n; ++k) acc += f_s[at(c, k, j, t, v, m)] * std::polar(1.0, 2 * kPi * k * p / n);
    // The phase table is indexed by real-space point p and k_y index j.
    const Complex ph = plus ? s.shear_phase_plus[p * c.n_ky + j] : s.shear_phase_minus[p * c.n_ky + j];
    x[p] = acc / double(n) * ph;
  }
  for (std::size_t k = 0; k < n; ++k) {
    Complex acc(0, 0);
    // Forward sum with e^(-2 pi i k p / n) and no scaling.
    for (std::size_t p = 0; p < n; ++p) acc += x[p] * std::polar(1.0, -2 * kPi * k * p / n);
    out[k] = acc;
  }
  return out;
}

}  // namespace

// ---- field solve -------------------------------------------------------------------

TEST(GkFieldSolve, ZeroAndZeroModeAndConcentratedPoint) {
  // Zero f must give zero phi, the (0, 0) mode must stay zero, and one (v, mu) point filled
  // everywhere must give phi = g n / d on every other mode.
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const GkConfig& c = s.config;
  const std::size_t sz = gk_species_size(c);
  EXPECT_EQ(max_abs(gk_field_solve(s, CVec(2 * sz))), 0.0);

  // One (v, mu) point of value c0 everywhere: n_i = c0 dvpar dmu.
  CVec f(2 * sz);
  const Complex c0(0.75, -1.5);
  for (std::size_t i = 0; i < c.n_kx; ++i)
    for (std::size_t j = 0; j < c.n_ky; ++j)
      for (std::size_t t = 0; t < c.n_theta; ++t) f[at(c, i, j, t, 2, 1)] = c0;
  const CVec phi = gk_field_solve(s, f);
  // The density quadrature is a sum times dvpar * dmu, so one nonzero point contributes c0 dvpar
  // dmu.
  const Complex n = c0 * s.dvpar * s.dmu;
  for (std::size_t i = 0; i < c.n_kx; ++i)
    for (std::size_t j = 0; j < c.n_ky; ++j) {
      // 1.0000000000000002 is 0.5 * 2.0000000000000004, the 0.5 rho_i^2 factor that the kinetic
      // test below writes out.
      const double g = 1.0 / (s.k_perp2[i * c.n_ky + j] * 1.0000000000000002 + 1.0);
      const double d = j == 0 ? 1.0 - g : 2.0 - g;  // no adiabatic response on zonal modes
      for (std::size_t t = 0; t < c.n_theta; ++t) {
        const Complex p = phi[(i * c.n_ky + j) * c.n_theta + t];
        if (i == 0 && j == 0) {
          EXPECT_EQ(p, Complex(0.0, 0.0));
        } else {
          EXPECT_NEAR(std::abs(p - g * n / d), 0.0, 1e-13 * std::abs(g * n / d));
        }
      }
    }
  // Adiabatic electrons: species 1 is not read.
  CVec other = f;
  // Filling the electron half with 3 + 4i must leave phi bit-identical.
  for (std::size_t k = sz; k < 2 * sz; ++k) other[k] = Complex(3.0, 4.0);
  EXPECT_EQ(gk_field_solve(s, other), phi);
}

TEST(GkFieldSolve, KineticElectronsWithEqualDistributions) {
  GkConfig c = small_config();
  c.kinetic_electrons = true;
  const NonlinearGKSolver s = gk_make_solver(c);
  const std::size_t sz = gk_species_size(c);
  CVec f = random_vec(sz, 1);
  f.insert(f.end(), f.begin(), f.end());
  // Both species carry the same f, so their densities match and phi comes only from the difference
  // of the factors gi and ge.
  const CVec phi = gk_field_solve(s, f);
  const double rho_e2 = s.norm.rho_e_norm * s.norm.rho_e_norm;
  // ij starts at 1 to skip the (0, 0) mode.
  for (std::size_t ij = 1; ij < c.n_kx * c.n_ky; ++ij) {
    const double kp2 = s.k_perp2[ij];
    const double gi = 1.0 / (kp2 * 0.5 * 2.0000000000000004 + 1.0), ge = 1.0 / (kp2 * 0.5 * rho_e2 + 1.0);
    for (std::size_t t = 0; t < c.n_theta; ++t) {
      Complex n(0, 0);
      // For one (ij, t) the n_vpar * n_mu values are contiguous, so one flat loop sums the
      // density.
      for (std::size_t q = 0; q < c.n_vpar * c.n_mu; ++q) n += f[(ij * c.n_theta + t) * c.n_vpar * c.n_mu + q];
      n *= s.dvpar * s.dmu;
      // With kinetic electrons both 1 - g terms form the denominator and no adiabatic 1 appears.
      const Complex expect = (gi - ge) * n / ((1 - ge) + (1 - gi));
      EXPECT_NEAR(std::abs(phi[ij * c.n_theta + t] - expect), 0.0, 1e-12 * (1 + std::abs(expect)));
    }
  }
}

// ---- Ampere solve ---------------------------------------------------------------------

TEST(GkAmpere, OffEvenInVparAndElectronCurrent) {
  GkConfig c = small_config();
  const std::size_t sz = gk_species_size(c);
  const CVec f = random_vec(2 * sz, 2);
  // With electromagnetic off the solve returns all zeros whatever f holds.
  EXPECT_EQ(max_abs(gk_ampere_solve(gk_make_solver(c), f)), 0.0);

  c.electromagnetic = true;
  const NonlinearGKSolver s = gk_make_solver(c);
  // Even in v_par on the symmetric grid: no current.
  CVec even = f;
  // Index v in the lower half copies itself and v in the upper half copies n_vpar - 1 - v, so f is
  // even on the symmetric v_par grid and the current sum of v_par f vanishes up to rounding.
  for (std::size_t e = 0; e < gk_field_size(c); ++e)
    for (std::size_t v = 0; v < c.n_vpar; ++v)
      for (std::size_t m = 0; m < c.n_mu; ++m)
        even[(e * c.n_vpar + v) * c.n_mu + m] = f[(e * c.n_vpar + (v < c.n_vpar / 2 ? v : c.n_vpar - 1 - v)) * c.n_mu + m];
  EXPECT_LT(max_abs(gk_ampere_solve(s, even)), 1e-5);  // 1e10 / ... : only rounding survives the (0,0) division

  const CVec ions = gk_ampere_solve(s, f);
  // The zero mode is divided by the 1e-10 floor.
  Complex j00(0, 0);
  // The zero-mode current at theta index 0 is the sum of v_par f dvpar dmu; with k_perp^2 = 0 it
  // is divided by the 1e-10 floor, i.e. multiplied by 1e10 and beta.
  for (std::size_t v = 0; v < c.n_vpar; ++v)
    for (std::size_t m = 0; m < c.n_mu; ++m) j00 += f[at(c, 0, 0, 0, v, m)] * s.vpar[v] * s.dvpar * s.dmu;
  EXPECT_NEAR(std::abs(ions[0] - j00 * c.beta * 1e10), 0.0, 1e-4 * std::abs(j00 * c.beta * 1e10));

  c.kinetic_electrons = true;
  const NonlinearGKSolver se = gk_make_solver(c);
  CVec same(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(sz));
  same.insert(same.end(), same.begin(), same.end());
  // The same f in both species scales every value by 1 - 20 = -19, consistent with the electron
  // current entering with opposite sign and weight vte_over_vti = 20.
  const CVec ion_only = gk_ampere_solve(s, same), both = gk_ampere_solve(se, same);
  for (std::size_t e = 0; e < ion_only.size(); ++e)
    EXPECT_NEAR(std::abs(both[e] - (1.0 - 20.0) * ion_only[e]), 0.0, 1e-12 * (1 + 19 * std::abs(ion_only[e])));
}

TEST(GkAmpere, ModesWithTinyPerpendicularWavenumberUseTheFloor) {
  // A wide box makes k_perp^2 of the first k_x mode 3.9e-11, below the 1e-10
  // floor: it is divided by 1e-10 like the zero mode; k_y index 1 is not.
  GkConfig c = small_config();
  c.electromagnetic = true;
  c.lx = 1.0e6;
  const NonlinearGKSolver s = gk_make_solver(c);
  // k_perp^2 at k_x index 1, k_y index 0 must be positive yet below the floor for the test to mean
  // anything.
  ASSERT_GT(s.k_perp2[1 * c.n_ky], 0.0);
  ASSERT_LT(s.k_perp2[1 * c.n_ky], 1e-10);
  const CVec f = random_vec(gk_species_size(c), 34);
  const CVec a = gk_ampere_solve(s, f);
  // Modes (0, 0) and (1, 0) are divided by the floor, mode (0, 1) by its own k_perp^2.
  for (std::size_t ij : {std::size_t{0}, std::size_t{1} * c.n_ky, std::size_t{1}})
    for (std::size_t t = 0; t < c.n_theta; ++t) {
      double re = 0.0, im = 0.0;
      for (std::size_t v = 0; v < c.n_vpar; ++v)
        for (std::size_t m = 0; m < c.n_mu; ++m) {
          const Complex x = f[at(c, ij / c.n_ky, ij % c.n_ky, t, v, m)];
          // The sums use the grouping ((x v_par) dvpar) dmu per part; the exact comparison below
          // requires the solver to round the same way.
          re = re + ((x.real() * s.vpar[v]) * s.dvpar) * s.dmu;
          im = im + ((x.imag() * s.vpar[v]) * s.dvpar) * s.dmu;
        }
      const double d = s.k_perp2[ij] > 1e-10 ? s.k_perp2[ij] : 1e-10;
      EXPECT_EQ(a[ij * c.n_theta + t], Complex((re * c.beta) / d, (im * c.beta) / d)) << ij << " " << t;
    }
}

// ---- theta shift ---------------------------------------------------------------------

TEST(GkShift, InteriorCopiesAndShearConnectionAtTheEnds) {
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const GkConfig& c = s.config;
  const std::size_t nt = c.n_theta;
  const CVec f = random_vec(gk_species_size(c), 3);
  // A zero shift returns f unchanged.
  EXPECT_EQ(gk_shift_theta(s, f, 0), f);

  const CVec up = gk_shift_theta(s, f, -1);   // f(theta_{t+1})
  const CVec dn2 = gk_shift_theta(s, f, 2);   // f(theta_{t-2})
  for (std::size_t i = 0; i < c.n_kx; ++i)
    for (std::size_t j = 0; j < c.n_ky; ++j)
      for (std::size_t v = 0; v < c.n_vpar; ++v)
        for (std::size_t m = 0; m < c.n_mu; ++m) {
          // Planes whose source lies inside the grid are copied, not transformed, so these
          // comparisons are exact.
          for (std::size_t t = 0; t + 1 < nt; ++t) EXPECT_EQ(up[at(c, i, j, t, v, m)], f[at(c, i, j, t + 1, v, m)]);
          for (std::size_t t = 2; t < nt; ++t) EXPECT_EQ(dn2[at(c, i, j, t, v, m)], f[at(c, i, j, t - 2, v, m)]);
        }
  // Crossing planes against a naive DFT evaluation of the connection.
  for (std::size_t j = 0; j < c.n_ky; ++j)
    for (std::size_t v = 0; v < c.n_vpar; v += 2) {
      // Shift -1 fills the last plane from plane 0 through the plus table; shift 2 fills plane 0
      // from plane nt - 2 through the minus table. Every second v_par at mu index 1 keeps the
      // naive DFT cheap.
      const auto last = connect_column(s, f, 0, j, v, 1, true);
      const auto first = connect_column(s, f, nt - 2, j, v, 1, false);
      for (std::size_t i = 0; i < c.n_kx; ++i) {
        EXPECT_NEAR(std::abs(up[at(c, i, j, nt - 1, v, 1)] - last[i]), 0.0, 1e-12);
        EXPECT_NEAR(std::abs(dn2[at(c, i, j, 0, v, 1)] - first[i]), 0.0, 1e-12);
      }
    }
  // k_y = 0 has no shear phase: the crossing planes equal their sources.
  for (std::size_t i = 0; i < c.n_kx; ++i)
    EXPECT_NEAR(std::abs(up[at(c, i, 0, nt - 1, 3, 2)] - f[at(c, i, 0, 0, 3, 2)]), 0.0, 1e-14);

  // The two tables are conjugate: -1 then +1 restores f.
  const CVec back = gk_shift_theta(s, up, 1);
  for (std::size_t k = 0; k < f.size(); ++k) EXPECT_NEAR(std::abs(back[k] - f[k]), 0.0, 1e-13);
}

// With s_hat = 0 every shear phase is 1, so shifts up to a full turn of 8 planes are undone by the
// opposite shift; shifts past one turn (9, -17) and the int64 extremes, where t - shift would
// overflow, throw.
TEST(GkShift, ZeroShearFullTurnAndZeroPlanes) {
  GkConfig c = small_config();
  c.s_hat = 0.0;
  const NonlinearGKSolver s = gk_make_solver(c);
  const CVec f = random_vec(gk_species_size(c), 4);
  for (std::int64_t shift : {-8, -2, 2, 8}) {
    const CVec g = gk_shift_theta(s, f, shift);
    const CVec h = gk_shift_theta(s, g, -shift);
    for (std::size_t k = 0; k < f.size(); ++k) ASSERT_NEAR(std::abs(h[k] - f[k]), 0.0, 1e-13) << shift;
  }
  const CVec zero(gk_species_size(c));
  // Zero stays exactly zero through the crossing transforms with shear on.
  EXPECT_EQ(gk_shift_theta(gk_make_solver(small_config()), zero, 1), zero);
  // Beyond one wrap, including shifts whose t - shift overflows.
  for (std::int64_t shift : {std::int64_t{9}, std::int64_t{-17}, INT64_MIN, INT64_MAX})
    EXPECT_THROW(gk_shift_theta(s, f, shift), dd::InternalError) << shift;
}

TEST(GkShift, EveryCrossingPlaneCarriesTheTableOfItsEnd) {
  // Planes from the bottom of the grid (the move passes the upper end) take
  // e^(+i a), planes from the top e^(-i a); a full turn transforms every plane.
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const GkConfig& c = s.config;
  const std::size_t nt = c.n_theta;
  const CVec f = random_vec(gk_species_size(c), 30);
  struct Crossing {
    std::int64_t shift;
    std::size_t out, src;
    bool plus;
  };
  // Each entry gives shift, output plane, source plane and table; a shift of 2 carries planes nt -
  // 2 and nt - 1 into planes 0 and 1.
  std::vector<Crossing> cases = {{1, 0, nt - 1, false},     {2, 0, nt - 2, false}, {2, 1, nt - 1, false},
                                 {-2, nt - 2, 0, true},     {-2, nt - 1, 1, true}, {-1, nt - 1, 0, true}};
  for (std::size_t t = 0; t < nt; ++t) {
    // A full turn of plus or minus nt maps each plane onto itself, and every plane crosses an end,
    // so each one is transformed.
    cases.push_back({static_cast<std::int64_t>(nt), t, t, false});
    cases.push_back({-static_cast<std::int64_t>(nt), t, t, true});
  }
  for (const Crossing& k : cases) {
    const CVec g = gk_shift_theta(s, f, k.shift);
    // k_y indices 1, 4, 7 and v_par indices 0 and 5 at mu index 2 sample the grid; k_y = 0 would
    // only test a trivial phase.
    for (std::size_t j = 1; j < c.n_ky; j += 3)
      for (std::size_t v = 0; v < c.n_vpar; v += 5) {
        const auto want = connect_column(s, f, k.src, j, v, 2, k.plus);
        for (std::size_t i = 0; i < c.n_kx; ++i)
          ASSERT_NEAR(std::abs(g[at(c, i, j, k.out, v, 2)] - want[i]), 0.0, 1e-12)
              << k.shift << " plane " << k.out << " j " << j;
      }
  }
}

// ---- E x B bracket ----------------------------------------------------------------------

TEST(GkExb, SingleModeProductAndDealiasing) {
  // phi has one mode at (k_x 0, k_y 2) and f one at (k_x 1, k_y 0), both at the same (theta, v,
  // mu) point.
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta;
  CVec phi(gk_field_size(c)), f(gk_species_size(c));
  const Complex ph(0.3, -0.7), fh(1.1, 0.4);
  const std::size_t jp = 2, i_f = 1, t = 3, v = 4, m = 2;
  phi[(0 * ny + jp) * nt + t] = ph;
  f[at(c, i_f, 0, t, v, m)] = fh;
  const CVec n = gk_exb_nonlinearity(s, phi, f);
  // With phi's k_x and f's k_y both zero only the kx_f * ky_phi term of the bracket survives, on
  // mode (1, 2); the 1 / (nx ny) = 1/64 comes from the transform normalisation.
  const Complex expect = s.kx[i_f] * s.ky[jp] * ph * fh / double(nx * ny);
  for (std::size_t k = 0; k < n.size(); ++k) {
    if (k == at(c, i_f, jp, t, v, m)) {
      EXPECT_NEAR(std::abs(n[k] - expect), 0.0, 1e-15);
    } else {
      // Every other entry, other theta, v and mu points included, must stay zero.
      EXPECT_NEAR(std::abs(n[k]), 0.0, 1e-15);
    }
  }
  // The same product beyond the 2/3 cut (|k_y index| = 3 of 8) is removed exactly.
  CVec phi3(gk_field_size(c));
  phi3[(0 * ny + 3) * nt + t] = ph;
  const CVec n3 = gk_exb_nonlinearity(s, phi3, f);
  // The mask clears the result exactly, not to a small value.
  EXPECT_EQ(n3[at(c, i_f, 3, t, v, m)], Complex(0.0, 0.0));
}

TEST(GkExb, AntisymmetryZeroAndSpatiallyConstantPotential) {
  GkConfig c = small_config();
  // With 2 theta planes and one v and mu point, species and field arrays both hold 8 * 8 * 2
  // values, so either random vector can act as phi or f.
  c.n_theta = 2;
  c.n_vpar = 1;
  c.n_mu = 1;
  const NonlinearGKSolver s = gk_make_solver(c);
  const CVec a = random_vec(gk_field_size(c), 5), b = random_vec(gk_field_size(c), 6);
  const CVec ab = gk_exb_nonlinearity(s, a, b), ba = gk_exb_nonlinearity(s, b, a);
  for (std::size_t k = 0; k < ab.size(); ++k) EXPECT_NEAR(std::abs(ab[k] + ba[k]), 0.0, 1e-14);
  // A nonzero bracket keeps the antisymmetry check from passing trivially.
  EXPECT_GT(max_abs(ab), 1e-3);
  EXPECT_EQ(max_abs(gk_exb_nonlinearity(s, CVec(a.size()), b)), 0.0);
  CVec flat(a.size());
  // Entries 0 and 1 are the (0, 0) mode at both theta planes; a potential with zero wavenumber has
  // zero derivatives, so the bracket is exactly zero.
  flat[0] = Complex(5.0, 1.0);
  flat[1] = Complex(-2.0, 3.0);
  EXPECT_EQ(max_abs(gk_exb_nonlinearity(s, flat, b)), 0.0);
}

// ---- collisions ----------------------------------------------------------------------------

TEST(GkCollisions, ConservingOperatorKeepsDensityMomentumEnergy) {
  GkConfig c = small_config();
  c.collision_model = "sugama";
  // A 12 x 5 velocity grid gives the conservation sums enough points to be nontrivial.
  c.n_vpar = 12;
  c.n_mu = 5;
  const NonlinearGKSolver s = gk_make_solver(c);
  const CVec f = random_vec(gk_species_size(c), 7);
  const CVec col = gk_collision_operator(s, f);
  EXPECT_GT(max_abs(col), 1e-4);
  const std::size_t vm = c.n_vpar * c.n_mu;
  // For each spatial point the density, momentum and energy moments of the output must vanish; the
  // uniform weight dvpar dmu is a common factor and is left out.
  for (std::size_t e = 0; e < gk_field_size(c); ++e) {
    Complex n(0, 0), p(0, 0), w(0, 0);
    for (std::size_t v = 0; v < c.n_vpar; ++v)
      for (std::size_t m = 0; m < c.n_mu; ++m) {
        const Complex x = col[e * vm + v * c.n_mu + m];
        const double energy = s.mu[m] + 0.5 * s.vpar[v] * s.vpar[v];
        n += x;
        p += s.vpar[v] * x;
        w += energy * x;
      }
    ASSERT_LT(std::abs(n) + std::abs(p) + std::abs(w), 1e-14) << e;
  }
  // Constant and linear in v_par: no diffusion, hence no restoring term either
  // (the linear one up to the rounding of the grid values).
  EXPECT_EQ(max_abs(gk_collision_operator(s, CVec(f.size(), Complex(1.5, -0.5)))), 0.0);
  CVec lin(f.size());
  // (k / n_mu) % n_vpar recovers the v_par index of flat index k.
  for (std::size_t k = 0; k < lin.size(); ++k) lin[k] = Complex(1.5 + s.vpar[(k / c.n_mu) % c.n_vpar], -0.5);
  EXPECT_LT(max_abs(gk_collision_operator(s, lin)), 1e-15);

  c.n_vpar = 2;
  // Two v_par points leave no interior point for the second difference, so the diffusion, and with
  // it the whole operator, is zero.
  const NonlinearGKSolver two = gk_make_solver(c);
  EXPECT_EQ(max_abs(gk_collision_operator(two, random_vec(gk_species_size(c), 8))), 0.0);
}

// The conserving operator from its definition: speed-dependent diffusion in
// v_par, plus a Maxwellian times (a + b v + c E) with (a, b, c) solving the 3 x 3
// moment system by Gaussian elimination.
CVec reference_conserving(const NonlinearGKSolver& s, const CVec& f) {
  const GkConfig& c = s.config;
  const std::size_t nv = c.n_vpar, nm = c.n_mu, vm = nv * nm;
  // w is the uniform quadrature weight of one (v, mu) cell.
  const double w = s.dmu * s.dvpar, nu = c.collision_frequency;
  auto energy = [&](std::size_t v, std::size_t m) { return s.mu[m] + 0.5 * s.vpar[v] * s.vpar[v]; };
  auto maxwellian = [&](std::size_t v, std::size_t m) { return std::exp(-energy(v, m)) / std::pow(kPi, 1.5); };
  // The Gram matrix of the basis {1, v_par, E} weighted by the Maxwellian is the same for every
  // mode, so it is built once.
  double g[3][3] = {};
  for (std::size_t v = 0; v < nv; ++v)
    for (std::size_t m = 0; m < nm; ++m) {
      const double basis[3] = {1.0, s.vpar[v], energy(v, m)};
      for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q) g[r][q] += basis[r] * basis[q] * maxwellian(v, m) * w;
    }
  CVec out(f.size());
  for (std::size_t e = 0; e < gk_field_size(c); ++e) {
    std::vector<Complex> c1(vm);
    // Only interior v_par rows get the second difference; the two edge rows of c1 stay zero.
    for (std::size_t v = 1; v + 1 < nv; ++v)
      for (std::size_t m = 0; m < nm; ++m) {
        const double x = s.vpar[v] * s.vpar[v] + 2.0 * s.mu[m];
        // x is floored at 0.1 before x^(-3/2) and the result capped at 10: x = 0.008 becomes 0.1,
        // 0.1^(-1.5) = 31.6, capped to 10, then times nu.
        const double freq = std::min(std::pow(std::max(x, 0.1), -1.5), 10.0) * nu;
        const Complex* col = f.data() + e * vm + m;
        const Complex d2 = (col[(v + 1) * nm] - 2.0 * col[v * nm] + col[(v - 1) * nm]) / (s.dvpar * s.dvpar);
        // 2 mu / x uses x floored at 0.01: mu = 0.004 at v_par = 0 gives x = 0.008 and 2 * 0.004 /
        // 0.01 = 0.8 instead of 1.
        c1[v * nm + m] = 2.0 * s.mu[m] / std::max(x, 0.01) * freq * d2;
      }
    Complex rhs[3] = {};
    for (std::size_t v = 0; v < nv; ++v)
      for (std::size_t m = 0; m < nm; ++m) {
        const double basis[3] = {1.0, s.vpar[v], energy(v, m)};
        // rhs holds the three moments of the diffusion term that the restoring term must cancel.
        for (int r = 0; r < 3; ++r) rhs[r] += basis[r] * c1[v * nm + m] * w;
      }
    double a[3][3];
    // The elimination overwrites its matrix, so g is copied for each mode.
    std::memcpy(a, g, sizeof a);
    // Forward elimination without pivoting, then back substitution, solves g coef = rhs.
    for (int p = 0; p < 3; ++p)
      for (int r = p + 1; r < 3; ++r) {
        const double l = a[r][p] / a[p][p];
        for (int q = p; q < 3; ++q) a[r][q] -= l * a[p][q];
        rhs[r] -= l * rhs[p];
      }
    Complex coef[3];
    for (int r = 2; r >= 0; --r) {
      Complex acc = rhs[r];
      for (int q = r + 1; q < 3; ++q) acc -= a[r][q] * coef[q];
      coef[r] = acc / a[r][r];
    }
    for (std::size_t v = 0; v < nv; ++v)
      for (std::size_t m = 0; m < nm; ++m)
        out[e * vm + v * nm + m] = c1[v * nm + m] - maxwellian(v, m) * (coef[0] + s.vpar[v] * coef[1] + energy(v, m) * coef[2]);
  }
  return out;
}

TEST(GkCollisions, ConservingOperatorFollowsItsDefinitionAtSlowSpeeds) {
  // v_par = -3 .. 3 in unit steps and mu = 0, 0.004, 0.008: at v_par = 0 the
  // squared speed is 0.008 and 0.016, so 2 mu / x meets its 0.01 floor and the
  // frequency x^(-3/2) its cap of 10 (x <= 0.1).
  GkConfig c = small_config();
  c.collision_model = "sugama";
  c.n_kx = 4;
  c.n_ky = 4;
  c.n_theta = 2;
  c.n_vpar = 7;
  // mu_max 0.008 with three mu points gives 0, 0.004 and 0.008; seven v_par points give -3 to 3 in
  // unit steps.
  c.mu_max = 0.008;
  const NonlinearGKSolver s = gk_make_solver(c);
  ASSERT_EQ(s.vpar[3], 0.0);
  const CVec f = random_vec(gk_species_size(c), 33);
  const CVec got = gk_collision_operator(s, f), want = reference_conserving(s, f);
  const double scale = max_abs(want);
  ASSERT_GT(scale, 1e-3);
  for (std::size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(std::abs(got[k] - want[k]), 0.0, 1e-12 * scale) << k;
}

TEST(GkCollisions, KrookDampingIsKperpWeighted) {
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const CVec f = random_vec(gk_species_size(s.config), 9);
  const CVec col = gk_collision_operator(s, f);
  // One (k_x, k_y) mode covers n_theta * n_vpar * n_mu consecutive values, so k / line is its mode
  // index.
  const std::size_t line = s.config.n_theta * s.config.n_vpar * s.config.n_mu;
  for (std::size_t k = 0; k < f.size(); ++k) {
    const double kp2 = s.k_perp2[k / line];
    // The default model damps each part by -0.01 k_perp^2 f, compared bit for bit.
    EXPECT_EQ(col[k], Complex(f[k].real() * (kp2 * -0.01), f[k].imag() * (kp2 * -0.01)));
  }
}

// ---- right-hand side -----------------------------------------------------------------------

TEST(GkRhs, ZeroStateAndElectronZonalDamping) {
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const GkConfig& c = s.config;
  const std::size_t sz = gk_species_size(c);
  // GkState takes f for both species, phi, the time and an optional a_par.
  GkState zero{CVec(2 * sz), CVec(gk_field_size(c)), 0.0, std::nullopt};
  EXPECT_EQ(max_abs(gk_rhs(s, zero)), 0.0);

  GkState st{random_vec(2 * sz, 10), random_vec(gk_field_size(c), 11), 0.0, std::nullopt};
  const CVec d = gk_rhs(s, st);
  const double rh = s.norm.rh_zonal_coeff;
  for (std::size_t i = 0; i < c.n_kx; ++i)
    for (std::size_t j = 0; j < c.n_ky; ++j)
      for (std::size_t t = 0; t < c.n_theta; ++t)
        for (std::size_t q = 0; q < c.n_vpar * c.n_mu; ++q) {
          // Offset sz addresses the electron half; with adiabatic electrons only the zonal damping
          // -rh f acts there, on k_y = 0, and every other entry is exactly zero.
          const std::size_t k = sz + at(c, i, j, t, 0, 0) + q;
          const Complex expect = j == 0 ? Complex(-(st.f[k].real() * rh), -(st.f[k].imag() * rh)) : Complex(0, 0);
          ASSERT_EQ(d[k], expect);
        }
}

TEST(GkRhs, SingleTermsAgainstTheirFormulas) {
  // Everything off except one term at a time, on a distribution constant in theta.
  GkConfig c = linear_config();
  c.r_over_ln = 0.0;
  c.s_hat = 0.0;
  const std::size_t sz = gk_species_size(c);
  CVec f(2 * sz);
  // base has no theta index, so f is the same on every theta plane.
  const CVec base = random_vec(c.n_kx * c.n_ky * c.n_vpar * c.n_mu, 12);
  for (std::size_t i = 0; i < c.n_kx; ++i)
    for (std::size_t j = 0; j < c.n_ky; ++j)
      for (std::size_t t = 0; t < c.n_theta; ++t)
        for (std::size_t v = 0; v < c.n_vpar; ++v)
          for (std::size_t m = 0; m < c.n_mu; ++m)
            f[at(c, i, j, t, v, m)] = base[((i * c.n_ky + j) * c.n_vpar + v) * c.n_mu + m];
  const CVec phi(gk_field_size(c));

  // Streaming and drift only: constant in theta and no shear, so streaming is
  // zero up to the connection's rounding; what is left is -i coef ky f.
  const NonlinearGKSolver s = gk_make_solver(c);
  const CVec d = gk_rhs(s, {f, phi, 0.0, std::nullopt});
  // k_y = 0 is skipped because the zonal damping also acts there.
  for (std::size_t i = 0; i < c.n_kx; ++i)
    for (std::size_t j = 1; j < c.n_ky; ++j)
      for (std::size_t t = 0; t < c.n_theta; ++t)
        for (std::size_t v = 0; v < c.n_vpar; ++v)
          for (std::size_t m = 0; m < c.n_mu; ++m) {
            const double vp = s.vpar[v], mub = s.mu[m] * s.b_norm[t];
            const double vsq = vp * vp, energy = 0.5 * vsq + mub, den = 2 * mub + vsq;
            // At v_par = 0 with mu = 0 the denominator is 0 and xi^2 is taken as 0.
            const double xi2 = den > 1e-30 ? vsq / den : 0.0;
            const double coef = (std::sqrt(xi2) * s.drift_sin[t] + s.drift_cos[t] * xi2) * 2 * energy;
            const std::size_t k = at(c, i, j, t, v, m);
            const Complex expect = -Complex(0.0, coef * s.ky[j]) * f[k];
            ASSERT_NEAR(std::abs(d[k] - expect), 0.0, 1e-12 * (1 + std::abs(expect)));
          }

  // Hyperdiffusion of order 4: -coeff (k_perp^2)^2 f; order 1: -coeff f.
  for (std::uint64_t order : {4u, 1u}) {
    GkConfig h = c;
    h.hyperdiffusion_coeff = 0.1;
    h.hyperdiffusion_order = order;
    // Differencing against the same config with coefficient 0 isolates the hyperdiffusion term.
    GkConfig h0 = h;
    h0.hyperdiffusion_coeff = 0.0;
    const CVec with = gk_rhs(gk_make_solver(h), {f, phi, 0.0, std::nullopt});
    const CVec without = gk_rhs(gk_make_solver(h0), {f, phi, 0.0, std::nullopt});
    for (std::size_t k = 0; k < sz; ++k) {
      const double kp2 = s.k_perp2[k / (c.n_theta * c.n_vpar * c.n_mu)];
      const double factor = order == 4 ? -0.1 * kp2 * kp2 : -0.1;
      ASSERT_NEAR(std::abs((with[k] - without[k]) - factor * f[k]), 0.0, 1e-13);
    }
  }
}

TEST(GkRhs, StreamingIsTheFourthOrderCentredDifference) {
  // On the zonal column k_y = 0 only streaming and the zonal damping act.
  GkConfig c = linear_config();
  // 12 planes leave interior planes 2 to 9, where the five-point stencil reads only copied
  // neighbours, none through the shear connection.
  c.n_theta = 12;
  const NonlinearGKSolver s = gk_make_solver(c);
  const std::size_t sz = gk_species_size(c);
  const CVec f = random_vec(2 * sz, 18);
  const CVec d = gk_rhs(s, {f, CVec(gk_field_size(c)), 0.0, std::nullopt});
  const double rh = s.norm.rh_zonal_coeff;
  for (std::size_t i = 0; i < c.n_kx; ++i)
    for (std::size_t t = 2; t + 2 < c.n_theta; ++t)
      for (std::size_t v = 0; v < c.n_vpar; ++v)
        for (std::size_t m = 0; m < c.n_mu; ++m) {
          auto g = [&](std::size_t tt) { return f[at(c, i, 0, tt, v, m)]; };
          // Fourth-order centred weights -1, 8, -8, 1 over 12 dtheta.
          const Complex deriv = (-g(t + 2) + 8.0 * g(t + 1) - 8.0 * g(t - 1) + g(t - 2)) / (12.0 * s.dtheta);
          const Complex expect = -(s.vpar[v] * s.parallel_gradient[t]) * deriv - rh * g(t);
          ASSERT_NEAR(std::abs(d[at(c, i, 0, t, v, m)] - expect), 0.0, 1e-12 * (1 + std::abs(expect)));
        }
}

TEST(GkRhs, GradientDriveOnNonZonalModes) {
  // The raw R/L_n multiplies omega; the 0.1 floor acts only inside eta, and a
  // non-positive R/L_n leaves eta = 0.
  struct Drive {
    double r_over_ln, eta;
  };
  // The expected eta uses 6.9 as the ion gradient: 6.9 / 2.2 for R/L_n = 2.2, 6.9 / 0.1 = 69 once
  // 0.05 hits the floor, and 0 for R/L_n = -1, whose raw value still multiplies omega.
  for (const Drive k : {Drive{2.2, 6.9 / 2.2}, Drive{0.05, 6.9 / 0.1}, Drive{-1.0, 0.0}}) {
    GkConfig c = linear_config();
    c.r_over_ln = k.r_over_ln;
    const NonlinearGKSolver s = gk_make_solver(c);
    GkConfig c0 = c;
    c0.r_over_ln = 0.0;
    // With R/L_n = 0 omega vanishes, so d - d0 is the drive alone.
    const NonlinearGKSolver s0 = gk_make_solver(c0);
    const std::size_t sz = gk_species_size(c);
    const CVec f = random_vec(2 * sz, 13);
    const CVec phi = random_vec(gk_field_size(c), 14);
    const CVec d = gk_rhs(s, {f, phi, 0.0, std::nullopt}), d0 = gk_rhs(s0, {f, phi, 0.0, std::nullopt});
    for (std::size_t i = 0; i < c.n_kx; ++i)
      for (std::size_t j = 0; j < c.n_ky; ++j)
        for (std::size_t t = 0; t < c.n_theta; ++t)
          for (std::size_t v = 0; v < c.n_vpar; ++v)
            for (std::size_t m = 0; m < c.n_mu; ++m) {
              const double energy = s.mu[m] + 0.5 * s.vpar[v] * s.vpar[v];
              const double fm = std::exp(-energy) / std::pow(kPi, 1.5);
              const double omega = s.ky[j] * k.r_over_ln * ((energy - 1.5) * k.eta + 1.0);
              // The drive is -i omega phi F_M, with phi taken at the mode and theta plane of the
              // point.
              const Complex expect = -Complex(0.0, omega) * phi[(i * c.n_ky + j) * c.n_theta + t] * fm;
              const std::size_t e = at(c, i, j, t, v, m);
              ASSERT_NEAR(std::abs((d[e] - d0[e]) - expect), 0.0, 1e-13 * (1 + std::abs(expect))) << k.r_over_ln;
            }
  }
}

TEST(GkRhs, CollisionsOffMeansNoCollisionTermWhateverTheModel) {
  GkConfig c = small_config();
  c.collisions = false;
  const std::size_t sz = gk_species_size(c);
  const GkState st{random_vec(2 * sz, 31), random_vec(gk_field_size(c), 32), 0.0, std::nullopt};
  const CVec krook = gk_rhs(gk_make_solver(c), st);
  // Neither "sugama" nor an empty model name changes the result while collisions are off.
  for (const char* model : {"sugama", ""}) {
    GkConfig other = c;
    other.collision_model = model;
    EXPECT_EQ(gk_rhs(gk_make_solver(other), st), krook) << model;
  }
  // With collisions on, the conserving operator does change the result.
  c.collisions = true;
  c.collision_model = "sugama";
  // A difference here shows the equality above is not vacuous for this state.
  EXPECT_NE(gk_rhs(gk_make_solver(c), st), krook);
}

// The right-hand side written term by term with whole arrays, each term in its
// own array and combined in the stated order; the solver fuses all of it into
// one pass, which must not change a bit.
CVec plain_rhs(const NonlinearGKSolver& s, const GkState& st) {
  const GkConfig& c = s.config;
  const std::size_t sz = gk_species_size(c);
  // Each step is spelled out on real and imaginary parts so that a bitwise comparison pins every
  // rounding.
  auto scale = [](const Complex& z, double a) { return Complex(z.real() * a, z.imag() * a); };
  auto sub = [](const Complex& a, const Complex& b) { return Complex(a.real() - b.real(), a.imag() - b.imag()); };
  auto add = [](const Complex& a, const Complex& b) { return Complex(a.real() + b.real(), a.imag() + b.imag()); };
  CVec out(c.n_species * sz);
  for (std::size_t sp = 0; sp < c.n_species; ++sp) {
    // Without kinetic electrons the electron half stays zero apart from the zonal damping added at
    // the end.
    if (sp == 1 && !c.kinetic_electrons) continue;
    const CVec fs(st.f.begin() + sp * sz, st.f.begin() + (sp + 1) * sz);
    CVec rhs(sz);
    if (c.nonlinear) {
      const CVec n = gk_exb_nonlinearity(s, st.phi, fs);
      for (std::size_t e = 0; e < sz; ++e) rhs[e] = sub(rhs[e], n[e]);
    }
    // a, b, cc and d hold f at theta t+1, t+2, t-1 and t-2, so diff = 8 f(t+1) - f(t+2) - 8 f(t-1)
    // + f(t-2).
    const CVec a = gk_shift_theta(s, fs, -1), b = gk_shift_theta(s, fs, -2), cc = gk_shift_theta(s, fs, 1),
               d = gk_shift_theta(s, fs, 2);
    // Electron streaming is scaled by vte_over_vti unless unit_electron_streaming is set, and the
    // electron drift enters with sign -1.
    const double factor = sp == 1 ? (c.unit_electron_streaming ? 1.0 : s.norm.vte_over_vti) : 1.0;
    const double sigma = sp == 1 ? -1.0 : 1.0;
    const double twelve = 12.0 * s.dtheta;
    CVec stream(sz), drift(sz), hyper(sz);
    for (std::size_t i = 0; i < c.n_kx; ++i)
      for (std::size_t j = 0; j < c.n_ky; ++j)
        for (std::size_t t = 0; t < c.n_theta; ++t)
          for (std::size_t v = 0; v < c.n_vpar; ++v)
            for (std::size_t m = 0; m < c.n_mu; ++m) {
              const std::size_t e = at(c, i, j, t, v, m);
              const Complex diff = add(sub(sub(scale(a[e], 8.0), b[e]), scale(cc[e], 8.0)), d[e]);
              const Complex sv = scale(diff, s.vpar[v] * s.parallel_gradient[t]);
              stream[e] = Complex(sv.real() / twelve, sv.imag() / twelve);
              const double vsq = s.vpar[v] * s.vpar[v], mub = s.mu[m] * s.b_norm[t];
              const double en = 0.5 * vsq + mub, den = (mub + mub) + vsq;
              double xi2 = 0.0;
              // xi^2 is 0 unless den exceeds 1e-30, and is clamped at 0 otherwise.
              if (den > 1e-30) xi2 = vsq / den > 0.0 ? vsq / den : 0.0;
              const double coef = (std::sqrt(xi2) * s.drift_sin[t] + s.drift_cos[t] * xi2) * (en + en);
              const double w = coef * s.ky[j];
              const Complex g = fs[e];
              // i w g is written as a full complex product whose real factor is w * 0.0, so its
              // roundings and signed zeros follow a general complex multiply.
              drift[e] = Complex(g.real() * (w * 0.0) - g.imag() * w, g.real() * w + g.imag() * (w * 0.0));
              const double kp2 = s.k_perp2[i * c.n_ky + j];
              hyper[e] = scale(g, (1.0 * (kp2 * kp2)) * (-c.hyperdiffusion_coeff));
            }
    // Terms combine in a fixed order: minus nonlinearity, minus factor times streaming, minus
    // sigma times drift, plus collisions, plus hyperdiffusion; the drive and the zonal damping
    // follow for all species.
    for (std::size_t e = 0; e < sz; ++e) rhs[e] = sub(rhs[e], scale(stream[e], factor));
    for (std::size_t e = 0; e < sz; ++e) rhs[e] = sub(rhs[e], scale(drift[e], sigma));
    if (c.collisions) {
      const CVec coll = gk_collision_operator(s, fs);
      for (std::size_t e = 0; e < sz; ++e) rhs[e] = add(rhs[e], coll[e]);
    }
    for (std::size_t e = 0; e < sz; ++e) rhs[e] = add(rhs[e], hyper[e]);
    std::copy(rhs.begin(), rhs.end(), out.begin() + sp * sz);
  }
  CVec drive(out.size());
  // eta is 0 for non-positive R/L_n; otherwise R/L_n is floored at 0.1 only in the divisor.
  const double eta_i = c.r_over_ln > 0.0 ? c.r_over_lti / std::fmax(c.r_over_ln, 0.1) : 0.0;
  const double eta_e = c.r_over_ln > 0.0 ? c.r_over_lte / std::fmax(c.r_over_ln, 0.1) : 0.0;
  for (std::size_t i = 0; i < c.n_kx; ++i)
    for (std::size_t j = 0; j < c.n_ky; ++j)
      for (std::size_t t = 0; t < c.n_theta; ++t)
        for (std::size_t v = 0; v < c.n_vpar; ++v)
          for (std::size_t m = 0; m < c.n_mu; ++m) {
            const double en = s.mu[m] + (s.vpar[v] * s.vpar[v] * 0.5);
            const double fm = std::exp(-en) / 5.568327996831708;
            Complex chi = st.phi[(i * c.n_ky + j) * c.n_theta + t];
            // Electromagnetically the drive acts on phi - v_par A_par, with A_par taken as zero
            // when the state has none.
            if (c.electromagnetic) {
              const Complex ap = st.a_par ? (*st.a_par)[(i * c.n_ky + j) * c.n_theta + t] : Complex(0, 0);
              chi = sub(chi, scale(ap, s.vpar[v]));
            }
            const double w0 = (s.ky[j] * c.r_over_ln) * ((en - 1.5) * eta_i + 1.0);
            const std::size_t e = at(c, i, j, t, v, m);
            drive[e] = Complex((w0 * chi.imag()) * fm, (-w0 * chi.real()) * fm);
            if (c.kinetic_electrons) {
              // Kinetic electrons get the drive with -k_y and their own eta_e.
              const double w1 = ((-s.ky[j]) * c.r_over_ln) * ((en - 1.5) * eta_e + 1.0);
              drive[sz + e] = Complex((w1 * chi.imag()) * fm, (-w1 * chi.real()) * fm);
            }
          }
  for (std::size_t e = 0; e < out.size(); ++e) out[e] = add(out[e], drive[e]);
  for (std::size_t e = 0; e < out.size(); ++e)
    if (s.zonal_mask[e % sz]) out[e] = sub(out[e], scale(st.f[e], s.norm.rh_zonal_coeff));
  return out;
}

// Bitwise equality that also tells -0.0 from +0.0.
bool same_bits(const CVec& x, const CVec& y) {
  // memcmp compares stored bytes, so NaN payloads and zero signs must match too.
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(Complex)) == 0;
}

TEST(GkRhs, FusedPassEqualsTheTermByTermSumBitForBit) {
  struct Case {
    bool kinetic, em, sugama, unit, nonlinear;
  };
  for (const Case k : {Case{false, false, false, false, true}, Case{true, true, true, false, true},
                       Case{true, false, false, true, false}, Case{true, true, false, false, true}}) {
    GkConfig c = small_config();
    c.kinetic_electrons = k.kinetic;
    c.electromagnetic = k.em;
    c.collision_model = k.sugama ? "sugama" : "krook";
    c.unit_electron_streaming = k.unit;
    c.nonlinear = k.nonlinear;
    ASSERT_EQ(c.hyperdiffusion_order, 4u);  // the reference squares k_perp^2
    const NonlinearGKSolver s = gk_make_solver(c);
    GkState st{random_vec(gk_distribution_size(c), 21), random_vec(gk_field_size(c), 22), 0.0, std::nullopt};
    // Only the electromagnetic conserving case carries an A_par; the other electromagnetic case
    // runs without one.
    if (k.em && k.sugama) st.a_par = random_vec(gk_field_size(c), 23);
    EXPECT_TRUE(same_bits(gk_rhs(s, st), plain_rhs(s, st)))
        << k.kinetic << k.em << k.sugama << k.unit << k.nonlinear;
  }
}

// ---- RK4 step ----------------------------------------------------------------------------------

TEST(GkRk4, ZeroStepAndFifthOrderLocalError) {
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const GkConfig& c = s.config;
  const CVec f = random_vec(gk_distribution_size(c), 15, 0.1);
  const CVec phi = gk_field_solve(s, f);
  const GkState st{f, phi, 1.0, std::nullopt};
  // A zero step returns f, phi and time unchanged and adds no A_par while electromagnetic is off.
  const GkState same = gk_rk4_step(s, st, 0.0);
  EXPECT_EQ(same.f, f);
  EXPECT_EQ(same.phi, phi);
  EXPECT_EQ(same.time, 1.0);
  EXPECT_FALSE(same.a_par.has_value());

  // The gap between one step of dt and two of dt/2 estimates the local error.
  auto split_error = [&](double dt) {
    const GkState one = gk_rk4_step(s, st, dt);
    const GkState two = gk_rk4_step(s, gk_rk4_step(s, st, dt / 2), dt / 2);
    double e = 0.0;
    for (std::size_t k = 0; k < f.size(); ++k) e = std::fmax(e, std::abs(one.f[k] - two.f[k]));
    return e;
  };
  // A fifth-order local error shrinks by 2^5 = 32 when dt halves; 28 to 36 leaves room for
  // higher-order terms.
  const double ratio = split_error(0.04) / split_error(0.02);
  EXPECT_GT(ratio, 28.0);
  EXPECT_LT(ratio, 36.0);
}

// The classic scheme written out with whole arrays, one per stage.
GkState plain_rk4(const NonlinearGKSolver& s, const GkState& st, double dt) {
  auto axpy = [](const CVec& f, const CVec& k, double a, double dt_) {
    CVec out(f.size());
    for (std::size_t e = 0; e < f.size(); ++e)
      out[e] = Complex(f[e].real() + ((k[e].real() * a) * dt_), f[e].imag() + ((k[e].imag() * a) * dt_));
    return out;
  };
  // Each stage state gets phi, and A_par when electromagnetic, solved from its own f; its time
  // stays 0.
  auto state_of = [&](CVec g) {
    GkState x{std::move(g), {}, 0.0, std::nullopt};
    x.phi = gk_field_solve(s, x.f);
    if (s.config.electromagnetic) x.a_par = gk_ampere_solve(s, x.f);
    return x;
  };
  const CVec k1 = gk_rhs(s, st);
  const CVec k2 = gk_rhs(s, state_of(axpy(st.f, k1, 0.5, dt)));
  const CVec k3 = gk_rhs(s, state_of(axpy(st.f, k2, 0.5, dt)));
  CVec f4(st.f.size());
  for (std::size_t e = 0; e < f4.size(); ++e)
    f4[e] = Complex(st.f[e].real() + k3[e].real() * dt, st.f[e].imag() + k3[e].imag() * dt);
  const CVec k4 = gk_rhs(s, state_of(f4));
  CVec sum(k1.size());
  for (std::size_t e = 0; e < sum.size(); ++e) {
    // k1 + 2 k2 + 2 k3 + k4, with the doubling written as additions and in this grouping.
    const double re = ((k1[e].real() + (k2[e].real() + k2[e].real())) + (k3[e].real() + k3[e].real())) + k4[e].real();
    const double im = ((k1[e].imag() + (k2[e].imag() + k2[e].imag())) + (k3[e].imag() + k3[e].imag())) + k4[e].imag();
    sum[e] = Complex(re, im);
  }
  // f + (sum * dt/6) * 1.0: the coefficient dt/6 and a unit step fix the order of the two
  // products.
  return state_of(axpy(st.f, sum, dt / 6.0, 1.0));
}

TEST(GkRk4, FusedStagesEqualTheWrittenSchemeBitForBit) {
  for (bool em : {false, true}) {
    GkConfig c = small_config();
    c.electromagnetic = em;
    // The electromagnetic pass also turns on kinetic electrons, so the A_par path and the electron
    // half are both covered.
    c.kinetic_electrons = em;
    const NonlinearGKSolver s = gk_make_solver(c);
    const CVec f = random_vec(gk_distribution_size(c), 19, 0.1);
    // k1 uses this random phi as given; the later stages solve phi from their own f.
    const GkState st{f, random_vec(gk_field_size(c), 20), 0.0, std::nullopt};
    const GkState fused = gk_rk4_step(s, st, 0.03);
    const GkState plain = plain_rk4(s, st, 0.03);
    EXPECT_EQ(fused.f, plain.f) << em;
    EXPECT_EQ(fused.phi, plain.phi) << em;
    EXPECT_EQ(fused.a_par.has_value(), em);
    if (em) {
      EXPECT_EQ(*fused.a_par, *plain.a_par);
    }
  }
}

TEST(GkRk4, ElectromagneticStepCarriesVectorPotential) {
  GkConfig c = small_config();
  c.electromagnetic = true;
  c.kinetic_electrons = true;
  c.collision_model = "sugama";
  const NonlinearGKSolver s = gk_make_solver(c);
  const CVec f = random_vec(gk_distribution_size(c), 16, 1e-3);
  const GkState next = gk_rk4_step(s, {f, gk_field_solve(s, f), 0.0, std::nullopt}, 1e-3);
  ASSERT_TRUE(next.a_par.has_value());
  // The returned A_par and phi are those solved from the new f, and the time has advanced by dt
  // from 0.
  EXPECT_EQ(*next.a_par, gk_ampere_solve(s, next.f));
  EXPECT_EQ(next.phi, gk_field_solve(s, next.f));
  EXPECT_EQ(next.time, 1e-3);
  for (const auto& x : next.f) ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()));
}

TEST(GkStep, ExtentsOtherThanTheGridFail) {
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const GkConfig& c = s.config;
  // gk_step takes the flat distribution with extents (species, k_x, k_y, theta, v_par, mu) and phi
  // with extents (k_x, k_y, theta).
  const std::vector<std::size_t> fs{2, c.n_kx, c.n_ky, c.n_theta, c.n_vpar, c.n_mu};
  const CVec f = random_vec(gk_distribution_size(c), 17, 1e-2);
  const CVec phi = gk_field_solve(s, f);
  std::vector<std::size_t> bad = fs;
  bad[5] = c.n_mu - 1;
  // Dropping 2 * 8 * 8 * 8 * 6 values makes f agree with the given extents, so the refusal comes
  // from the extents not matching the grid.
  EXPECT_THROW(gk_step(s, CVec(f.begin(), f.end() - 2 * 8 * 8 * 8 * 6), bad, phi, {8, 8, 8}, 0, 0.1),
               dd::InternalError);
  EXPECT_THROW(gk_step(s, f, fs, CVec(8 * 8 * 7), {8, 8, 7}, 0, 0.1), dd::InternalError);
  // A potential larger than the grid cannot be broadcast onto it either.
  EXPECT_THROW(gk_step(s, f, fs, CVec(9 * 8 * 8), {9, 8, 8}, 0, 0.1), dd::InternalError);
  // Ten theta planes against eight are refused as well.
  EXPECT_THROW(gk_step(s, f, fs, CVec(8 * 8 * 10), {8, 8, 10}, 0, 0.1), dd::InternalError);
  const GkStepResult ok = gk_step(s, f, fs, phi, {8, 8, 8}, 0, 0.1);
  // A valid call returns a phi equal to the field solve of the new f.
  EXPECT_EQ(ok.phi, gk_field_solve(s, ok.f));
}

// ---- restructured passes against the routines they replace ----------------------------------

// The E x B bracket written point by point with the 2-D transforms of the math
// library, each slice copied out, transformed and multiplied as its own array.
CVec bracket_with_fft2(const NonlinearGKSolver& s, const CVec& phi, const CVec& f) {
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta;
  auto imag = [](double k, const Complex& z) {
    // k0 = k * 0.0 keeps the zero signs and NaN or infinity behaviour of a full complex product i
    // k z.
    const double k0 = k * 0.0;
    return Complex(k0 * z.real() - k * z.imag(), k * z.real() + k0 * z.imag());
  };
  auto mul = [](const Complex& a, const Complex& b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
  };
  CVec out(gk_species_size(c));
  for (std::size_t t = 0; t < nt; ++t) {
    dd::ComplexArray2 px(nx, ny), py(nx, ny);
    for (std::size_t i = 0; i < nx; ++i)
      for (std::size_t j = 0; j < ny; ++j) {
        px(i, j) = imag(s.kx[i], phi[(i * ny + j) * nt + t]);
        py(i, j) = imag(s.ky[j], phi[(i * ny + j) * nt + t]);
      }
    // The two derivatives of phi are transformed once per theta plane and reused for every (v,
    // mu).
    const dd::ComplexArray2 ax = dd::fft2_inverse_complex(px), ay = dd::fft2_inverse_complex(py);
    for (std::size_t v = 0; v < c.n_vpar; ++v)
      for (std::size_t m = 0; m < c.n_mu; ++m) {
        dd::ComplexArray2 gx(nx, ny), gy(nx, ny);
        for (std::size_t i = 0; i < nx; ++i)
          for (std::size_t j = 0; j < ny; ++j) {
            gx(i, j) = imag(s.kx[i], f[at(c, i, j, t, v, m)]);
            gy(i, j) = imag(s.ky[j], f[at(c, i, j, t, v, m)]);
          }
        const dd::ComplexArray2 gxr = dd::fft2_inverse_complex(gx), gyr = dd::fft2_inverse_complex(gy);
        dd::ComplexArray2 p(nx, ny);
        for (std::size_t k = 0; k < p.size(); ++k) {
          // The real-space bracket is dphi/dx dg/dy - dphi/dy dg/dx at each point.
          const Complex u = mul(ax.data[k], gyr.data[k]), w = mul(ay.data[k], gxr.data[k]);
          p.data[k] = Complex(u.real() - w.real(), u.imag() - w.imag());
        }
        const dd::ComplexArray2 pk = dd::fft2_forward_complex(p);
        for (std::size_t i = 0; i < nx; ++i)
          for (std::size_t j = 0; j < ny; ++j)
            out[at(c, i, j, t, v, m)] = s.dealias_mask[i * ny + j] ? pk(i, j) : Complex(0.0, 0.0);
      }
  }
  return out;
}

TEST(GkExb, SameBitsAsTheBracketWrittenWithTheTwoDimensionalTransforms) {
  GkConfig wide = small_config();
  wide.n_kx = 6;
  wide.n_ky = 10;
  GkConfig odd = small_config();  // slices of 35 values, not whole cache lines
  odd.n_kx = 5;
  odd.n_ky = 7;
  for (const GkConfig& c : {small_config(), wide, odd}) {
    const NonlinearGKSolver s = gk_make_solver(c);
    const CVec phi = random_vec(gk_field_size(c), 40), f = random_vec(gk_species_size(c), 41);
    EXPECT_TRUE(same_bits(gk_exb_nonlinearity(s, phi, f), bracket_with_fft2(s, phi, f))) << c.n_kx << " x " << c.n_ky;
  }
}

TEST(GkExb, ElementLoopsSameBitsAsTheScalarProductsOnEveryPath) {
  // Lengths around every lane width (remainders of 1 to 7 values), with the
  // special values that show an operand order or a fused product changed:
  // infinities, signed zeros, the smallest subnormal, NaN. Where two NaNs meet
  // in a sum the compiler may take either, so a NaN part matches any NaN.
  using dd::gk::detail::cmul;
  using dd::gk::detail::imag_mul;
  const double specials[] = {NAN, -INFINITY, INFINITY, -0.0, 0.0, 5e-324, -1e308};
  // Two doubles match when their bytes agree or both are NaN, so -0.0 and +0.0 count as different.
  const auto part = [](double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
  };
  const auto same = [&part](const Complex& a, const Complex& b) {
    return part(a.real(), b.real()) && part(a.imag(), b.imag());
  };
  // Lengths include 0, values just around 8, 16 and 32, an odd 35 and 256.
  for (std::size_t n : {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 35, 256}) {
    CVec g = random_vec(n, 50), ax = random_vec(n, 51), ay = random_vec(n, 52), gx0 = random_vec(n, 53),
         gy0 = random_vec(n, 54);
    std::vector<double> kx(n), ky(n);
    std::mt19937_64 gen(55);
    std::normal_distribution<double> d;
    for (std::size_t k = 0; k < n; ++k) {
      kx[k] = d(gen);
      ky[k] = d(gen);
    }
    // Different residues place specials in g's real part, kx, ax's imaginary part and both parts
    // of gy0, each at its own positions; k % 7 cycles through all seven.
    for (std::size_t k = 0; k < n; ++k) {
      const double v = specials[k % std::size(specials)];
      if (k % 3 == 0) g[k] = Complex(v, g[k].imag());
      if (k % 4 == 1) kx[k] = v;
      if (k % 5 == 2) ax[k] = Complex(ax[k].real(), v);
      if (k % 6 == 3) gy0[k] = Complex(v, -v);
    }
    for (const LanePath& path : lane_paths()) {
      // Each path from lane_paths runs in turn, with a UseLanePath object in scope during its
      // calls.
      const UseLanePath use(path);
      CVec gx(n), gy(n), prod(n);
      dd::gk::detail::exb_derivatives(g.data(), kx.data(), ky.data(), gx.data(), gy.data(), n);
      dd::gk::detail::exb_bracket(ax.data(), ay.data(), gx0.data(), gy0.data(), prod.data(), n);
      for (std::size_t k = 0; k < n; ++k) {
        // cmul and imag_mul give the scalar results that every element must match.
        const Complex u = cmul(ax[k], gy0[k]), w = cmul(ay[k], gx0[k]);
        ASSERT_TRUE(same(gx[k], imag_mul(kx[k], g[k]))) << path.name() << ", n " << n << ", " << k;
        ASSERT_TRUE(same(gy[k], imag_mul(ky[k], g[k]))) << path.name() << ", n " << n << ", " << k;
        ASSERT_TRUE(same(prod[k], Complex(u.real() - w.real(), u.imag() - w.imag())))
            << path.name() << ", n " << n << ", " << k;
      }
    }
  }
}

TEST(GkShift, CrossingPlanesSameBitsAsOneRowTransforms) {
  // Each column of a crossing plane as a 1 x n_kx array through the 2-D routines.
  const NonlinearGKSolver s = gk_make_solver(small_config());
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, nt = c.n_theta;
  const CVec f = random_vec(gk_species_size(c), 42);
  auto mul = [](const Complex& a, const Complex& b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
  };
  struct Crossing {
    std::int64_t shift;
    std::size_t out, src;
    bool plus;
  };
  for (const Crossing k : {Crossing{-1, nt - 1, 0, true}, Crossing{2, 0, nt - 2, false}}) {
    const CVec g = gk_shift_theta(s, f, k.shift);
    const CVec& table = k.plus ? s.shear_phase_plus : s.shear_phase_minus;
    for (std::size_t j = 0; j < c.n_ky; ++j)
      for (std::size_t v = 0; v < c.n_vpar; ++v)
        for (std::size_t m = 0; m < c.n_mu; ++m) {
          // A 1 x n_kx array makes the 2-D routines act as one transform along k_x.
          dd::ComplexArray2 col(1, nx);
          for (std::size_t i = 0; i < nx; ++i) col(0, i) = f[at(c, i, j, k.src, v, m)];
          dd::ComplexArray2 x = dd::fft2_inverse_complex(col);
          // The table is indexed by real-space point i and k_y index j, as in connect_column.
          for (std::size_t i = 0; i < nx; ++i) x(0, i) = mul(x(0, i), table[i * c.n_ky + j]);
          const dd::ComplexArray2 back = dd::fft2_forward_complex(x);
          for (std::size_t i = 0; i < nx; ++i) {
            const Complex got = g[at(c, i, j, k.out, v, m)];
            // memcmp requires the shift's result to match the library transform byte for byte.
            ASSERT_EQ(std::memcmp(&got, &back(0, i), sizeof(Complex)), 0) << k.shift << " " << i << " " << j;
          }
        }
  }
}

TEST(GkRk4, StagesAcrossSeveralThetaBlocksEqualTheWrittenScheme) {
  // The stages run over blocks of theta planes and update the result in place;
  // these grids end on a one-plane and a four-plane block.
  GkConfig plain = small_config();
  plain.n_theta = 17;
  GkConfig full = small_config();
  full.n_theta = 20;
  // The second grid turns on kinetic electrons, A_par and the conserving operator, so every stage
  // term runs across the blocks.
  full.kinetic_electrons = true;
  full.electromagnetic = true;
  full.collision_model = "sugama";
  for (const GkConfig& c : {plain, full}) {
    const NonlinearGKSolver s = gk_make_solver(c);
    const CVec f = random_vec(gk_distribution_size(c), 43, 0.1);
    const GkState st{f, random_vec(gk_field_size(c), 44), 0.0, std::nullopt};
    const GkState fused = gk_rk4_step(s, st, 0.03);
    const GkState written = plain_rk4(s, st, 0.03);
    EXPECT_TRUE(same_bits(fused.f, written.f)) << c.n_theta;
    EXPECT_TRUE(same_bits(fused.phi, written.phi)) << c.n_theta;
    ASSERT_EQ(fused.a_par.has_value(), c.electromagnetic);
    if (c.electromagnetic) {
      EXPECT_TRUE(same_bits(*fused.a_par, *written.a_par));
    }
  }
}
