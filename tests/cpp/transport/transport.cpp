// Radial transport step: the documented diffusivities of the constructed
// state, the edge barrier, invariants after a step, restoring dt, and the
// implicit half-step checked against a dense solve of the same system.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "transport/transport.hpp"

using dd::TransportSolver;

namespace {

// Builds the default solver and takes one step with the given auxiliary power and dt. A failed
// step is recorded as a non-fatal test failure, and the solver is still returned so the caller's
// checks report the state it was left in.
TransportSolver stepped(double p_aux, double dt) {
  TransportSolver s = dd::make_transport_solver();
  auto st = dd::transport_step(s, p_aux, dt);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return s;
}

}  // namespace

// The grid spacing is 1/49, and summing it leaves the last rho one ulp below 1. Electron
// temperature falls from 10.1 on the axis to about 0.1 at the edge, which fits 10.1 - 10 rho^2.
TEST(TransportSolver, ConstructedState) {
  const TransportSolver s = dd::make_transport_solver();
  ASSERT_EQ(s.rho.size(), 50u);
  EXPECT_EQ(s.rho[49], 0.9999999999999999);
  EXPECT_EQ(s.t_e_kev[0], 10.1);
  EXPECT_NEAR(s.t_e_kev[49], 0.1, 1e-13);
  EXPECT_EQ(s.t_i_kev, s.t_e_kev);
  EXPECT_EQ(s.n_e_19[0], 10.5);
  EXPECT_EQ(s.dt, 0.01);
}

// With no neoclassical or turbulence terms, chi is max(-2 - g, 0) * 5 + 0.5. The gradient g is -20
// rho, so chi sits at the 0.5 floor until rho passes 0.1. At index 5, rho = 5/49 ≈ 0.102, which
// gives 0.704.
TEST(TransportSolver, DocumentedDiffusivities) {
  const TransportSolver s = stepped(0.0, 0.01);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.chi[i], 0.5) << i;
  EXPECT_NEAR(s.chi[5], 0.704, 1e-3);
  EXPECT_NEAR(s.chi[6], 2.745, 1e-3);
  EXPECT_NEAR(s.chi[48], 88.46, 1e-2);
  // The last point uses a one-sided difference: -10 (1 - (48/49)^2) * 49 ≈ -19.80, so chi = 17.80
  // * 5 + 0.5 ≈ 89.48, not the 90.5 that the exact gradient would give.
  EXPECT_NEAR(s.chi[49], 89.48, 1e-2);
  // Centred gradient -20 rho at an interior point: chi = (-2 + 20 rho) 5 + 0.5.
  const double rho = s.rho[20];
  EXPECT_NEAR(s.chi[20], (20.0 * rho - 2.0) * 5.0 + 0.5, 1e-9);
}

// Exactly 30 MW changes nothing, so the threshold is strict. Above it, only the last two points
// change: point 49 is scaled by 0.08 and point 48 by about 0.706.
TEST(TransportSolver, EdgeBarrierAboveThirtyMegawatts) {
  const TransportSolver low = stepped(0.0, 0.01);
  const TransportSolver at30 = stepped(30.0, 0.01);
  const TransportSolver high = stepped(50.0, 0.01);
  EXPECT_EQ(at30.chi, low.chi);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(high.chi[i], low.chi[i]) << i;
  EXPECT_NEAR(high.chi[48] / low.chi[48], 0.706, 1e-3);
  EXPECT_NEAR(high.chi[49] / low.chi[49], 0.08, 1e-12);
}

// Every combination of power and dt, run as five step-then-evolve rounds, must keep both ends
// pinned, keep the ion profile equal to the electron one, and keep the interior within [0.1, 100].
TEST(TransportSolver, InvariantsAfterSteps) {
  for (double p : {0.0, 10.0, 50.0}) {
    for (double dt : {0.001, 0.01, 0.5}) {
      TransportSolver s = dd::make_transport_solver();
      for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(dd::transport_step(s, p, dt));
        ASSERT_TRUE(dd::transport_evolve(s, p));
      }
      EXPECT_EQ(s.t_e_kev[0], 10.1);
      EXPECT_EQ(s.t_e_kev[49], 0.1);
      EXPECT_EQ(s.t_i_kev[49], 0.1);
      EXPECT_EQ(s.t_i_kev, s.t_e_kev);
      for (int i = 1; i < 49; ++i) {
        EXPECT_GE(s.t_e_kev[i], 0.1);
        EXPECT_LE(s.t_e_kev[i], 100.0);
      }
      // dt ends at its constructed 0.01, whatever dt was passed to transport_step.
      EXPECT_EQ(s.dt, 0.01);
    }
  }
  // The implicit system's axis row holds 0.1, which pulls point 1 down.
  EXPECT_NEAR(stepped(0.0, 0.01).t_e_kev[1], 4.14, 5e-3);
}

