// Spectral grids, the two-thirds mask and the Poisson bracket. References:
// the folding rules and mode counts worked out by hand, and the analytic
// bracket of trigonometric fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "math/fft.hpp"
#include "physics/sawtooth.hpp"
#include "physics/turbulence.hpp"
#include "lane_paths.hpp"

namespace {

constexpr double kPi = 3.141592653589793;

// Mask entries are 0 or 1, so the sum is the number of kept modes.
double count(const dd::Array2& mask) {
  double s = 0;
  for (double v : mask.data) s += v;
  return s;
}

// Hall wavenumbers are plain integers and drift-wave ones carry the factor dk. The two fold
// differently at the top index. For n = 4, index 2 stays +2 for Hall but becomes -2 for drift. For
// n = 5, index 2 stays +2 for Hall, while drift already folds it to -3.
TEST(SpectralGrid, FoldingRulesDifferAtTheTop) {
  const auto h4 = dd::hall_mhd_grid(4), d4 = dd::drift_wave_grid(4);
  const auto h5 = dd::hall_mhd_grid(5), d5 = dd::drift_wave_grid(5);
  const double dk = 0.6283185307179586;
  const std::vector<double> hall4{0, 1, 2, -1}, drift4{0, 1, -2, -1}, hall5{0, 1, 2, -2, -1}, drift5{0, 1, -3, -2, -1};
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(h4.kx(1, j), hall4[j]);
    // kx varies with the column index and ky with the row index, so the same sequence is read
    // along a row for kx and down a column for ky.
    EXPECT_EQ(h4.ky(j, 3), hall4[j]);
    EXPECT_EQ(d4.kx(2, j), drift4[j] * dk);
  }
  for (std::size_t j = 0; j < 5; ++j) {
    EXPECT_EQ(h5.kx(0, j), hall5[j]);
    EXPECT_EQ(d5.ky(j, 0), drift5[j] * dk);
  }
  // With n = 1 the drift rule folds the only index 0 down to 0 - 1, giving -dk.
  EXPECT_EQ(dd::drift_wave_grid(1).kx(0, 0), -dk);
  // Exact equality pins the order of the sum: ky squared first, then kx squared.
  EXPECT_EQ(d4.k2(1, 2), d4.ky(1, 2) * d4.ky(1, 2) + d4.kx(1, 2) * d4.kx(1, 2));
}

TEST(SpectralGrid, TwoThirdsMaskCounts) {
  EXPECT_EQ(count(dd::hall_mhd_grid(64).dealias_mask), 1433);
  EXPECT_EQ(count(dd::drift_wave_grid(64).dealias_mask), 1433);
  EXPECT_EQ(count(dd::hall_mhd_grid(4).dealias_mask), 5);
  EXPECT_EQ(count(dd::drift_wave_grid(4).dealias_mask), 5);
  // For n = 6 the integer wavenumbers are 0, 1, 2, 3, -2, -1. The modes with k^2 below 4 are
  // (0,0), the four (±1,0) and (0,±1), and the four (±1,±1): nine in all.
  const auto h6 = dd::hall_mhd_grid(6);
  EXPECT_EQ(count(h6.dealias_mask), 9);
  EXPECT_EQ(h6.dealias_mask(0, 2), 0.0);  // k^2 = 4 = c^2 is removed
  EXPECT_EQ(h6.dealias_mask(1, 1), 1.0);
  for (std::size_t n : {2u, 3u}) {
    EXPECT_EQ(count(dd::hall_mhd_grid(n).dealias_mask), 1);
    EXPECT_EQ(count(dd::drift_wave_grid(n).dealias_mask), 1);
  }
  // A one-point grid keeps nothing, not even the mean mode.
  EXPECT_EQ(count(dd::hall_mhd_grid(1).dealias_mask), 0);
  EXPECT_EQ(count(dd::drift_wave_grid(1).dealias_mask), 0);
  // An empty grid gives empty wavenumber, k^2 and mask arrays rather than failing.
  const auto empty = dd::hall_mhd_grid(0);
  EXPECT_EQ(empty.kx.size() + empty.k2.size() + empty.dealias_mask.size(), 0u);
}

