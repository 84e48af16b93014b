// The sweep, the residual and the V-cycle against a plain point-by-point
// copy of the same algorithm (two colour passes, t = 1/(2 R dR) at every
// point, a zero-filled prolongation array): every bit must agree, on odd and
// even grids, rows too short for the vector loops, and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "base/grid.hpp"
#include "math/gs_rows.hpp"
#include "math/multigrid.hpp"
#include "math/sor.hpp"
#include "lane_paths.hpp"

using dd::Array2;
using dd::Grid;

namespace {

namespace ref {

void sweep(Array2& psi, const Array2& rhs, const Grid& g, double omega) {
  const std::size_t nz = g.nz, nr = g.nr;
  // Grids with fewer than three rows or columns have no interior point, so psi is returned
  // unchanged; the boundary rows and columns are never written at any size.
  if (nz < 3 || nr < 3) return;
  const double c_z = 1.0 / (g.dz * g.dz), c_r = 1.0 / (g.dr * g.dr);
  const double diag = 2.0 / (g.dr * g.dr) + 2.0 / (g.dz * g.dz);
  // Colour 0 updates the points with i + j even, then colour 1 the odd ones. Every neighbour of a
  // point has the other colour, so no update within a pass reads a value written in that pass, and
  // the order of points inside a pass does not change the result.
  for (std::size_t colour = 0; colour < 2; ++colour) {
    for (std::size_t i = 1; i + 1 < nz; ++i) {
      for (std::size_t j = 1; j + 1 < nr; ++j) {
        if ((i + j) % 2 != colour) continue;
        // t is taken from each point's own radius, not once per row. For example, rr = 1 and dr =
        // 0.1 give t = 5 and c_r = 100, so the two radial neighbours weigh 105 and 95.
        const double t = 1.0 / (2.0 * g.rr(i, j) * g.dr);
        // The right side reads the old psi(i, j) before the store, so omega = 1 gives the plain
        // Gauss-Seidel value. The grouping of sums and the final division by diag set the rounding
        // the vector code must reproduce bit for bit.
        psi(i, j) = omega *
                        ((c_r + t) * psi(i, j - 1) + (c_r - t) * psi(i, j + 1) +
                         c_z * (psi(i - 1, j) + psi(i + 1, j)) - rhs(i, j)) /
                        diag +
                    (1.0 - omega) * psi(i, j);
      }
    }
  }
}

// Applies the discrete operator at one point with the same weights as sweep, but with the z pair
// divided by dz2 and diag times the centre subtracted. i and j must be interior, since all four
// neighbours are read.
double stencil(const Array2& p, const Grid& g, std::size_t i, std::size_t j) {
  const double c_r = 1.0 / (g.dr * g.dr), dz2 = g.dz * g.dz;
  const double diag = 2.0 / (g.dr * g.dr) + 2.0 / (g.dz * g.dz);
  const double t = 1.0 / (2.0 * g.rr(i, j) * g.dr);
  return (c_r + t) * p(i, j - 1) + (c_r - t) * p(i, j + 1) + (p(i - 1, j) + p(i + 1, j)) / dz2 - diag * p(i, j);
}

// Returns 0 when there is no interior point.
double residual(const Array2& psi, const Array2& rhs, const Grid& g) {
  double worst = 0.0;
  for (std::size_t i = 1; i + 1 < g.nz; ++i) {
    for (std::size_t j = 1; j + 1 < g.nr; ++j) {
      const double term = std::fabs(stencil(psi, g, i, j) - rhs(i, j));
      // A NaN term is returned at once, because term > worst is false for NaN and it would
      // otherwise be skipped. The result is therefore the first NaN in row-major order, payload
      // included.
      if (std::isnan(term)) return term;
      if (term > worst) worst = term;
    }
  }
  return worst;
}

void vcycle(Array2& psi, const Array2& rhs, const Grid& g) {
  const std::size_t nz = g.nz, nr = g.nr;
  // Grids with five or fewer rows or columns are not coarsened further; they get fifty plain
  // sweeps as the bottom solve.
  if (!(nz > 5 && nr > 5)) {
    for (int s = 0; s < 50; ++s) sweep(psi, rhs, g, 1.0);
    return;
  }
  for (int s = 0; s < 3; ++s) sweep(psi, rhs, g, 1.0);
  // The boundary of r is never written, so the edge injections below take whatever the constructor
  // left there.
  Array2 r(nz, nr);
  for (std::size_t i = 1; i + 1 < nz; ++i)
    for (std::size_t j = 1; j + 1 < nr; ++j) r(i, j) = rhs(i, j) - stencil(psi, g, i, j);
  // Coarse counts round up. For example, nr = 7 gives 4 coarse columns at fine columns 0, 2, 4 and
  // 6, and nr = 6 gives 3 at fine columns 0, 2 and 4.
  const std::size_t nr_c = nr - nr / 2, nz_c = nz - nz / 2;
  // The coarse grid spans the same first and last r and z as the fine grid.
  const Grid gc = dd::make_grid(nr_c, nz_c, g.r[0], g.r[nr - 1], g.z[0], g.z[nz - 1]);
  Array2 rc(nz_c, nr_c);
  for (std::size_t k = 0; k < nz_c; ++k) {
    for (std::size_t l = 0; l < nr_c; ++l) {
      const std::size_t i = 2 * k, j = 2 * l;
      // Edge coarse points copy the fine value. Interior ones take the 1-2-1 weighting in both
      // directions, whose weights 4, 2 and 1 sum to 16, hence the factor 0.0625.
      if (k == 0 || l == 0 || k + 1 == nz_c || l + 1 == nr_c) {
        rc(k, l) = r(i, j);
      } else {
        rc(k, l) = (4.0 * r(i, j) + 2.0 * (r(i - 1, j) + r(i + 1, j) + r(i, j - 1) + r(i, j + 1)) +
                    r(i - 1, j - 1) + r(i - 1, j + 1) + r(i + 1, j - 1) + r(i + 1, j + 1)) *
                   0.0625;
      }
    }
  }
  Array2 ec(nz_c, nr_c);
  // ec is the starting guess for the coarse error; its initial value takes part in the bits of the
  // result.
  vcycle(ec, rc, gc);
  // The four passes add into e: coinciding points take ec directly, points between two coarse
  // points along r or z take their mean, and cell centres take the mean of four.
  Array2 e(nz, nr);
  for (std::size_t k = 0; k < nz_c; ++k)
    for (std::size_t l = 0; l < nr_c; ++l) e(2 * k, 2 * l) += ec(k, l);
  for (std::size_t k = 0; k < nz_c; ++k)
    for (std::size_t l = 0; l + 1 < nr_c; ++l) e(2 * k, 2 * l + 1) += 0.5 * (ec(k, l) + ec(k, l + 1));
  for (std::size_t k = 0; k + 1 < nz_c; ++k)
    for (std::size_t l = 0; l < nr_c; ++l) e(2 * k + 1, 2 * l) += 0.5 * (ec(k, l) + ec(k + 1, l));
  for (std::size_t k = 0; k + 1 < nz_c; ++k)
    for (std::size_t l = 0; l + 1 < nr_c; ++l)
      e(2 * k + 1, 2 * l + 1) += 0.25 * (ec(k, l) + ec(k, l + 1) + ec(k + 1, l) + ec(k + 1, l + 1));
  // Only the interior is corrected, so psi keeps its boundary values.
  for (std::size_t i = 1; i + 1 < nz; ++i)
    for (std::size_t j = 1; j + 1 < nr; ++j) psi(i, j) += e(i, j);
  for (int s = 0; s < 3; ++s) sweep(psi, rhs, g, 1.0);
}

}  // namespace ref

// Compares representations, so NaN payloads and the sign of zero count. == would reject any NaN
// and accept -0 against +0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult same_bits(const Array2& a, const Array2& b) {
  if (!a.same_shape(b)) return ::testing::AssertionFailure() << "shapes differ";
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!same_bits(a.data[k], b.data[k])) {
      // The flat index is split into row and column using cols.
      return ::testing::AssertionFailure() << "first difference at (" << k / a.cols << ", " << k % a.cols
                                           << "): " << a.data[k] << " vs " << b.data[k];
    }
  }
  return ::testing::AssertionSuccess();
}