// Rebuilds one step by hand: the explicit evolve with the step's own chi and dt, followed by a
// half-weighted implicit system solved densely.
TEST(TransportSolver, ImplicitStepSolvesItsSystem) {
  const double p = 20.0, dt = 0.05;
  const TransportSolver after = stepped(p, dt);
  // Same diffusivity, explicit step alone with the argument dt.
  TransportSolver mid = dd::make_transport_solver();
  mid.chi = after.chi;
  mid.dt = dt;
  ASSERT_TRUE(dd::transport_evolve(mid, p));
  const int n = 50;
  // Rows 0 and n-1 stay identity rows with right-hand side 0.1, so both ends of the solution come
  // out as 0.1.
  Eigen::MatrixXd a = Eigen::MatrixXd::Identity(n, n);
  Eigen::VectorXd rhs = Eigen::VectorXd::Constant(n, 0.1);
  // d is the grid spacing and h is half of it. The faces at r ± h carry the cylindrical factor (r
  // ± h)/r and the mean of the chi values on either side of the face.
  const double d = mid.rho[1] - mid.rho[0], h = 0.5 * d;
  for (int i = 1; i < n - 1; ++i) {
    const double r = mid.rho[i];
    const double ce = 0.5 * (after.chi[i] + after.chi[i + 1]) * (r + h) / (d * d * r);
    const double cw = 0.5 * (after.chi[i] + after.chi[i - 1]) * (r - h) / (d * d * r);
    // The 0.5 weighting makes this half of an explicit-plus-implicit split. The diagonal is 1 +
    // dt/2 (ce + cw).
    a(i, i) = 1.0 + 0.5 * dt * (ce + cw);
    a(i, i + 1) = -0.5 * dt * ce;
    a(i, i - 1) = -0.5 * dt * cw;
    rhs[i] = mid.t_e_kev[i];
  }
  const Eigen::VectorXd x = a.partialPivLu().solve(rhs);
  for (int i = 1; i < n - 1; ++i) {
    // The solver's output is compared after the same [0.1, 100] clamp, with a tolerance relative
    // to the size of the solution.
    EXPECT_NEAR(after.t_e_kev[i], std::fmin(std::fmax(x[i], 0.1), 100.0), 1e-10 * (1.0 + std::fabs(x[i]))) << i;
  }
}

// The neoclassical chi is added to the gradient term, and the sum is multiplied by f = clamp(1 +
// rho^2 * coupling * root_q, 1, 3).
TEST(TransportSolver, OptionalNeoclassicalAndTurbulenceTerms) {
  TransportSolver s = dd::make_transport_solver();
  s.neoclassical = dd::default_neoclassical_params();
  s.turb_coupling = 0.5;
  s.turb_amplitudes = {0.1, 0.2};
  const std::vector<double> t0 = s.t_e_kev;
  ASSERT_TRUE(dd::transport_step(s, 0.0, 0.01));
  // Amplitude k is weighted by k + 1: sqrt(0.01 + 0.16) ≈ 0.412. At rho = 1 with coupling 0.5 this
  // gives f ≈ 1.206.
  const double root_q = std::sqrt(0.1 * 0.1 + (2 * 0.2) * (2 * 0.2));
  for (int i : {0, 10, 30, 49}) {
    // Uses the profile from before the step, because chi is computed from it. The ends use
    // one-sided differences and the interior uses centred ones, all with spacing 1/49.
    const double g = i == 0 ? (t0[1] - t0[0]) * 49.0
                            : i == 49 ? (t0[49] - t0[48]) * 49.0 : (t0[i + 1] - t0[i - 1]) * 49.0 / 2.0;
    const double neo = dd::chang_hinton_chi(*s.neoclassical, s.rho[i], t0[i], s.n_e_19[i], s.neoclassical->q_profile[i]);
    const double f = std::fmin(std::fmax(1.0 + s.rho[i] * s.rho[i] * 0.5 * root_q, 1.0), 3.0);
    EXPECT_NEAR(s.chi[i], (std::fmax(-2.0 - g, 0.0) * 5.0 + neo) * f, 1e-9 * (1 + s.chi[i])) << i;
  }
}

// After a failure, dt keeps 0.01 even though 0.3 was requested.
TEST(TransportSolver, FailuresKeepDtAndReportIndex) {
  TransportSolver s = dd::make_transport_solver();
  s.t_e_kev[3] = std::numeric_limits<double>::quiet_NaN();
  auto st = dd::transport_step(s, 1.0, 0.3);
  ASSERT_FALSE(st);
  // The centred gradient at point 2 reads T_3 first.
  EXPECT_EQ(st.error().message(), "Configuration error: transport gradient became non-finite at index 2");
  EXPECT_EQ(s.dt, 0.01);
  EXPECT_EQ(s.chi[2], 0.5);  // the failing point keeps its old value

  TransportSolver axis = dd::make_transport_solver();
  // An infinite axis value is reported as a non-finite profile at index 0, not as a gradient
  // error.
  axis.t_e_kev[0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dd::transport_step(axis, 0.0, 0.1).error().message(),
            "Configuration error: transport profile contains non-finite values at index 0");

  // An interior rho of zero is rejected by evolve, since the face factors divide by r.
  TransportSolver z = dd::make_transport_solver();
  z.rho[5] = 0.0;
  auto ev = dd::transport_evolve(z, 0.0);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "Configuration error: transport evolve requires finite rho > 0 at interior index 5, got 0");

  // A single radial point fails both calls, with distinct messages naming evolve and update.
  TransportSolver tiny = dd::make_transport_solver();
  tiny.rho.resize(1);
  EXPECT_EQ(dd::transport_evolve(tiny, 0.0).error().message(),
            "Configuration error: transport evolve requires at least 2 radial points");
  EXPECT_EQ(dd::transport_step(tiny, 0.0, 0.1).error().message(),
            "Configuration error: transport update requires at least 2 radial points");
  EXPECT_EQ(tiny.dt, 0.01);

  TransportSolver bad_dt = dd::make_transport_solver();
  bad_dt.dt = 0.0;
  EXPECT_EQ(dd::transport_evolve(bad_dt, 0.0).error().message(),
            "Configuration error: transport evolve requires finite dt > 0, got 0");
}