// Spectral form of a real field given point by point.
template <class F>
dd::ComplexArray2 spectrum(std::size_t n, F f) {
  dd::Array2 a(n, n);
  // x comes from the column index and y from the row index, matching kx along columns and ky along
  // rows.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a(i, j) = f(2 * kPi * j / n, 2 * kPi * i / n);
  return dd::fft2_forward(a);
}

TEST(PoissonBracket, MatchesAnalyticBracketOfTrigFields) {
  // A = sin(x) cos(2y), B = cos(3x) + sin(y) on [0, 2 pi)^2, unit wavenumbers:
  // {A, B} = A_x B_y - A_y B_x
  //        = cos x cos 2y cos y - (-2 sin x sin 2y)(-3 sin 3x).
  // Every product mode has |k|^2 <= 41 < (32 * 2/3)^2, so the mask keeps it.
  const std::size_t n = 64;
  const auto grid = dd::hall_mhd_grid(n);
  const auto a = spectrum(n, [](double x, double y) { return std::sin(x) * std::cos(2 * y); });
  const auto b = spectrum(n, [](double x, double y) { return std::cos(3 * x) + std::sin(y); });
  // The bracket comes back as a spectrum, so it is brought back to real space and compared point
  // by point with the analytic formula.
  const dd::Array2 got = dd::fft2_inverse_real(dd::poisson_bracket(grid, a, b));
  double worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double x = 2 * kPi * j / n, y = 2 * kPi * i / n;
      const double want = std::cos(x) * std::cos(2 * y) * std::cos(y) - 6 * std::sin(x) * std::sin(2 * y) * std::sin(3 * x);
      worst = std::fmax(worst, std::fabs(got(i, j) - want));
    }
  }
  EXPECT_LT(worst, 1e-12);
}

// Both properties must hold exactly, not to a tolerance. A self-bracket must cancel to zero in
// every bit, and swapping the arguments must flip every sign with no rounding difference.
TEST(PoissonBracket, SelfBracketIsZeroAndSwapNegatesExactly) {
  const std::size_t n = 16;
  const auto grid = dd::drift_wave_grid(n);
  const auto a = spectrum(n, [](double x, double y) { return std::sin(x + 0.3) * std::exp(std::cos(y)); });
  // The x * 0.01 term is not periodic, so the spectrum has content at every mode; the exact
  // properties must hold anyway.
  const auto b = spectrum(n, [](double x, double y) { return std::cos(2 * x) * std::sin(3 * y) + x * 0.01; });
  const auto aa = dd::poisson_bracket(grid, a, a);
  for (const auto& z : aa.data) {
    EXPECT_EQ(z.real(), 0.0);
    EXPECT_EQ(z.imag(), 0.0);
  }
  const auto ab = dd::poisson_bracket(grid, a, b), ba = dd::poisson_bracket(grid, b, a);
  for (std::size_t p = 0; p < ab.size(); ++p) {
    EXPECT_EQ(ab.data[p].real(), -ba.data[p].real());
    EXPECT_EQ(ab.data[p].imag(), -ba.data[p].imag());
  }
}