// Values are normal deviates fixed by the seed, written to every element including the boundary.
Array2 random_field(std::size_t nz, std::size_t nr, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  Array2 a(nz, nr);
  for (double& v : a.data) v = dist(gen);
  return a;
}

// Sets the quiet bit of a NaN with the given low bits; the payload must fit below that bit.
double nan_with_payload(std::uint64_t payload) {
  const std::uint64_t bits = 0x7ff8000000000000ULL | payload;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Runs body once per vector tier (capped to what the processor has), then
// lifts the cap.
template <class F>
void for_each_tier(F&& body) {
  for (const LanePath& tier : lane_paths()) {
    // Leaving each loop iteration destroys use, which lifts the tier cap before the next tier.
    const UseLanePath use(tier);
    SCOPED_TRACE(std::string("vector tier ") + tier.name());
    body();
  }
}

struct Shape {
  std::size_t nr, nz;
};

// Rows shorter than every vector step, odd and even counts, and grids large
// enough for several coarse levels.
const Shape kShapes[] = {{3, 3},   {4, 5},   {5, 6},   {6, 5},   {7, 9},    {9, 7},    {12, 13},
                         {13, 12}, {17, 17}, {18, 11}, {24, 14}, {33, 65},  {37, 100}, {64, 64},
                         {65, 65}, {66, 67}, {100, 37}, {129, 129}};

class StencilReference : public ::testing::TestWithParam<Shape> {
 protected:
  // The r range is positive, so t stays finite at every point.
  Grid grid() const { return dd::make_grid(GetParam().nr, GetParam().nz, 0.7, 2.3, -1.1, 0.9); }
};

TEST_P(StencilReference, SweepIsBitIdentical) {
  for_each_tier([&] {
    const Grid g = grid();
    const Array2 rhs = random_field(g.nz, g.nr, 7);
    for (double omega : {1.0, 1.5, 1.8}) {
      Array2 psi = random_field(g.nz, g.nr, 11), expect = psi;
      // Three sweeps per omega, so later sweeps read values that earlier sweeps wrote.
      for (int s = 0; s < 3; ++s) {
        dd::sor_sweep(psi, rhs, g, omega);
        ref::sweep(expect, rhs, g, omega);
      }
      EXPECT_TRUE(same_bits(psi, expect)) << "omega " << omega;
    }
  });
}

TEST_P(StencilReference, ResidualIsBitIdenticalAndFindsTheFirstNaN) {
  for_each_tier([&] {
    const Grid g = grid();
    const Array2 psi = random_field(g.nz, g.nr, 3);
    Array2 rhs = random_field(g.nz, g.nr, 5);
    EXPECT_TRUE(same_bits(dd::gs_residual(psi, rhs, g), ref::residual(psi, rhs, g)));
    // Without an interior point there is nowhere to place a NaN.
    if (g.nz < 3 || g.nr < 3) return;
    // Two NaNs with different payloads: the first in row-major order is returned.
    const double first = std::numeric_limits<double>::quiet_NaN();
    double second;
    const std::uint64_t bits = 0x7ff8000000000123ULL;
    std::memcpy(&second, &bits, sizeof second);
    rhs(g.nz - 2, g.nr - 2) = first;
    // This point comes earlier in row-major order than the one above, or it is the same point, as
    // on a 3 by 3 grid, where only this payload remains.
    rhs(g.nz / 2, 1) = second;
    const double got = dd::gs_residual(psi, rhs, g), want = ref::residual(psi, rhs, g);
    EXPECT_TRUE(std::isnan(got));
    EXPECT_TRUE(same_bits(got, want));
  });
}

TEST_P(StencilReference, CyclesAreBitIdentical) {
  for_each_tier([&] {
    const Grid g = grid();
    const Array2 rhs = random_field(g.nz, g.nr, 13);
    Array2 psi = random_field(g.nz, g.nr, 17), expect = psi;
    const auto res = dd::multigrid_solve(psi, rhs, g, dd::MultigridParams{}, 3, 0.0);
    // The history holds the residual before any cycle and after each of the three, so
    // res.residual_history must hold four entries in that order.
    std::vector<double> history{ref::residual(expect, rhs, g)};
    for (int c = 0; c < 3; ++c) {
      ref::vcycle(expect, rhs, g);
      history.push_back(ref::residual(expect, rhs, g));
    }
    EXPECT_TRUE(same_bits(psi, expect));
    ASSERT_EQ(res.residual_history.size(), history.size());
    for (std::size_t k = 0; k < history.size(); ++k) EXPECT_TRUE(same_bits(res.residual_history[k], history[k])) << k;
  });
}

// A mesh whose rows differ (no grid make_grid builds is like that) is swept
// with the radius of every point.
TEST(StencilReference, MeshWithUnequalRowsUsesEveryPointsRadius) {
  Grid g = dd::make_grid(20, 15, 0.7, 2.3, -1.1, 0.9);
  // Scaling one point's radius makes its row differ from the others, so any code that used one
  // radius per row would disagree with ref::sweep.
  g.rr(6, 9) *= 1.25;
  const Array2 rhs = random_field(g.nz, g.nr, 19);
  Array2 psi = random_field(g.nz, g.nr, 23), expect = psi;
  dd::sor_sweep(psi, rhs, g, 1.8);
  ref::sweep(expect, rhs, g, 1.8);
  EXPECT_TRUE(same_bits(psi, expect));
  EXPECT_TRUE(same_bits(dd::gs_residual(psi, rhs, g), ref::residual(psi, rhs, g)));
  (void)dd::multigrid_solve(psi, rhs, g, dd::MultigridParams{}, 1, 0.0);
  ref::vcycle(expect, rhs, g);
  EXPECT_TRUE(same_bits(psi, expect));
}

INSTANTIATE_TEST_SUITE_P(Grids, StencilReference, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           // Names each case by its nr and nz, for example "33x65".
                           return std::to_string(info.param.nr) + "x" + std::to_string(info.param.nz);
                         });

