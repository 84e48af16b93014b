/*
 * These tests cover the Picard-iteration building blocks: the kernel SOR sweep, the Jacobi sweep,
 * Picard relaxation, the source update, the x-point search, the gradient and the B field.
 * PicardPasses runs every block once from fixed random seeds, so the pass built under the baseline
 * CPU tier can be compared bit for bit with one built under each lane path across many grid
 * shapes. The remaining tests trace small grids by hand, checking exact stencil values, one-sided
 * edges, radius floors, renormalisation and the order of input checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>

#include "base/cpu.hpp"
#include "base/grid.hpp"
#include "equilibrium/fusion_kernel.hpp"
#include "equilibrium/gs_operator.hpp"
#include "equilibrium/source_update.hpp"
#include "equilibrium/x_point.hpp"
#include "lane_paths.hpp"

using dd::Array2;
using dd::Grid;
using dd::make_grid;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Empty string on success, so equality checks can cover both the passing and the failing path.
template <class T>
std::string error_of(const dd::Result<T>& r) {
  return r.ok() ? std::string() : r.error().message();
}

// Evaluates f at each mesh point, reading R and Z from rr and zz.
Array2 filled(const Grid& g, double (*f)(double r, double z)) {
  Array2 a(g.nz, g.nr);
  for (std::size_t i = 0; i < g.nz; ++i)
    for (std::size_t j = 0; j < g.nr; ++j) a(i, j) = f(g.rr(i, j), g.zz(i, j));
  return a;
}

// Seeded generator, so two calls with the same seed produce identical fields; the tier comparison
// relies on this.
Array2 random_field(std::size_t nz, std::size_t nr, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  Array2 a(nz, nr);
  for (double& v : a.data) v = dist(gen);
  return a;
}

// Compares raw bits rather than using ==, so a NaN matches an identical NaN and -0.0 differs from
// 0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const Array2& a, const Array2& b) {
  // Shape is checked first, so the memcmp never reads past the smaller buffer.
  return a.same_shape(b) && std::memcmp(a.data.data(), b.data.data(), a.size() * sizeof(double)) == 0;
}

// Every Picard pass from one start on one grid: what each writes and reports.
struct PicardPasses {
  Array2 swept, jacobi, relaxed, poisoned_relaxed, source, rhs;
  dd::PicardRelaxation relax, poisoned_relax;
  std::string source_status, failing_source_status, x_status;
  dd::XPoint x;

  // psi uses seed 41 and f uses seed 43, so every construction on the same grid sees the same
  // inputs.
  explicit PicardPasses(const Grid& g) {
    const Array2 psi = random_field(g.nz, g.nr, 41), f = random_field(g.nz, g.nr, 43);
    swept = psi;
    // SOR works in place on a copy, with over-relaxation factor 1.7.
    dd::kernel_sor_sweep(swept, f, g, 1.7);
    jacobi = Array2(g.nz, g.nr);
    // Jacobi writes into a separate output and takes only dr.
    dd::jacobi_sweep_into(jacobi, psi, f, g.dr);
    relaxed = f;
    relax = dd::relax_picard(relaxed, psi, 0.7);
    // A NaN at the end of the last row of the trial; the change overflows at the end of the first.
    poisoned_relaxed = f;
    poisoned_relaxed(g.nz - 1, g.nr - 1) = kNaN;
    poisoned_relaxed(0, g.nr - 1) = 1e308;
    // The old psi is -1e308 everywhere, so 1e308 minus it overflows while the last point is
    // already NaN; both finiteness flags are expected to be false.
    poisoned_relax = dd::relax_picard(poisoned_relaxed, Array2(g.nz, g.nr, -1e308), 0.5);
    // psi_n = (psi - 1) / -2: about two thirds of the points are inside.
    rhs = Array2(g.nz, g.nr);
    // The rhs pointer is non-null here, so the rhs output is filled and compared too.
    source_status = error_of(dd::update_source_into(source, &rhs, psi, true, g, 1.0, -1.0, 1e-6, 1e6));
    Grid bent = g;
    Array2 bent_psi = psi;
    // The last point gets R = -0.5 and psi 0, so psi_n = (0-1)/-2 = 0.5 is inside the plasma and
    // the source update must fail there.
    bent.rr(g.nz - 1, g.nr - 1) = -0.5;
    bent_psi(g.nz - 1, g.nr - 1) = 0.0;
    Array2 unused;
    // Passing nullptr as the rhs output is allowed; only the error message is kept.
    failing_source_status =
        error_of(dd::update_source_into(unused, nullptr, bent_psi, true, bent, 1.0, -1.0, 1e-6, 1e6));
    // With z_min 0 the search threshold is 0, so only points with Z < 0 count.
    const auto found = dd::find_x_point(psi, g, 0.0);
    x_status = error_of(found);
    if (found.ok()) x = found.value();
  }
};

// The first strict minimum of |grad psi| below z_min / 2, from the whole gradient.
dd::XPoint plain_x_point(const Array2& psi, const Grid& g, double z_min) {
  // gradient_2d returns the row (Z) derivative first and the column (R) derivative second.
  const auto [g_z, g_r] = dd::gradient_2d(psi, g.dr, g.dz);
  // Starts at the largest finite double, and the strict < keeps the first point reached in
  // row-major order when minima tie.
  double best = 1.7976931348623157e308;
  dd::XPoint x;
  for (std::size_t i = 0; i < g.nz; ++i)
    for (std::size_t j = 0; j < g.nr; ++j) {
      // The negated < also skips points whose Z is NaN.
      if (!(g.zz(i, j) < 0.5 * z_min)) continue;
      const double m = std::sqrt(g_z(i, j) * g_z(i, j) + g_r(i, j) * g_r(i, j));
      if (m < best) best = m, x = {g.r[j], g.z[i], psi(i, j)};
    }
  return x;
}

}  // namespace

// Row lengths 2 to 20 leave every tail the vector loops can leave, on odd
// and even row counts: every pass gives the same bits and the same errors at
// every tier.
TEST(PicardPasses, EveryRowLengthGivesTheSameBitsAtEveryTier) {
  for (std::size_t nz : {2, 3, 4, 7}) {
    for (std::size_t nr = 2; nr <= 20; ++nr) {
      SCOPED_TRACE(std::to_string(nr) + "x" + std::to_string(nz));
      const Grid g = make_grid(nr, nz, 0.7, 2.3, -1.1, 0.9);
      // The baseline results are built with the CPU tier capped at baseline, and each lane path is
      // then compared against them.
      dd::cap_cpu_tier(dd::CpuTier::baseline);
      const PicardPasses base(g);
      EXPECT_EQ(base.source_status, "");
      // The error names the corrupted point (nz-1, nr-1).
      EXPECT_EQ(base.failing_source_status, "Configuration error: source update requires R > 0 inside plasma at (" +
                                                std::to_string(nz - 1) + ", " + std::to_string(nr - 1) + "), got -0.5");
      EXPECT_FALSE(base.poisoned_relax.trial_finite);
      EXPECT_FALSE(base.poisoned_relax.psi_finite);
      EXPECT_EQ(base.x_status, "");
      // The library x-point must equal the plain full-gradient reference exactly, on the same
      // seed-41 field.
      const dd::XPoint plain = plain_x_point(random_field(nz, nr, 41), g, 0.0);
      EXPECT_TRUE(same_bits(base.x.r, plain.r) && same_bits(base.x.z, plain.z) && same_bits(base.x.psi, plain.psi));
      for (const LanePath& tier : lane_paths()) {
        // Selects this tier while the comparison pass is constructed.
        const UseLanePath use(tier);
        SCOPED_TRACE(tier.name());
        const PicardPasses got(g);
        EXPECT_TRUE(same_bits(got.swept, base.swept));
        EXPECT_TRUE(same_bits(got.jacobi, base.jacobi));
        // The clean and the poisoned relaxations are checked alike: the written field, the change
        // and maxval bits, both finiteness flags, and the reported position ai, aj.
        for (const auto& [a, b, ra, rb] : {std::tuple{&got.relaxed, &base.relaxed, &got.relax, &base.relax},
                                           std::tuple{&got.poisoned_relaxed, &base.poisoned_relaxed,
                                                      &got.poisoned_relax, &base.poisoned_relax}}) {
          EXPECT_TRUE(same_bits(*a, *b));
          EXPECT_TRUE(same_bits(ra->change, rb->change) && same_bits(ra->maxval, rb->maxval));
          EXPECT_EQ(std::tuple(ra->trial_finite, ra->psi_finite, ra->ai, ra->aj),
                    std::tuple(rb->trial_finite, rb->psi_finite, rb->ai, rb->aj));
        }
        EXPECT_EQ(got.source_status, base.source_status);
        EXPECT_TRUE(same_bits(got.source, base.source));
        EXPECT_TRUE(same_bits(got.rhs, base.rhs));
        EXPECT_EQ(got.failing_source_status, base.failing_source_status);
        EXPECT_TRUE(same_bits(got.x.r, base.x.r) && same_bits(got.x.psi, base.x.psi));
      }
    }
  }
}

TEST(Gradient, LinearFieldIsExactIncludingEdges) {
  Array2 f(5, 4);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 4; ++j) f(i, j) = 3.0 * j - 2.0 * i;
  // Arguments are the column spacing 0.5 and then the row spacing 0.25. Differences are exact for
  // linear data, so rows give -2/0.25 = -8 and columns give 3/0.5 = 6 at edge and interior points
  // alike.
  const auto [d_row, d_col] = dd::gradient_2d(f, 0.5, 0.25);
  for (double v : d_row.data) EXPECT_DOUBLE_EQ(v, -2.0 / 0.25);
  for (double v : d_col.data) EXPECT_DOUBLE_EQ(v, 3.0 / 0.5);
  // A single row leaves no row difference to take, and that is an internal error.
  EXPECT_THROW(dd::gradient_2d(Array2(1, 4), 1.0, 1.0), dd::InternalError);
}

TEST(Gradient, QuadraticUsesOneSidedEdgesAndCentredInterior) {
  Array2 f(4, 2);
  // Both columns are equal, so the column derivative is zero everywhere.
  for (std::size_t i = 0; i < 4; ++i) f(i, 0) = f(i, 1) = static_cast<double>(i * i);
  const auto [d_row, d_col] = dd::gradient_2d(f, 1.0, 1.0);
  EXPECT_EQ(d_row(0, 0), 1.0);  // 1 - 0
  EXPECT_EQ(d_row(1, 0), 2.0);  // (4 - 0) / 2
  EXPECT_EQ(d_row(2, 1), 4.0);  // (9 - 1) / 2
  EXPECT_EQ(d_row(3, 1), 5.0);  // 9 - 4
  for (double v : d_col.data) EXPECT_EQ(v, 0.0);
}

TEST(KernelSor, ThreeByThreeChangesOnlyTheCentre) {
  const Grid g = make_grid(3, 3, 1.0, 2.0, -1.0, 1.0);
  Array2 psi(3, 3);
  for (std::size_t k = 0; k < 9; ++k) psi.data[k] = 1.0 + k;
  const Array2 before = psi;
  Array2 rhs(3, 3, 2.0);
  dd::kernel_sor_sweep(psi, rhs, g, 1.0);
  // On this grid dr = 0.5 and dz = 1, and the centre sits at R = 1.5. So c_r = 4, c_z = 1 and t =
  // 1/(2*R*dr) = 2/3.
  const double c_r = 1.0 / (0.5 * 0.5), c_z = 1.0, t = 1.0 / (2.0 * 1.5 * 0.5);
  // The inner neighbour 4 takes c_r + t and the outer neighbour 6 takes c_r - t. This gives (18.67
  // + 20 + 2 + 8 - 2)/10 = 4.67, replacing the old 5 when omega is 1.
  const double centre = (((c_r + t) * 4.0 + (c_r - t) * 6.0 + c_z * 2.0 + c_z * 8.0) - 2.0) / (2.0 + 2.0 / 0.25);
  for (std::size_t k = 0; k < 9; ++k) {
    if (k == 4) {
      EXPECT_DOUBLE_EQ(psi.data[k], centre);
    } else {
      EXPECT_EQ(psi.data[k], before.data[k]);
    }
  }
}

TEST(KernelSor, FloorsTheRadiusWhereTheLibrarySweepWouldNot) {
  // R = 0 and R = NaN both use 1e-10: finite, identical results.
  Grid g = make_grid(3, 3, -1.0, 1.0, -1.0, 1.0);
  Array2 a(3, 3, 1.0), b(3, 3, 1.0), rhs(3, 3);
  dd::kernel_sor_sweep(a, rhs, g, 1.0);
  // Only the mesh radius becomes NaN; the floor makes it behave like R = 0.
  g.rr(1, 1) = kNaN;
  dd::kernel_sor_sweep(b, rhs, g, 1.0);
  EXPECT_TRUE(std::isfinite(a(1, 1)));
  EXPECT_EQ(a(1, 1), b(1, 1));
}

TEST(Jacobi, AveragesOldNeighboursAndKeepsTheBoundary) {
  Array2 psi(3, 4);
  for (std::size_t k = 0; k < 12; ++k) psi.data[k] = static_cast<double>(k * k);
  Array2 rhs(3, 4, 8.0);
  const Array2 out = dd::jacobi_sweep(psi, rhs, 0.5);
  // Each interior point is the mean of the four old neighbours minus dr^2*rhs/4, here 0.25*8/4.
  EXPECT_EQ(out(1, 1), (psi(0, 1) + psi(2, 1) + psi(1, 0) + psi(1, 2) - 0.25 * 8.0) * 0.25);
  EXPECT_EQ(out(1, 2), (psi(0, 2) + psi(2, 2) + psi(1, 1) + psi(1, 3) - 0.25 * 8.0) * 0.25);
  // The first and last columns keep their old values.
  for (std::size_t k : {0u, 3u, 4u, 7u, 8u, 11u}) EXPECT_EQ(out.data[k], psi.data[k]);
  // With only two rows there are no interior points, so the output is a copy of the input.
  EXPECT_EQ(dd::jacobi_sweep(Array2(2, 5, 1.0), Array2(2, 5), 1.0).data, Array2(2, 5, 1.0).data);
}

TEST(XPoint, StrictThresholdAndFirstOfEqualMinima) {
  // z = -2 .. 2 in steps of 0.5; with z_min = -2 only rows with Z < -1 count
  // (rows 0 and 1; Z = -1 itself is excluded). psi depends on R only, so every
  // row has the same gradient and the earliest row wins.
  const Grid g = make_grid(5, 9, 1.0, 3.0, -2.0, 2.0);
  const Array2 psi = filled(g, [](double r, double) { return (r - 2.0) * (r - 2.0); });
  const auto x = dd::find_x_point(psi, g, -2.0);
  ASSERT_TRUE(x.ok()) << error_of(x);
  EXPECT_EQ(x.value().r, 2.0);
  EXPECT_EQ(x.value().z, -2.0);
  EXPECT_EQ(x.value().psi, 0.0);

  // A z_min of -4 gives a threshold of -2, and no row lies strictly below the lowest Z of -2.
  EXPECT_EQ(error_of(dd::find_x_point(psi, g, -4.0)),
            "Configuration error: x-point search region is empty for provided z_min threshold");
}

TEST(XPoint, InputChecksInOrder) {
  const Grid g = make_grid(4, 4, 1.0, 2.0, -1.0, 1.0);
  Array2 psi(4, 4);
  EXPECT_EQ(error_of(dd::find_x_point(psi, g, kNaN)), "Configuration error: x-point z_min must be finite, got NaN");
  // The 4 by 1 grid also mismatches psi, so the size check must run before the shape check.
  EXPECT_EQ(error_of(dd::find_x_point(psi, make_grid(1, 4, 1, 2, -1, 1), -1.0)),
            "Configuration error: x-point grid requires nz,nr >= 2, got nz=4 nr=1");
  EXPECT_EQ(error_of(dd::find_x_point(Array2(4, 3), g, -1.0)),
            "Configuration error: x-point psi shape mismatch: expected (4, 4), got (4, 3)");
  psi(2, 2) = kNaN;
  // The NaN in psi is caught while the grid is still valid.
  EXPECT_EQ(error_of(dd::find_x_point(psi, g, -1.0)), "Configuration error: x-point psi contains non-finite values");
  Grid bad = g;
  bad.r[0] = kNaN;
  EXPECT_EQ(error_of(dd::find_x_point(Array2(4, 4), bad, -1.0)), "Configuration error: x-point grid axes must be finite");
}

TEST(SourceUpdate, RenormalisesToTheTargetCurrent) {
  const Grid g = make_grid(17, 21, 1.0, 3.0, -1.5, 1.5);
  // Arguments are psi_axis 0, psi_boundary 0.8, mu0 and a target of 15e6.
  const Array2 psi = filled(g, [](double r, double z) { return (r - 2.0) * (r - 2.0) + z * z; });
  const auto out = dd::update_source(psi, g, 0.0, 0.8, 1.2566370614359173e-6, 15e6);
  ASSERT_TRUE(out.ok()) << error_of(out);
  double sum = 0.0;
  for (double v : out.value().data) sum += v;
  EXPECT_NEAR(sum * g.dr * g.dz, 15e6, 15e6 * 1e-12);
  // Outside the plasma (psi_n >= 1) the source is zero.
  EXPECT_EQ(out.value()(0, 0), 0.0);
  // Point (10, 8) is R = 2, Z = 0, the flux minimum, where psi_n = 0.
  EXPECT_GT(out.value()(10, 8), 0.0);
}

TEST(SourceUpdate, NoPlasmaGivesZerosAndTinyFluxSpanFails) {
  const Grid g = make_grid(5, 5, 1.0, 2.0, -1.0, 1.0);
  const Array2 psi(5, 5, 10.0);
  // psi = 10 against a boundary of 1 puts every point outside, so the result is all zeros rather
  // than a division by a zero total.
  const auto empty = dd::update_source(psi, g, 0.0, 1.0, 1.0, 1.0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().data, Array2(5, 5).data);
  // A flux span of 5e-10 falls below the 1e-9 minimum.
  EXPECT_EQ(error_of(dd::update_source(psi, g, 0.0, 5e-10, 1.0, 1.0)),
            "Configuration error: source update flux denominator must satisfy |psi_boundary-psi_axis| >= "
            "0.000000001, got 0.0000000005");
  EXPECT_EQ(error_of(dd::update_source(psi, g, 0.0, 1.0, 0.0, 1.0)),
            "Configuration error: source update requires finite mu0 > 0, got 0");
  EXPECT_EQ(error_of(dd::update_source(Array2(5, 4), g, 0.0, 1.0, 1.0, 1.0)),
            "Configuration error: source update psi shape mismatch: expected (5, 5), got (5, 4)");
  // One Z point makes dz the zero span from 0 to 0, while dr = 1/4.
  const Grid flat = make_grid(5, 1, 1.0, 2.0, 0.0, 0.0);
  EXPECT_EQ(error_of(dd::update_source(Array2(1, 5), flat, 0.0, 1.0, 1.0, 1.0)),
            "Configuration error: source update requires finite non-zero grid spacing, got dr=0.25 dz=0");
}

TEST(SourceUpdate, NonPositiveRadiusInsidePlasmaFails) {
  const Grid g = make_grid(5, 5, -1.0, 1.0, -1.0, 1.0);
  // psi_n = 0.5 everywhere, so the first point (0, 0) at R = -1 is inside and fails first.
  const Array2 psi(5, 5, 0.5);
  EXPECT_EQ(error_of(dd::update_source(psi, g, 0.0, 1.0, 1.0, 1.0)),
            "Configuration error: source update requires R > 0 inside plasma at (0, 0), got -1");
}

TEST(BField, IsCurlOfFluxOverR) {
  // psi = R^2 Z: B_R = -R, B_Z = 2 Z exactly for the centred interior stencil.
  const Grid g = make_grid(6, 7, 1.0, 2.0, -1.0, 1.0);
  // Here dpsi/dR = 2RZ and dpsi/dZ = R^2. Then B_R = -(1/R)dpsi/dZ = -R and B_Z = (1/R)dpsi/dR =
  // 2Z.
  const Array2 psi = filled(g, [](double r, double z) { return r * r * z; });
  const auto b = dd::compute_b_field(psi, g);
  ASSERT_TRUE(b.ok()) << error_of(b);
  const auto& [b_r, b_z] = b.value();
  // Only interior points are checked, because the one-sided edge differences are not exact for
  // R^2.
  for (std::size_t i = 1; i < 6; ++i)
    for (std::size_t j = 1; j < 5; ++j) {
      EXPECT_NEAR(b_r(i, j), -g.rr(i, j), 1e-12);
      EXPECT_NEAR(b_z(i, j), 2.0 * g.zz(i, j), 1e-12);
    }
}

TEST(BField, RadiusAndShapeChecks) {
  const Grid g = make_grid(3, 3, 0.0, 2.0, -1.0, 1.0);
  // The first mesh radius is R = 0, which fails the radius check.
  EXPECT_EQ(error_of(dd::compute_b_field(Array2(3, 3), g)),
            "Configuration error: b-field radius must be finite and > 0 at (0, 0), got 0");
  // The same grid with the wrong psi shape reports the shape error, so the shape check comes
  // before the radius check.
  EXPECT_EQ(error_of(dd::compute_b_field(Array2(3, 2), g)),
            "Configuration error: b-field psi shape mismatch: expected (3, 3), got (3, 2)");
  EXPECT_EQ(error_of(dd::compute_b_field(Array2(1, 3), make_grid(3, 1, 0, 1, 0, 1))),
            "Configuration error: b-field grid requires nz,nr >= 2, got nz=1 nr=3");
  // R = 5e-7 is used as 1e-6.
  Grid tiny = make_grid(2, 2, 1.0, 2.0, 0.0, 1.0);
  tiny.rr(0, 0) = 5e-7;
  Array2 psi(2, 2);
  psi(0, 1) = 1.0;  // dpsi/dR = 1 in row 0
  const auto b = dd::compute_b_field(psi, tiny);
  ASSERT_TRUE(b.ok());
  // On row 0, dpsi/dR = (1-0)/1 = 1, and R is floored to 1e-6, so B_Z = 1/1e-6 = 1e6.
  EXPECT_EQ(b.value().second(0, 0), 1e6);
}