TEST(PoissonBracket, DegenerateGridsAndNonFiniteInput) {
  const auto g0 = dd::hall_mhd_grid(0);
  // Zero-sized inputs on an empty grid give an empty result.
  EXPECT_EQ(dd::poisson_bracket(g0, dd::ComplexArray2(0, 0), dd::ComplexArray2(0, 0)).size(), 0u);
  const auto g1 = dd::hall_mhd_grid(1);
  const dd::ComplexArray2 one(1, 1, dd::Complex(2.0, -1.0));
  const auto r1 = dd::poisson_bracket(g1, one, one);
  EXPECT_EQ(r1.data[0].real(), 0.0);
  EXPECT_EQ(r1.data[0].imag(), 0.0);
  // n = 3: only (0,0) survives, and a masked field has no derivatives left.
  const auto g3 = dd::hall_mhd_grid(3);
  dd::ComplexArray2 c3(3, 3, dd::Complex(0.0, 0.0));
  c3(0, 0) = dd::Complex(5.0, 0.0);
  const auto r3 = dd::poisson_bracket(g3, c3, c3);
  for (const auto& z : r3.data) EXPECT_EQ(std::abs(z), 0.0);
  // A NaN component spreads into both parts of the result.
  dd::ComplexArray2 bad(4, 4, dd::Complex(0.0, 0.0));
  bad(0, 1) = dd::Complex(std::numeric_limits<double>::quiet_NaN(), 0.0);
  // B is the spectrum of sin(x), so its derivatives reach mode (0,0) of the product together with
  // the NaN.
  const auto rn = dd::poisson_bracket(dd::hall_mhd_grid(4), bad, spectrum(4, [](double x, double) {
                                        return std::sin(x);
                                      }));
  EXPECT_TRUE(std::isnan(rn(0, 0).real()));
  EXPECT_TRUE(std::isnan(rn(0, 0).imag()));
}

TEST(PoissonBracket, TwoAndThreePointGridsKeepOnlyTheMeanMode) {
  // Unmasked spectra of real fields: every coefficient but (0, 0) is masked to
  // zero, and (0, 0) is the sum of a product whose terms cancel up to rounding.
  for (std::size_t n : {2u, 3u}) {
    for (const auto& grid : {dd::hall_mhd_grid(n), dd::drift_wave_grid(n)}) {
      const auto a = spectrum(n, [](double x, double y) { return std::sin(x + 0.4) - 2.0 * std::cos(y) + x * y; });
      const auto b = spectrum(n, [](double x, double y) { return std::cos(2.0 * x - y) + 0.3 * y; });
      const auto out = dd::poisson_bracket(grid, a, b);
      // Every masked mode must be exactly zero. Only the mean mode, which sums products, is
      // allowed rounding residue.
      for (std::size_t p = 1; p < n * n; ++p) EXPECT_EQ(std::abs(out.data[p]), 0.0) << "n=" << n << " p=" << p;
      EXPECT_LT(std::abs(out.data[0]), 1e-13) << "n=" << n;
    }
  }
}

// Mismatched spectra throw InternalError instead of returning an error result: a caller bug, not
// bad data.
TEST(PoissonBracket, ShapeMismatchIsAnInternalFailure) {
  const auto grid = dd::hall_mhd_grid(4);
  EXPECT_THROW(dd::poisson_bracket(grid, dd::ComplexArray2(4, 4), dd::ComplexArray2(3, 4)), dd::InternalError);
}

// k^2 is 0 at the mean mode, and the phi tendency is zero wherever k^2 is not above 1e-10. So the
// value set here survives every step bit for bit.
TEST(HallMhd, MeanModeOfPhiNeverChanges) {
  auto m = dd::hall_mhd_new(8, 0.01, 0.01, 7, 1.5);
  m.phi_k(0, 0) = dd::Complex(0.25, -0.5);
  for (int k = 0; k < 3; ++k) dd::hall_mhd_step(m);
  EXPECT_EQ(m.phi_k(0, 0).real(), 0.25);
  EXPECT_EQ(m.phi_k(0, 0).imag(), -0.5);
}