// Every pass of the stencil from one start; the grid's rows all repeat.
struct Passes {
  Array2 start, rhs, poisoned;
  Array2 smoother, kernel, residual, coarse, corrected;
  double worst, worst_poisoned;

  // Runs every kernel once under the tier active at construction, all from the same seeded start
  // and rhs.
  explicit Passes(const Grid& g)
      : start(random_field(g.nz, g.nr, 31)), rhs(random_field(g.nz, g.nr, 29)), poisoned(rhs) {
    const dd::GsColumns cols = *dd::gs_columns(g, false);
    const double dz2 = g.dz * g.dz, diag = 2.0 / (g.dr * g.dr) + 2.0 / (g.dz * g.dz);
    smoother = start;
    dd::sor_sweep(smoother, rhs, g, 1.5, &cols);
    kernel = start;
    // The braces hold the values ref::sweep names c_z and diag, followed by omega = 1.8 and 1 -
    // omega.
    dd::rb_sweep(kernel, rhs, cols, {1.0 / dz2, 2.0 / dz2 + 2.0 / (g.dr * g.dr), 1.8, 1.0 - 1.8}, dd::RbForm::Kernel);
    residual = Array2(g.nz, g.nr);
    dd::gs_residual_field(start, rhs, cols, dz2, diag, residual);
    worst = dd::gs_max_residual(start, rhs, cols, dz2, diag);
    // Two NaNs with different payloads: the first in row-major order wins.
    poisoned(g.nz - 2, g.nr / 2) = nan_with_payload(0x321);
    poisoned(1, g.nr - 2) = nan_with_payload(0x123);
    worst_poisoned = dd::gs_max_residual(start, poisoned, cols, dz2, diag);
    // The coarse shape rounds up in the same way as ref::vcycle.
    coarse = Array2(g.nz - g.nz / 2, g.nr - g.nr / 2);
    dd::restrict_full_weighting(residual, coarse);
    corrected = start;
    dd::prolong_and_correct(random_field(coarse.rows, coarse.cols, 37), corrected);
  }
};

