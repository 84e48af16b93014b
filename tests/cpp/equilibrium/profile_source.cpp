// External-profile current source and particle-current blend. Python cannot
// reach either path; the references are the profile formulas evaluated here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/grid.hpp"
#include "equilibrium/profile_source.hpp"

namespace {

using dd::Array2;
using dd::FusionError;
using dd::PedestalParams;

// This is passed as mu0 to the routine under test and is also used by the local formulas, so both
// sides divide by the same constant.
constexpr double kMu0 = 1.25663706212e-6;

double pedestal(const PedestalParams& p, double psi_n) {
  // The width is floored at 1e-8 and the ped_top magnitude is floored at 1e-8, so neither division
  // can be by zero.
  const double w = std::fabs(p.ped_width) > 1e-8 ? std::fabs(p.ped_width) : 1e-8;
  const double t = std::fmax(std::fabs(p.ped_top), 1e-8);
  const double x = psi_n / t;
  // The result is a tanh step of height ped_height centred on ped_top, plus a core parabola
  // core_alpha (1 - (psi_n/ped_top)^2) that is clipped to zero past ped_top. For the default
  // record at psi_n = 0.92 the tanh term is 0 and the core term is 0, so the value is 0.5.
  return 0.5 * p.ped_height * (1.0 + std::tanh((p.ped_top - psi_n) / w)) + p.core_alpha * std::fmax(1.0 - x * x, 0.0);
}

// 3 x 4 grid on R in [1, 2.5], Z in [-1, 1]; psi = psi_axis + psi_n (d = 1).
struct Fixture {
  // There are four R points 1, 1.5, 2, 2.5 (dr = 0.5) and three Z points -1, 0, 1 (dz = 1). Array2
  // is indexed (row = Z, column = R).
  dd::Grid grid = dd::make_grid(4, 3, 1.0, 2.5, -1.0, 1.0);
  // With axis 0 and boundary 1 the normalised flux equals psi, so the value 5 lies outside [0, 1)
  // and contributes nothing.
  Array2 psi{3, 4, 5.0};  // psi_n = 5 everywhere: outside the plasma
};

TEST(ProfileSource, ShapeFollowsBothPedestalProfiles) {
  Fixture f;
  f.psi(1, 1) = 0.0;   // axis, R = 1.5
  f.psi(1, 2) = 0.95;  // pedestal region, R = 2.0
  PedestalParams p;    // defaults 0.92, 0.05, 1.0, 0.3
  PedestalParams ff{0.8, 0.1, 2.0, -0.5};
  // The arguments are flux, grid, psi_axis 0, psi_boundary 1, mu0, a target current of 2e6, then
  // the p' record and the FF' record.
  auto out = dd::update_source_profiles(f.psi, f.grid, 0.0, 1.0, kMu0, 2.0e6, p, ff);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const Array2& j = out.value();

  // This is the source before normalisation: half of the FF' profile over mu0 R, plus half of R
  // times the p' profile. Only ratios are compared, because renormalising multiplies every point
  // by the same factor.
  auto unscaled = [&](double psi_n, double r) {
    return 0.5 * ((1.0 / (kMu0 * r)) * pedestal(ff, psi_n)) + 0.5 * (r * pedestal(p, psi_n));
  };
  EXPECT_NEAR(j(1, 1) / j(1, 2), unscaled(0.0, 1.5) / unscaled(0.95, 2.0), 1e-14);
  // Renormalised to the target current; every other point is outside.
  double sum = 0.0;
  for (double v : j.data) sum += v;
  // The integral is the plain sum times the cell area, here 0.5 x 1.
  EXPECT_NEAR(sum * f.grid.dr * f.grid.dz, 2.0e6, 2.0e6 * 1e-14);
  EXPECT_EQ(j(0, 0), 0.0);
  // Axis value of the default profile: 0.5 (1 + tanh(18.4)) + 0.3.
  EXPECT_NEAR(pedestal(p, 0.0), 1.3, 1e-12);
}

TEST(ProfileSource, NarrowPedestalWidthIsFloored) {
  Fixture f;
  f.psi(1, 1) = 0.0;
  // With the floor the point sits at -0.2 widths; with the raw width of 1e-9 it would sit at -2.
  f.psi(1, 2) = 0.5 + 2e-9;  // 0.2 widths of 1e-8 past the pedestal top
  PedestalParams narrow{0.5, 1e-9, 1.0, 0.0};
  // Both records are the same, with height 1 and no core term, so the axis value 0.5 (1 +
  // tanh(5e7)) rounds to 1.
  auto out = dd::update_source_profiles(f.psi, f.grid, 0.0, 1.0, kMu0, 1.0, narrow, narrow);
  ASSERT_TRUE(out.ok());
  // Relative to the axis value (1 for this record), then the radial weights.
  const double expected = (1.0 + std::tanh((0.5 - f.psi(1, 2)) / 1e-8)) / 2.0;
  EXPECT_NEAR(expected, (1.0 + std::tanh(-0.2)) / 2.0, 1e-8);
  const double r1 = 1.5, r2 = 2.0;
  // These are the radial weights of the FF' and p' halves; because the records are identical, the
  // profile factor is shared by both halves.
  const double w1 = 0.5 / (kMu0 * r1) + 0.5 * r1, w2 = 0.5 / (kMu0 * r2) + 0.5 * r2;
  EXPECT_NEAR(out.value()(1, 2) / out.value()(1, 1), expected * w2 / w1, 1e-14);
}

TEST(ProfileSource, NoPlasmaGivesZeros) {
  Fixture f;
  // Every point is outside the plasma, so the integral is zero; the result is all zeros rather
  // than an error, even with a nonzero target.
  auto out = dd::update_source_profiles(f.psi, f.grid, 0.0, 1.0, kMu0, 1e6, {}, {});
  ASSERT_TRUE(out.ok());
  for (double v : out.value().data) EXPECT_EQ(v, 0.0);
}

TEST(ProfileSource, Failures) {
  Fixture f;
  auto msg = [&](const Array2& psi, double axis, double boundary, PedestalParams p, PedestalParams ff,
                 const dd::Grid* grid = nullptr) {
    auto r = dd::update_source_profiles(psi, grid ? *grid : f.grid, axis, boundary, kMu0, 1e6, p, ff);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FusionError::Kind::Config);
    // An unexpected success returns an empty string, so the comparison fails instead of reading an
    // error that does not exist.
    return r.ok() ? std::string() : r.error().message();
  };
  EXPECT_EQ(msg(f.psi, 0.0, 1.0, PedestalParams{0.0, 0.05, 1.0, 0.3}, {}),
            "Configuration error: params_p.ped_top must be finite and > 0, got 0");
  EXPECT_EQ(msg(f.psi, 0.0, 1.0, {}, PedestalParams{0.9, std::nan(""), 1.0, 0.3}),
            "Configuration error: params_ff.ped_width must be finite and > 0, got NaN");
  // The boundary is 5e-10 away from the axis, which is below the 1e-9 floor on the flux
  // denominator.
  EXPECT_EQ(msg(f.psi, 0.0, 5e-10, {}, {}),
            "Configuration error: source update flux denominator must satisfy |psi_boundary-psi_axis| >= "
            "0.000000001, got 0.0000000005");