TEST(HallMhd, BackgroundSitsInTheTwoUnitModes) {
  const auto m = dd::hall_mhd_new(8, 0.0, 0.0, 1, 2.0);
  // n^2 * amplitude / 2 = 64 at kx = +-1, ky = 0; residue elsewhere.
  EXPECT_NEAR(m.background_k(0, 1).real(), 64.0, 1e-12);
  // Column 7 holds kx = -1 on an eight-point grid, the mirror of column 1.
  EXPECT_NEAR(m.background_k(0, 7).real(), 64.0, 1e-12);
  double rest = 0;
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 8; ++j)
      if (!(i == 0 && (j == 1 || j == 7))) rest += std::abs(m.background_k(i, j));
  EXPECT_LT(rest, 1e-12);
}

TEST(HallMhd, ZeroBackgroundAmplitudeGivesZeroBackground) {
  const auto m = dd::hall_mhd_new(6, 0.0, 0.0, 2, 0.0);
  for (const auto& z : m.background_k.data) EXPECT_EQ(std::abs(z), 0.0);
}

TEST(DriftWave, MeanModesPhiStaysDensityRelaxesTowardIt) {
  // At (0, 0) dphi = 0 and dN = 0.1 (phi - N): one RK4 step of dt = 0.01
  // multiplies N - phi by 1 + h + h^2/2 + h^3/6 + h^4/24, h = -0.001.
  auto m = dd::drift_wave_new(8, 3);
  // Complex mean values test that real and imaginary parts relax independently toward phi.
  const dd::Complex phi0(3.0, 1.0), n0(-2.0, 5.0);
  m.phi_k(0, 0) = phi0;
  m.density_k(0, 0) = n0;
  dd::drift_wave_step(m);
  const double h = -0.001, g = 1 + h + h * h / 2 + h * h * h / 6 + h * h * h * h / 24;
  EXPECT_EQ(m.phi_k(0, 0).real(), phi0.real());
  EXPECT_EQ(m.phi_k(0, 0).imag(), phi0.imag());
  EXPECT_NEAR(m.density_k(0, 0).real(), phi0.real() + (n0.real() - phi0.real()) * g, 1e-13);
  EXPECT_NEAR(m.density_k(0, 0).imag(), phi0.imag() + (n0.imag() - phi0.imag()) * g, 1e-13);
}

TEST(DriftWave, ProbeIndices) {
  // On the 64-point grid the sixteen probes step through the flat array by 256. On a 3-point grid
  // every probe collapses onto element 0.
  const auto m = dd::drift_wave_new(64, 1);
  for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(m.probe_indices[k], k * 256);
  const auto s = dd::drift_wave_new(3, 1);
  for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(s.probe_indices[k], 0u);
}

// ---------------------------------------------------------------------------
// The steps against a plain transcription of the models: whole-array
// poisson_bracket calls and fresh arrays for every stage, as the formulas
// read. Every bit must agree, signed zeros and NaN included.

dd::Complex mul_real(const dd::Complex& z, double r) {
  // Multiplying by a real is written as a full complex product with (r, 0). The zero terms keep
  // the sign of zero and the NaN behaviour that the model's complex arithmetic gives; for example,
  // an infinite imaginary part times 0.0 yields NaN in the real part.
  return {z.real() * r - z.imag() * 0.0, z.real() * 0.0 + z.imag() * r};
}
dd::Complex plus(const dd::Complex& a, const dd::Complex& b) { return {a.real() + b.real(), a.imag() + b.imag()}; }
dd::Complex minus(const dd::Complex& a, const dd::Complex& b) { return {a.real() - b.real(), a.imag() - b.imag()}; }
dd::Complex phi_tendency(const dd::Complex& z, double k) {
  // The negated test also sends a NaN k to the zero branch, as well as the mean mode and any k of
  // 1e-10 or below.
  if (!(k > 1e-10)) return {0.0, 0.0};
  const double kk = k * k;
  // Called with k^2 as k, this returns -z / k^2, undoing the vorticity relation omega = -k^2 phi.
  // It is written term by term so each rounding matches the model's.
  return {(z.imag() * (-0.0) - k * z.real()) / kk, (z.real() * 0.0 - k * z.imag()) / kk};
}

using Pair = std::pair<dd::ComplexArray2, dd::ComplexArray2>;

