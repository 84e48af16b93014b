// Kernel paths Python cannot reach: tampered state, a non-finite target
// current, divergence, the external-profile mode and the particle blend.
#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "equilibrium/fusion_kernel.hpp"
#include "equilibrium/vacuum_flux.hpp"

namespace {

using dd::FusionError;
using dd::FusionKernel;

// Config shared by every kernel test: a 17 by 17 grid over R in [1, 3] and Z in [-1, 1], so dr =
// dz = 2/16 = 0.125, with three coils and a target current of 1e5.
const char* kSmall = R"({
  "reactor_name": "small", "grid_resolution": [17, 17],
  "dimensions": {"R_min": 1.0, "R_max": 3.0, "Z_min": -1.0, "Z_max": 1.0},
  "physics": {"plasma_current_target": 1.0e5, "vacuum_permeability": 1.25663706212e-6},
  "coils": [["upper", 1.5, 1.5, 2.0e4], ["lower", 1.5, -1.5, 2.0e4], ["outer", 3.5, 0.0, -1.0e4]],
  "solver": {"max_iterations": 500, "convergence_threshold": 1e-9, "relaxation_factor": 1.0}
})";

// Parsing is expected to succeed; the kernel is then built from the parsed config, and each test
// tampers with its own copy.
FusionKernel small_kernel() {
  auto cfg = dd::parse_reactor_config(kSmall);
  EXPECT_TRUE(cfg.ok());
  return dd::make_fusion_kernel(cfg.value());
}

// Runs a solve that must fail and returns its message, or an empty string if the solve
// unexpectedly succeeds.
std::string solve_error(FusionKernel& k) {
  auto r = dd::solve_equilibrium(k);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().message();
}

// Integrates j_phi as a plain sum times the cell area dr*dz, the quantity the solver scales to the
// target current.
double total_current(const FusionKernel& k) {
  double s = 0.0;
  for (double v : k.j_phi.data) s += v;
  return s * k.grid.dr * k.grid.dz;
}

TEST(FusionKernel, NonFiniteTargetCurrentIsAPhysicsViolation) {
  FusionKernel k = small_kernel();
  // The config is edited after the kernel is built, so the finiteness check runs inside the solve
  // itself.
  k.config.physics.plasma_current_target = std::nan("");
  EXPECT_EQ(solve_error(k), "Physics constraint violated: physics.plasma_current_target must be finite");
}

TEST(FusionKernel, InconsistentStateIsRejectedBeforeAnyWork) {
  {
    FusionKernel k = small_kernel();
    // Only the r axis loses a point (16 against nr=17); the z axis and the meshes keep their
    // lengths.
    k.grid.r.pop_back();
    EXPECT_EQ(solve_error(k),
              "Configuration error: grid axis lengths must match metadata, got r_len=16, nr=17, z_len=17, nz=17");
  }
  {
    FusionKernel k = small_kernel();
    k.grid.zz = dd::Array2(17, 16);
    EXPECT_EQ(solve_error(k), "Configuration error: grid mesh shape mismatch: expected (17, 17), rr=(17, 17), zz=(17, 16)");
  }
  {
    FusionKernel k = small_kernel();
    k.grid.rr(3, 4) = INFINITY;
    EXPECT_EQ(solve_error(k), "Configuration error: grid mesh coordinates must be finite");
  }
  {
    FusionKernel k = small_kernel();
    // A wrong-shaped j_phi is rejected, and psi is still all zeros afterwards, so the shape check
    // runs before anything writes the flux.
    k.j_phi = dd::Array2(2, 3);
    EXPECT_EQ(solve_error(k), "Configuration error: state j_phi shape mismatch: j_phi=(2, 3), grid=(17, 17)");
    EXPECT_TRUE(k.psi.has_shape(17, 17));
    for (double v : k.psi.data) EXPECT_EQ(v, 0.0);
  }
}

TEST(FusionKernel, NonFiniteTrialRestoresTheBestFluxAndReportsIterationZero) {
  // A near-zero radius inside the grid makes the unfloored multigrid smoother
  // produce infinities in the first inner solve.
  FusionKernel k = small_kernel();
  k.use_multigrid = true;
  // The tiny radius is set in the rr mesh only; the r axis keeps its value.
  k.grid.rr(8, 15) = 1e-300;
  auto r = dd::solve_equilibrium(k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FusionError::Kind::SolverDiverged);
  EXPECT_EQ(r.error().message(), "Solver diverged at iteration 0: NaN or Inf detected in solution");
  // The warm-started flux: finite, edges at the vacuum flux.
  auto vac = dd::compute_vacuum_flux(k.grid, k.config.coils, k.config.physics.vacuum_permeability);
  ASSERT_TRUE(vac.ok());
  for (double v : k.psi.data) ASSERT_TRUE(std::isfinite(v));
  // Row 0 of the restored psi must match the freshly computed vacuum flux bit for bit.
  for (std::size_t j = 0; j < 17; ++j) EXPECT_EQ(k.psi(0, j), vac.value()(0, j));
  EXPECT_FALSE(k.magnetic_axis.has_value());
}

TEST(FusionKernel, ExternalProfileModeNeedsBothRecords) {
  FusionKernel k = small_kernel();
  k.external_profile_mode = true;
  EXPECT_EQ(solve_error(k), "Configuration error: external profile mode requires params_p to be set");
  // Default-constructed pedestal params are accepted, so the next failure comes from the missing
  // params_ff.
  k.params_p = dd::PedestalParams{};
  EXPECT_EQ(solve_error(k), "Configuration error: external profile mode requires params_ff to be set");
  // Fields are ped_top, ped_width, ped_height, core_alpha, so the -0.1 is the width that fails.
  k.params_ff = dd::PedestalParams{0.9, -0.1, 1.0, 0.3};
  EXPECT_EQ(solve_error(k), "Configuration error: params_ff.ped_width must be finite and > 0, got -0.1");
}