  dd::Grid through_axis = dd::make_grid(4, 3, -0.5, 1.0, -1.0, 1.0);  // R = -0.5, 0, 0.5, 1
  Array2 psi = f.psi;
  // A psi_n of 0.25 puts row 2, column 1 inside the plasma at R = 0. The message reports the point
  // as (row, column).
  psi(2, 1) = 0.25;
  EXPECT_EQ(msg(psi, 0.0, 1.0, {}, {}, &through_axis),
            "Configuration error: profile source update requires R > 0 inside plasma at (2, 1), got 0");
}

// ---------------------------------------------------------------------------

struct BlendFixture {
  dd::Grid grid = dd::make_grid(4, 3, 1.0, 2.5, -1.0, 1.0);
  Array2 fluid{3, 4};
  Array2 particle{3, 4};
  BlendFixture() {
    for (std::size_t k = 0; k < 12; ++k) {
      // The fluid values 1..12 sum to 78. The particle map is 4 at k = 0, 3, 6, 9 and 0 elsewhere,
      // so it sums to 16.
      fluid.data[k] = 1.0 + static_cast<double>(k);
      particle.data[k] = k % 3 == 0 ? 4.0 : 0.0;
    }
  }
  double integral(const Array2& a) const {
    double s = 0.0;
    for (double v : a.data) s += v;
    // This is the rectangle-rule integral: sum times dr dz, which is 0.5 here.
    return s * grid.dr * grid.dz;
  }
};