// Hall tendency as the formulas read. The background is added to psi before both the current and
// the brackets. The phi tendency is the sum of the current bracket, minus advection of vorticity,
// minus viscous damping, mapped back through -1/k^2. The psi tendency combines the same current
// bracket, advection of total psi, and resistive damping of the perturbation alone.
Pair plain_hall_rhs(const dd::HallMhdModel& m, const dd::ComplexArray2& phi, const dd::ComplexArray2& psi) {
  const std::size_t n = m.grid.n;
  const auto& k2 = m.grid.k2.data;
  dd::ComplexArray2 psi_t(n, n), omega(n, n), current(n, n), dphi(n, n), dpsi(n, n);
  for (std::size_t p = 0; p < n * n; ++p) {
    psi_t.data[p] = plus(m.background_k.data[p], psi.data[p]);
    omega.data[p] = mul_real(phi.data[p], -k2[p]);
    current.data[p] = mul_real(psi_t.data[p], -k2[p]);
  }
  const auto b1 = dd::poisson_bracket(m.grid, phi, omega);
  const auto b2 = dd::poisson_bracket(m.grid, current, psi_t);
  const auto b3 = dd::poisson_bracket(m.grid, phi, psi_t);
  for (std::size_t p = 0; p < n * n; ++p) {
    // The multiplication order (k^2 times nu, then times k^2) is kept because a different order
    // can round differently.
    const double c_nu = (k2[p] * m.nu) * k2[p];
    dphi.data[p] = phi_tendency(
        minus(minus(mul_real(b2.data[p], 0.01), b1.data[p]), mul_real(omega.data[p], c_nu)), k2[p]);
    dpsi.data[p] = minus(minus(mul_real(b2.data[p], 0.010000000000000002), b3.data[p]),
                         mul_real(psi.data[p], k2[p] * m.eta));
  }
  return {dphi, dpsi};
}

// Two-stage midpoint scheme: a half step of 0.0025 from the start, then a full step of 0.005 from
// the start using the midpoint tendency.
void plain_hall_step(dd::HallMhdModel& m) {
  const std::size_t count = m.phi_k.size();
  const Pair r1 = plain_hall_rhs(m, m.phi_k, m.psi_k);
  dd::ComplexArray2 phi_m = m.phi_k, psi_m = m.psi_k;
  for (std::size_t p = 0; p < count; ++p) {
    // The stage value is written as tendency times step plus state, in the order the model adds
    // them.
    phi_m.data[p] = plus(mul_real(r1.first.data[p], 0.0025), m.phi_k.data[p]);
    psi_m.data[p] = plus(mul_real(r1.second.data[p], 0.0025), m.psi_k.data[p]);
  }
  const Pair r2 = plain_hall_rhs(m, phi_m, psi_m);
  for (std::size_t p = 0; p < count; ++p) {
    m.phi_k.data[p] = plus(m.phi_k.data[p], mul_real(r2.first.data[p], 0.005));
    m.psi_k.data[p] = plus(m.psi_k.data[p], mul_real(r2.second.data[p], 0.005));
  }
}

Pair plain_drift_rhs(const dd::DriftWaveModel& m, const dd::ComplexArray2& phi, const dd::ComplexArray2& den) {
  const std::size_t n = m.grid.n;
  const auto& k2 = m.grid.k2.data;
  const auto& ky = m.grid.ky.data;
  dd::ComplexArray2 omega(n, n), dphi(n, n), dn(n, n);
  for (std::size_t p = 0; p < n * n; ++p) omega.data[p] = mul_real(phi.data[p], -k2[p]);
  const auto b1 = dd::poisson_bracket(m.grid, phi, omega);
  const auto b2 = dd::poisson_bracket(m.grid, phi, den);
  for (std::size_t p = 0; p < n * n; ++p) {
    const double c = (k2[p] * k2[p]) * 0.01;
    const dd::Complex coupling = mul_real(minus(phi.data[p], den.data[p]), 0.1);
    dphi.data[p] = phi_tendency(minus(minus(coupling, b1.data[p]), mul_real(omega.data[p], c)), k2[p]);
    // The drive is i 0.5 ky phi spelt out as a complex product with (ky * 0.0, 0.5 ky + 0.0), so
    // zero signs and NaNs follow the model.
    const double a = ky[p] * 0.0, b = 0.5 * ky[p] + 0.0;
    const dd::Complex& z = phi.data[p];
    const dd::Complex drive(z.real() * a - z.imag() * b, z.real() * b + z.imag() * a);
    dn.data[p] = minus(minus(minus(coupling, b2.data[p]), drive), mul_real(den.data[p], c));
  }
  return {dphi, dn};
}