TEST(FusionKernel, ExternalProfileModeSolvesWithBothInnerSolvers) {
  for (bool mg : {false, true}) {
    FusionKernel k = small_kernel();
    // Sixty iterations must be enough for both the SOR and multigrid inner solvers to converge
    // here.
    k.config.solver.max_iterations = 60;
    k.external_profile_mode = true;
    k.params_p = dd::PedestalParams{};
    k.params_ff = dd::PedestalParams{};
    k.use_multigrid = mg;
    auto r = dd::solve_equilibrium(k);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r.value().converged) << mg << " residual " << r.value().residual;
    // Whatever the profile shape, the source is rescaled so that sum(j_phi)*dr*dz hits 1e5.
    EXPECT_NEAR(total_current(k), 1.0e5, 1e-6);
    ASSERT_TRUE(k.b_r.has_value() && k.b_z.has_value());
  }
}

TEST(FusionKernel, ParticleCurrentReplacesTheFluidSourceAtFullCoupling) {
  FusionKernel k = small_kernel();
  k.config.solver.max_iterations = 5;
  // A uniform particle current of 2.0 at coupling 1.0 fully replaces the fluid source.
  k.particle_j_phi = dd::Array2(17, 17, 2.0);
  k.particle_coupling = 1.0;
  auto r = dd::solve_equilibrium(k);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Rescaling the uniform field to 1e5 spreads it over all 289 = 17*17 cells of area 0.015625,
  // giving 1e5/4.515625, about 22145 per cell.
  const double uniform = 1.0e5 / (289.0 * k.grid.dr * k.grid.dz);
  for (double v : k.j_phi.data) EXPECT_NEAR(v, uniform, uniform * 1e-13);
}

TEST(FusionKernel, DefaultSolveWritesTheResultFields) {
  FusionKernel k = small_kernel();
  auto r = dd::solve_equilibrium(k);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(k.magnetic_axis && k.x_point && k.b_r && k.b_z);
  EXPECT_EQ(k.magnetic_axis->first, r.value().axis_r);
  EXPECT_EQ(k.x_point->second, r.value().x_point_z);
  EXPECT_EQ(k.psi_axis, r.value().psi_axis);
  EXPECT_EQ(k.psi_boundary, r.value().psi_boundary);
  // B_Z = (1/R) dpsi/dR at an interior point, centred difference.
  const std::size_t i = 8, j = 5;
  // Column j runs along R, so the difference uses psi(i, j±1) over 2*dr = 0.25 and divides by R =
  // 1 + 5*0.125 = 1.625.
  const double expected = (k.psi(i, j + 1) - k.psi(i, j - 1)) / (2.0 * k.grid.dr) / k.grid.rr(i, j);
  EXPECT_NEAR((*k.b_z)(i, j), expected, std::fabs(expected) * 1e-12);
}

TEST(FusionKernel, ImpossibleGridIsAnAllocationFailure) {
  auto cfg = dd::parse_reactor_config(kSmall);
  ASSERT_TRUE(cfg.ok());
  // Each size must throw bad_alloc, including 2^32, whose square wraps to zero in 64-bit
  // arithmetic.
  for (std::uint64_t n : {std::uint64_t{1} << 32, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    dd::ReactorConfig c = cfg.value();
    c.grid_resolution = {n, n};
    EXPECT_THROW((void)dd::make_fusion_kernel(c), std::bad_alloc) << n;
  }
  dd::ReactorConfig c = cfg.value();
  // A zero product must still throw, because the r axis alone cannot hold ~0 points.
  c.grid_resolution = {~std::uint64_t{0}, 0};
  EXPECT_THROW((void)dd::make_fusion_kernel(c), std::bad_alloc);
}

TEST(FusionKernel, SolverMethodNamesFoldOnlyAsciiLetters) {
  // Case folding maps mixed-case ASCII names onto the multigrid (true) and SOR (false) results.
  EXPECT_EQ(dd::parse_solver_method("PiCaRd_MuLtIgRiD"), true);
  EXPECT_EQ(dd::parse_solver_method("Sor"), false);
  EXPECT_FALSE(dd::parse_solver_method(std::string_view("sor\0", 4)).has_value());
  // A non-ASCII byte sequence is not case-folded and is rejected.
  EXPECT_FALSE(dd::parse_solver_method("\xC5\x9Aor").has_value());
  // The message quotes the name verbatim, including the leading space.
  EXPECT_EQ(dd::unknown_solver_method_message(" mg"), "Unknown solver method ' mg'. Use 'sor' or 'multigrid'.");
}

TEST(VacuumFlux, AxisAndSelfPointsGetNothing) {
  // An evaluation point at R = 0 contributes zero flux rather than an error.
  auto g = dd::coil_green_function(2.0, 0.5, 0.0, 0.1, 1e-6);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value(), 0.0);
  auto self = dd::coil_green_function(2.0, 0.5, 2.0, 0.5, 1e-6);
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self.value(), 0.0);
  // A negative radius produces a non-finite contribution, and that is reported as a configuration
  // error.
  auto neg = dd::coil_green_function(2.0, 0.5, -1.0, 0.5, 1e-6);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().message(), "Configuration error: vacuum field coil flux contribution became non-finite");
}

}  // namespace