// Row lengths 3 to 20 leave every tail the vector loops can leave (blocks
// of eight columns, then two, then one; coarse rows of 2 to 10), on odd and
// even row counts: every pass gives the same bits at every tier, and the
// sweep and the largest residual those of the plain algorithm.
TEST(StencilTiers, EveryRowLengthGivesTheSameBitsAtEveryTier) {
  for (std::size_t nz : {3, 4, 5, 8}) {
    for (std::size_t nr = 3; nr <= 20; ++nr) {
      SCOPED_TRACE(std::to_string(nr) + "x" + std::to_string(nz));
      const Grid g = dd::make_grid(nr, nz, 0.7, 2.3, -1.1, 0.9);
      // The baseline results become the reference that every tier below is compared with.
      dd::cap_cpu_tier(dd::CpuTier::baseline);
      const Passes base(g);
      Array2 expect = base.start;
      ref::sweep(expect, base.rhs, g, 1.5);
      EXPECT_TRUE(same_bits(base.smoother, expect));
      // The largest residual must equal the plain algorithm's, and the poisoned one must equal it
      // NaN payload included.
      EXPECT_TRUE(same_bits(base.worst, ref::residual(base.start, base.rhs, g)));
      EXPECT_TRUE(std::isnan(base.worst_poisoned));
      EXPECT_TRUE(same_bits(base.worst_poisoned, ref::residual(base.start, base.poisoned, g)));
      for (const LanePath& tier : lane_paths()) {
        const UseLanePath use(tier);
        SCOPED_TRACE(tier.name());
        // A fresh Passes under this tier repeats every pass from the same seeds, so any difference
        // comes from the tier alone.
        const Passes got(g);
        EXPECT_TRUE(same_bits(got.smoother, base.smoother));
        EXPECT_TRUE(same_bits(got.kernel, base.kernel));
        EXPECT_TRUE(same_bits(got.residual, base.residual));
        EXPECT_TRUE(same_bits(got.worst, base.worst));
        EXPECT_TRUE(same_bits(got.worst_poisoned, base.worst_poisoned));
        EXPECT_TRUE(same_bits(got.coarse, base.coarse));
        EXPECT_TRUE(same_bits(got.corrected, base.corrected));
      }
    }
  }
}

}  // namespace