// Classical fourth-order Runge-Kutta with dt = 0.01. The stages sit at 0.005, 0.005 and 0.01, each
// built from the start state, and the update weights are 1, 2, 2, 1 times dt/6. It returns the
// real-space phi at the probe points.
std::vector<double> plain_drift_step(dd::DriftWaveModel& m) {
  const std::size_t count = m.phi_k.size();
  auto stage = [&](const Pair& r, double h) {
    dd::ComplexArray2 yp = m.phi_k, yn = m.density_k;
    for (std::size_t p = 0; p < count; ++p) {
      yp.data[p] = plus(mul_real(r.first.data[p], h), m.phi_k.data[p]);
      yn.data[p] = plus(mul_real(r.second.data[p], h), m.density_k.data[p]);
    }
    return plain_drift_rhs(m, yp, yn);
  };
  const Pair r1 = plain_drift_rhs(m, m.phi_k, m.density_k);
  const Pair r2 = stage(r1, 0.005), r3 = stage(r2, 0.005), r4 = stage(r3, 0.01);
  auto sum = [](const dd::Complex& a, const dd::Complex& b, const dd::Complex& c, const dd::Complex& d) {
    // The grouping of the weighted sum is fixed, because changing it changes the bits.
    return plus(plus(plus(a, plus(b, b)), plus(c, c)), d);
  };
  double peak = 0.0;
  for (std::size_t p = 0; p < count; ++p) {
    const dd::Complex sp = sum(r1.first.data[p], r2.first.data[p], r3.first.data[p], r4.first.data[p]);
    const dd::Complex sn = sum(r1.second.data[p], r2.second.data[p], r3.second.data[p], r4.second.data[p]);
    m.phi_k.data[p] = plus(m.phi_k.data[p], mul_real(sp, 0.0016666666666666668));
    m.density_k.data[p] = plus(m.density_k.data[p], mul_real(sn, 0.0016666666666666668));
    const double h = std::hypot(m.phi_k.data[p].real(), m.phi_k.data[p].imag());
    if (h > peak) peak = h;
  }
  // If any phi mode exceeds 100 in magnitude, both fields are scaled by the same factor. For
  // example, a peak of 250 gives f = 0.4, bringing that mode to exactly 100.
  if (peak > 100.0) {
    const double f = 100.0 / peak;
    for (auto& z : m.phi_k.data) z = dd::Complex(z.real() * f, z.imag() * f);
    for (auto& z : m.density_k.data) z = dd::Complex(z.real() * f, z.imag() * f);
  }
  // The probes are read after the cap, so they see the scaled field.
  const dd::Array2 real = dd::fft2_inverse_real(m.phi_k);
  std::vector<double> out;
  for (const auto idx : m.probe_indices) out.push_back(real.data[idx]);
  return out;
}

template <class Fields>
void expect_same_bits(const Fields& got, const Fields& want, const char* what, std::size_t n) {
  ASSERT_EQ(got.size(), want.size());
  // The raw bytes are compared, so 0.0 against -0.0, or two different NaN bit patterns, count as a
  // mismatch.
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(got[0])), 0) << what << ", n=" << n;
}