TEST(ParticleBlend, MixesAndRenormalises) {
  BlendFixture f;
  for (double c : {0.0, 0.25, 1.0}) {
    auto out = dd::blend_particle_current(f.fluid, f.particle, f.grid, 3.0e5, c);
    ASSERT_TRUE(out.ok()) << out.error().message();
    Array2 mix(3, 4);
    // The particle map is weighted by c and the fluid map by 1 - c, then the mix is scaled to the
    // target. For c = 0.25 the mix sums to 0.25*16 + 0.75*78 = 62.5, its integral is 31.25, and
    // the scale is 3e5 / 31.25 = 9600.
    for (std::size_t k = 0; k < 12; ++k) mix.data[k] = f.particle.data[k] * c + f.fluid.data[k] * (1.0 - c);
    const double scale = 3.0e5 / f.integral(mix);
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so the routine may order its
    // arithmetic differently.
    for (std::size_t k = 0; k < 12; ++k) EXPECT_DOUBLE_EQ(out.value().data[k], mix.data[k] * scale) << c << " " << k;
    EXPECT_NEAR(f.integral(out.value()), 3.0e5, 1e-9);
  }
}

TEST(ParticleBlend, ZeroMaps) {
  BlendFixture f;
  Array2 zero(3, 4);
  auto quiet = dd::blend_particle_current(zero, zero, f.grid, 0.0, 0.5);
  ASSERT_TRUE(quiet.ok());
  for (double v : quiet.value().data) EXPECT_EQ(v, 0.0);
  // The same zero maps cannot be scaled to a nonzero target and fail.
  auto loud = dd::blend_particle_current(zero, zero, f.grid, 1e6, 0.5);
  ASSERT_FALSE(loud.ok());
  EXPECT_EQ(loud.error().message(),
            "Physics constraint violated: cannot renormalize blended current: |i_current| <= 0.000000001 while "
            "|i_target| > 0.000000001");
}

TEST(ParticleBlend, Failures) {
  BlendFixture f;
  auto msg = [](dd::Result<Array2> r) {
    EXPECT_FALSE(r.ok());
    if (r.ok()) return std::string();
    // Every blend failure here is a physics violation, unlike the configuration errors of the
    // profile source.
    EXPECT_EQ(r.error().kind, FusionError::Kind::PhysicsViolation);
    return r.error().message();
  };
  const std::string pv = "Physics constraint violated: ";
  EXPECT_EQ(msg(dd::blend_particle_current(f.fluid, f.particle, dd::make_grid(0, 3, 1, 2, -1, 1), 1.0, 0.5)),
            pv + "particle current blend requires non-empty grid dimensions");
  Array2 transposed(4, 3);
  EXPECT_EQ(msg(dd::blend_particle_current(f.fluid, transposed, f.grid, 1.0, 0.5)),
            pv + "Particle-current blend shape mismatch: expected (3, 4), fluid (3, 4), particle (4, 3)");
  // Coupling values 0 and 1 pass above, so the range is inclusive; anything just past 1 fails.
  EXPECT_EQ(msg(dd::blend_particle_current(f.fluid, f.particle, f.grid, 1.0, 1.0000001)),
            pv + "particle_coupling must be finite and in [0, 1]");
  EXPECT_EQ(msg(dd::blend_particle_current(f.fluid, f.particle, f.grid, 1.0, std::nan(""))),
            pv + "particle_coupling must be finite and in [0, 1]");
  EXPECT_EQ(msg(dd::blend_particle_current(f.fluid, f.particle, f.grid, INFINITY, 0.5)), pv + "i_target must be finite");
  Array2 poisoned = f.particle;
  poisoned(2, 3) = std::nan("");
  // A NaN particle value is rejected even at coupling 0, where it would carry no weight.
  EXPECT_EQ(msg(dd::blend_particle_current(f.fluid, poisoned, f.grid, 1.0, 0.0)),
            pv + "fluid_j_phi and particle_j_phi must be finite");
  Array2 huge = f.fluid;
  // Each value is finite, but the sum of twelve of them overflows to infinity. This is reported
  // separately from non-finite inputs.
  for (double& v : huge.data) v = 1e308;
  EXPECT_EQ(msg(dd::blend_particle_current(huge, f.particle, f.grid, 1.0, 0.0)),
            pv + "blended current integral became non-finite");
}

}  // namespace
