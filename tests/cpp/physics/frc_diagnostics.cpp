// Diagnostics paths that the analytic profiles never reach: fields without a
// sign change, signed-zero nulls and short profiles.
#include <gtest/gtest.h>

#include <vector>

#include "base/error.hpp"
#include "physics/frc_equilibrium.hpp"

using namespace dd::frc;
using V = std::vector<double>;

namespace {

FrcInputs inputs() {
  FrcInputs in;
  in.n0 = 1e19;
  in.t_i_ev = 100.0;
  in.t_e_ev = 50.0;
  in.r_s = 1.5;
  in.b_ext = 1.0;
  return in;
}

FrcResult<FrcEquilibrium> run(const V& b_z, const V& j = V(5, 0.0)) {
  const V rho = {0.0, 1.0, 2.0, 3.0, 4.0};
  const V psi = {0.0, 1.0, 3.0, 4.0, 4.5};
  return compute_frc_diagnostics(inputs(), rho, psi, b_z, j, 1e-10, 0.0, 0.1, V(5, 1.0), V(5, 0.0));
}

}  // namespace

TEST(FrcFieldNull, WithoutSignChangeTakesTheFirstWeakestPoint) {
  auto eq = run(V{3.0, 0.5, 2.0, 0.5, 4.0});
  ASSERT_TRUE(eq.ok());
  EXPECT_EQ(eq.value().R_null, 1.0);
  EXPECT_EQ(eq.value().separatrix_index, 1u);
  EXPECT_FALSE(eq.value().field_reversal_passed);
}

TEST(FrcFieldNull, SignedZerosCountAsASignChange) {
  auto eq = run(V{1.0, 0.0, -0.0, -1.0, -2.0});
  ASSERT_TRUE(eq.ok());
  EXPECT_EQ(eq.value().R_null, 1.0);
  // Linear crossing between the points around the first sign-bit change.
  auto lin = run(V{1.0, 3.0, -1.0, -1.0, -2.0});
  ASSERT_TRUE(lin.ok());
  EXPECT_EQ(lin.value().R_null, 1.0 - (2.0 - 1.0) * (3.0 / (-1.0 - 3.0)));
  EXPECT_EQ(lin.value().separatrix_index, 2u);  // 1.75: nearer to 2 than to 1
  // A null halfway between two grid points takes the first of them.
  auto tie = run(V{1.0, 1.0, 1.0, -1.0, -2.0});
  ASSERT_TRUE(tie.ok());
  EXPECT_EQ(tie.value().R_null, 2.5);
  EXPECT_EQ(tie.value().separatrix_index, 2u);
}

TEST(FrcDiagnostics, ShortCurrentProfileIsAnInternalFailure) {
  EXPECT_THROW((void)run(V(5, 1.0), V(3, 0.0)), dd::InternalError);
}