// Bit for bit, except that any NaN matches any NaN: which operand's NaN an
// instruction passes on (and so its sign) is the compiler's choice.
template <class Fields>
void expect_same_values(const Fields& got, const Fields& want, const char* what, std::size_t n) {
  ASSERT_EQ(got.size(), want.size());
  // Each complex value counts as two doubles here, so real and imaginary parts are checked
  // separately.
  const std::size_t count = got.size() * sizeof(got[0]) / sizeof(double);
  for (std::size_t i = 0; i < count; ++i) {
    double a, b;
    std::memcpy(&a, reinterpret_cast<const char*>(got.data()) + i * sizeof(double), sizeof a);
    std::memcpy(&b, reinterpret_cast<const char*>(want.data()) + i * sizeof(double), sizeof b);
    if (std::isnan(a) && std::isnan(b)) continue;
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what << ", n=" << n << ", double " << i << ": " << a << " vs " << b;
  }
}

TEST(TurbulenceSteps, HallMhdAgreesWithThePlainFormulationToTheBit) {
  // The sizes mix odd and even values, degenerate grids of 1 to 3 points, and widths on both sides
  // of powers of two.
  for (std::size_t n : {1u, 2u, 3u, 5u, 8u, 17u, 32u, 33u, 64u}) {
    auto fast = dd::hall_mhd_new(n, 0.003, 0.002, 40 + n, 1.5);
    auto plain = fast;
    for (int s = 0; s < 3; ++s) {
      dd::hall_mhd_step(fast);
      plain_hall_step(plain);
    }
    expect_same_bits(fast.phi_k.data, plain.phi_k.data, "phi", n);
    expect_same_bits(fast.psi_k.data, plain.psi_k.data, "psi", n);
    // A copy starts with an empty scratch and goes on exactly as the original.
    auto copy = fast;
    dd::hall_mhd_step(copy);
    dd::hall_mhd_step(fast);
    expect_same_bits(copy.phi_k.data, fast.phi_k.data, "copied phi", n);
    // The tendency functions are also compared directly, so a mismatch can be told apart from one
    // in the stepping.
    const Pair rhs = dd::hall_mhd_rhs(fast, fast.phi_k, fast.psi_k), want = plain_hall_rhs(fast, fast.phi_k, fast.psi_k);
    expect_same_bits(rhs.first.data, want.first.data, "dphi", n);
    expect_same_bits(rhs.second.data, want.second.data, "dpsi", n);
  }
}

TEST(TurbulenceSteps, DriftWaveAgreesWithThePlainFormulationToTheBit) {
  // n = 64 grows past the amplitude cap in the first step.
  for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 16u, 17u, 33u, 64u}) {
    auto fast = dd::drift_wave_new(n, 60 + n);
    auto plain = fast;
    for (int s = 0; s < 3; ++s) {
      // The probes returned by each step must also agree, not only the final fields.
      expect_same_bits(dd::drift_wave_step(fast), plain_drift_step(plain), "probes", n);
    }
    expect_same_bits(fast.phi_k.data, plain.phi_k.data, "phi", n);
    expect_same_bits(fast.density_k.data, plain.density_k.data, "density", n);
    const Pair rhs = dd::drift_wave_rhs(fast, fast.phi_k, fast.density_k);
    const Pair want = plain_drift_rhs(fast, fast.phi_k, fast.density_k);
    expect_same_bits(rhs.first.data, want.first.data, "dphi", n);
    expect_same_bits(rhs.second.data, want.second.data, "dN", n);
  }
}

TEST(TurbulenceSteps, EveryLanePathAgreesWithThePlainFormulation) {
  // The brackets' blocks and the copies' runs at every width this machine
  // has, and at width 8 in baseline code: sizes that leave edges of every
  // width, and one past the height where the copies stop using blocks.
  for (std::size_t n : {5u, 6u, 17u, 40u}) {
    auto hall_plain = dd::hall_mhd_new(n, 0.003, 0.002, 80 + n, 1.5);
    auto drift_plain = dd::drift_wave_new(n, 90 + n);
    // The initial models are kept so that every lane path restarts from the same state; the plain
    // reference is computed once and shared.
    const auto hall_start = hall_plain;
    const auto drift_start = drift_plain;
    std::vector<std::vector<double>> probes;
    for (int s = 0; s < 2; ++s) {
      plain_hall_step(hall_plain);
      probes.push_back(plain_drift_step(drift_plain));
    }
    for (const LanePath& path : lane_paths()) {
      const UseLanePath use(path);
      auto hall = hall_start;
      auto drift = drift_start;
      for (int s = 0; s < 2; ++s) {
        dd::hall_mhd_step(hall);
        expect_same_bits(dd::drift_wave_step(drift), probes[s], path.name().c_str(), n);
      }
      expect_same_bits(hall.phi_k.data, hall_plain.phi_k.data, path.name().c_str(), n);
      expect_same_bits(hall.psi_k.data, hall_plain.psi_k.data, path.name().c_str(), n);
      expect_same_bits(drift.phi_k.data, drift_plain.phi_k.data, path.name().c_str(), n);
      expect_same_bits(drift.density_k.data, drift_plain.density_k.data, path.name().c_str(), n);
    }
  }
}

// NaN is passed in the viscosity position and an infinite mode is planted in psi. The drift model
// gets an infinite phi mode and a NaN density mode. NaNs may differ in sign or payload, so the
// value-wise comparison is used.
TEST(TurbulenceSteps, NonFiniteValuesSpreadAsInThePlainFormulation) {
  auto hall = dd::hall_mhd_new(12, std::nan(""), 0.1, 3, 0.5);
  hall.psi_k(2, 3) = dd::Complex(std::numeric_limits<double>::infinity(), -0.0);
  auto hall_plain = hall;
  for (int s = 0; s < 2; ++s) {
    dd::hall_mhd_step(hall);
    plain_hall_step(hall_plain);
  }
  expect_same_values(hall.phi_k.data, hall_plain.phi_k.data, "phi", 12);
  expect_same_values(hall.psi_k.data, hall_plain.psi_k.data, "psi", 12);

  auto drift = dd::drift_wave_new(10, 2);
  drift.phi_k(1, 2) = dd::Complex(std::numeric_limits<double>::infinity(), 0.0);
  drift.density_k(0, 3) = dd::Complex(std::nan(""), 1.0);
  auto drift_plain = drift;
  for (int s = 0; s < 2; ++s) {
    expect_same_values(dd::drift_wave_step(drift), plain_drift_step(drift_plain), "probes", 10);
  }
  expect_same_values(drift.phi_k.data, drift_plain.phi_k.data, "phi", 10);
  expect_same_values(drift.density_k.data, drift_plain.density_k.data, "density", 10);
}

TEST(Sawtooth, RadialOperatorOfShortSequencesIsZeroAndOfLinearProfileExact) {
  const auto m = dd::reduced_mhd_new();
  // Sequences of fewer than three points have no interior, and the operator returns zeros of the
  // same length.
  for (std::size_t n : {0u, 1u, 2u}) {
    const auto out = dd::cylindrical_laplacian_m1(m, std::vector<double>(n, 3.0));
    EXPECT_EQ(out, std::vector<double>(n, 0.0));
  }
  // u = r is an m = 1 vacuum solution: L[r] = 1/r + 0 - r/r^2 = 0.
  const auto lr = dd::cylindrical_laplacian_m1(m, m.r);
  for (double v : lr) EXPECT_NEAR(v, 0.0, 1e-9);
  // The last of at least 100 radial points equals 99 steps exactly. This holds only if r is built
  // as index times step, not by repeated addition.
  EXPECT_EQ(m.r[99], 99 * 0.010101010101010102);
}

}  // namespace
