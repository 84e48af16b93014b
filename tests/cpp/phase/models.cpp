// UPDE and Kuramoto models against straight transcriptions of their update
// rules, evaluated here one oscillator at a time. The threaded runs are
// replayed with the same chunk sums, so they must match to the bit too.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "phase/kuramoto.hpp"
#include "phase/phase_common.hpp"
#include "phase/pool.hpp"
#include "phase/sincos.hpp"
#include "phase/upde.hpp"
#include "lane_paths.hpp"

namespace {

using Vec = std::vector<double>;

// Reference wrap into [-pi, pi): fmod keeps the sign of x + pi, so a negative remainder is first
// lifted by 2 pi. For example, with x = -pi - 0.1, fmod gives -0.1, lifting gives 2 pi - 0.1, and
// the result is pi - 0.1.
double wrap_ref(double x) {
  double y = std::fmod(x + 3.141592653589793, 6.283185307179586);
  if (y < 0) y = y + 6.283185307179586;
  return y - 3.141592653589793;
}

// Compares bit patterns, so -0.0 against +0.0, or two different NaNs, count as a mismatch; the
// comparison stops at the first mismatching element.
void expect_same_bits(const Vec& a, const Vec& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i]))
        << what << "[" << i << "]: " << a[i] << " vs " << b[i];
}

// Deterministic for each seed, so calls with the same arguments return the same vector.
Vec random_vec(std::size_t n, double lo, double hi, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  Vec v(n);
  for (auto& x : v) x = u(g);
  return v;
}

// One UPDE tick written out from the model's equations, serially.
struct TickRef {
  // Per-oscillator new phase and rate; per-layer order parameter R, mean phase Psi and V, the mean
  // of 1 - cos(theta1 - psi); then the same three globally.
  Vec theta1, dtheta, R, Psi, V;
  double Rg = 0, Psig = 0, Vg = 0;
};
// Layer l owns the oscillators from off[l] up to off[l+1]. k and al are L by L matrices read at e
// * L + l, where e is the source layer. Sums that start from -0.0 pass their first term through
// unchanged, because -0.0 is the exact additive identity.
TickRef upde_tick_ref(const Vec& th, const Vec& om, const std::vector<std::uint64_t>& off, double dt, double psi,
                      double g, double gam, const Vec& k, const Vec& al, const Vec& ze, bool wrap) {
  const std::size_t L = off.size() - 1, N = th.size();
  Vec c(N), s(N);
  dd::batch_sincos_scalar(th.data(), c.data(), s.data(), N);
  TickRef r{Vec(N), Vec(N), Vec(L), Vec(L), Vec(L)};
  for (std::size_t l = 0; l < L; ++l) {
    // Empty layers are skipped and keep R = Psi = 0 from the value-initialised vectors.
    if (off[l + 1] == off[l]) continue;
    double C = -0.0, S = -0.0;
    for (auto i = off[l]; i < off[l + 1]; ++i) C += c[i], S += s[i];
    const double n = double(off[l + 1] - off[l]);
    C /= n, S /= n;
    // R is the length of the layer's mean unit phasor and Psi is its angle.
    r.R[l] = std::sqrt(S * S + C * C);
    r.Psi[l] = std::atan2(S, C);
  }
  if (N) {
    double C = -0.0, S = -0.0;
    for (std::size_t i = 0; i < N; ++i) C += c[i], S += s[i];
    C /= double(N), S /= double(N);
    r.Rg = std::sqrt(S * S + C * C);
    r.Psig = std::atan2(S, C);
  }
  for (std::size_t l = 0; l < L; ++l) {
    double A = 0.0, B = 0.0;
    for (std::size_t e = 0; e < L; ++e) {
      const std::size_t i = e * L + l;
      // Self-coupling uses the layer's own R; coupling from another layer e is scaled by 1 + gam
      // (1 - R_e), so when gam > 0 a less coherent source layer pushes harder.
      const double w = e == l ? k[i] * g * r.R[l] : ((1.0 - r.R[e]) * gam + 1.0) * g * k[i] * r.R[e];
      A += w * std::sin(r.Psi[e] - al[i]);
      B += w * std::cos(r.Psi[e] - al[i]);
    }
    // The drive term is added only when ze[l] is non-zero, with its operands in the order the
    // bit-for-bit comparison expects.
    if (ze[l] != 0.0) A = ze[l] * std::sin(psi) + A, B = std::cos(psi) * ze[l] + B;
    for (auto i = off[l]; i < off[l + 1]; ++i) {
      // dtheta = omega + A cos(theta) - B sin(theta), written in the exact order of operations
      // that the bit comparison relies on.
      r.dtheta[i] = c[i] * A + om[i] - s[i] * B;
      r.theta1[i] = dt * r.dtheta[i] + th[i];
      if (wrap) r.theta1[i] = wrap_ref(r.theta1[i]);
    }
  }
  double vg = -0.0;
  for (std::size_t l = 0; l < L; ++l) {
    if (off[l + 1] == off[l]) continue;
    double v = -0.0;
    for (auto i = off[l]; i < off[l + 1]; ++i) v += 1.0 - std::cos(r.theta1[i] - psi);
    r.V[l] = v / double(off[l + 1] - off[l]);
  }
  for (std::size_t i = 0; i < N; ++i) vg += 1.0 - std::cos(r.theta1[i] - psi);
  // With no oscillators, V_global is 0 rather than 0/0.
  r.Vg = N ? vg / double(N) : 0.0;
  return r;
}

struct UpdeCase {
  std::vector<std::uint64_t> off;
  Vec th, om, k, al, ze;
};
// Seeds seed to seed + 4 give each input its own stream; N is the last offset, and L is one less
// than the number of offsets.
UpdeCase upde_case(std::vector<std::uint64_t> off, std::uint64_t seed) {
  const std::size_t L = off.size() - 1, N = off.back();
  return {off, random_vec(N, -3.1, 3.1, seed), random_vec(N, -1.0, 1.0, seed + 1), random_vec(L * L, 0.0, 2.0, seed + 2),
          random_vec(L * L, -0.5, 0.5, seed + 3), random_vec(L, 0.0, 0.3, seed + 4)};
}

// wrap_block on consecutive blocks of xs (the tail left out), against wrap_ref.
template <class V>
void wrap_blocks_match(const Vec& xs) {
  // Each block of B values fills kWrapBlock vectors of L lanes; a trailing partial block is not
  // checked.
  constexpr std::size_t L = dd::lanes_of<V>, B = dd::kWrapBlock * L;
  for (std::size_t i = 0; i + B <= xs.size(); i += B) {
    V x[dd::kWrapBlock];
    for (std::size_t k = 0; k < dd::kWrapBlock; ++k) x[k] = dd::load<V>(xs.data() + i + k * L);
    dd::wrap_block(x);
    // Element i + j sits in lane j % L of vector j / L.
    for (std::size_t j = 0; j < B; ++j)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(x[j / L][j % L]), std::bit_cast<std::uint64_t>(wrap_ref(xs[i + j])))
          << L << " lanes, " << xs[i + j];
  }
}

}  // namespace

TEST(WrapPhase, FastPathsEqualTheRemainderFormula) {
  // The range of ±40 spans several periods on each side, so many inputs need more than one shift
  // of 2 pi.
  Vec xs = random_vec(200000, -40.0, 40.0, 3);
  for (double x : {3.141592653589793, -3.141592653589793, -3.1415926535897936, 3.1415926535897936, 0.0, -0.0,
                   9.42477796076938, -9.42477796076938, 15.707963267948966, 1e300, -1e300, 5e-324})
    xs.push_back(x);
  // The odd multiples of pi, k 2pi - pi, and their neighbouring doubles sit on the wrap boundary,
  // where rounding decides which side a value lands on.
  for (int k = -6; k <= 6; ++k) {
    const double a = k * 6.283185307179586 - 3.141592653589793;
    xs.insert(xs.end(), {a, std::nextafter(a, 1e9), std::nextafter(a, -1e9)});
  }
  for (double x : xs)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(dd::wrap_phase(x)), std::bit_cast<std::uint64_t>(wrap_ref(x))) << x;
  EXPECT_EQ(dd::wrap_phase(3.141592653589793), -3.141592653589793);
  EXPECT_EQ(dd::wrap_phase(-3.141592653589793), -3.141592653589793);
  // For the double just below -pi, x + pi is a tiny negative number; lifting it by 2 pi rounds
  // back to exactly 2 pi, so the result is +pi.
  EXPECT_EQ(dd::wrap_phase(-3.1415926535897936), 3.141592653589793);
  // fmod of an infinity is NaN.
  EXPECT_TRUE(std::isnan(dd::wrap_phase(INFINITY)));
}

TEST(WrapPhase, OneFarLaneSendsItsBlockToTheRemainder) {
  // Phases that take the common route, with one special value in every third
  // block of each lane type, at a lane that moves from block to block.
  Vec specials = {3.141592653589793, -3.1415926535897936, 9.42477796076938, -9.42477796076938, 15.707963267948966,
                  1e300, -1e300, 5e-324, -0.0, NAN, -NAN, INFINITY, -INFINITY};
  for (int k = -6; k <= 6; ++k) {
    const double a = k * 6.283185307179586 - 3.141592653589793;
    specials.insert(specials.end(), {a, std::nextafter(a, 1e9), std::nextafter(a, -1e9)});
  }
  Vec blocks = random_vec(specials.size() * 97, -15.0, 9.0, 4);
  // Placing special m at offset m % 32 within its 97-value stretch puts it at a different lane and
  // block position each time.
  for (std::size_t m = 0; m < specials.size(); ++m) blocks[m * 97 + m % 32] = specials[m];
  wrap_blocks_match<dd::D2>(blocks);
  wrap_blocks_match<dd::D4>(blocks);
  wrap_blocks_match<dd::D8>(blocks);
}

TEST(UpdeTick, MatchesTheEquationsBitForBitOnEitherSideOfThePoolThreshold) {
  // 4095 stays serial, 4096 and more go through the pool; empty layers included.
  for (auto off : {std::vector<std::uint64_t>{0, 1000, 1000, 4095}, std::vector<std::uint64_t>{0, 3000, 4096},
                   std::vector<std::uint64_t>{0, 0, 7000, 9001, 20000}}) {
    // Seeding with the last offset makes each layout draw different inputs.
    const auto c = upde_case(off, off.back());
    for (bool wrap : {true, false}) {
      // Arguments in order: dt, psi, g, gam, then k, al, ze and wrap, the same as for the
      // reference.
      auto got = dd::upde_tick(c.th, c.om, c.off, 0.05, 0.7, 1.3, 0.4, c.k, c.al, c.ze, wrap);
      ASSERT_TRUE(got.ok());
      const auto ref = upde_tick_ref(c.th, c.om, c.off, 0.05, 0.7, 1.3, 0.4, c.k, c.al, c.ze, wrap);
      const auto& r = got.value();
      expect_same_bits(r.theta1, ref.theta1, "theta1");
      expect_same_bits(r.dtheta, ref.dtheta, "dtheta");
      expect_same_bits(r.R_layer, ref.R, "R_layer");
      expect_same_bits(r.Psi_layer, ref.Psi, "Psi_layer");
      expect_same_bits(r.V_layer, ref.V, "V_layer");
      expect_same_bits({r.R_global, r.Psi_r_global, r.V_global}, {ref.Rg, ref.Psig, ref.Vg}, "globals");
    }
  }
}

TEST(UpdeRun, ThreadedPathReplaysTheChunkSums) {
  const std::size_t T = dd::pool_thread_count();
  // The replay needs the pool's own chunk split, and with a single thread there is nothing to
  // test.
  if (T < 2) GTEST_SKIP() << "needs at least two CPUs";
  const std::vector<std::uint64_t> off{0, 2500, 2500, 6001, 9000};
  const auto c = upde_case(off, 99);
  const std::size_t L = 4, N = 9000, steps = 7;
  const double dt = 0.02, psi = -0.3, g = 0.9, gam = 0.5;
  auto got = dd::upde_run(c.th, c.om, c.off, c.k, c.al, c.ze, dt, psi, g, gam, true, steps);
  ASSERT_TRUE(got.ok());

  // Replay: per-chunk layer sums from +0.0, combined over chunks from +0.0.
  const auto plan = dd::chunk_plan(N, T);
  std::vector<std::size_t> layer_of(N);
  for (std::size_t l = 0; l < L; ++l)
    for (auto i = off[l]; i < off[l + 1]; ++i) layer_of[i] = l;
  Vec th = c.th, Rh, Rg, Vh, Vg;
  for (std::size_t t = 0; t < steps; ++t) {
    Vec cs(N), sn(N);
    dd::batch_sincos_scalar(th.data(), cs.data(), sn.data(), N);
    // One partial sum per layer per chunk, for cosines, sines and V.
    std::vector<Vec> pc(plan.count, Vec(L, 0.0)), ps = pc, pv = pc;
    for (std::size_t j = 0; j < plan.count; ++j)
      for (std::size_t i = j * plan.size; i < std::min(N, (j + 1) * plan.size); ++i)
        pc[j][layer_of[i]] = cs[i] + pc[j][layer_of[i]], ps[j][layer_of[i]] = sn[i] + ps[j][layer_of[i]];
    Vec R(L), Psi(L);
    double gs = 0.0, gc = 0.0;
    for (std::size_t l = 0; l < L; ++l) {
      double S = 0.0, C = 0.0;
      // Chunk partials are combined in chunk order; any other order could change the rounding.
      for (std::size_t j = 0; j < plan.count; ++j) S += ps[j][l], C += pc[j][l];
      const double n = double(off[l + 1] - off[l]);
      // Empty layers, here layer 1, leave R and Psi at zero.
      if (n > 0) R[l] = std::sqrt((C / n) * (C / n) + (S / n) * (S / n)), Psi[l] = std::atan2(S / n, C / n);
      // The global sums are built from the layer totals, not from the oscillators directly.
      gs += S, gc += C;
      Rh.push_back(R[l]);
    }
    Rg.push_back(std::sqrt((gc / double(N)) * (gc / double(N)) + (gs / double(N)) * (gs / double(N))));
    // The per-layer coefficients come from the library's own layer_coupling, so only the sums and
    // the update order are replayed here.
    const auto AB = dd::layer_coupling(L, c.k, c.al, g, gam, psi, c.ze, R, Psi);
    for (std::size_t j = 0; j < plan.count; ++j)
      for (std::size_t i = j * plan.size; i < std::min(N, (j + 1) * plan.size); ++i) {
        const std::size_t l = layer_of[i];
        // Wrapped, because the run was called with wrap = true.
        th[i] = wrap_ref(((cs[i] * AB.A[l] + c.om[i]) - sn[i] * AB.B[l]) * dt + th[i]);
        // V is accumulated from the new phases during the same chunk pass.
        pv[j][l] = (1.0 - std::cos(th[i] - psi)) + pv[j][l];
      }
    double vg = 0.0;
    for (std::size_t l = 0; l < L; ++l) {
      double v = 0.0;
      for (std::size_t j = 0; j < plan.count; ++j) v += pv[j][l];
      const double n = double(off[l + 1] - off[l]);
      Vh.push_back(n > 0 ? v / n : 0.0);
      vg += v;
    }
    Vg.push_back(vg / double(N));
  }
  const auto& r = got.value();
  expect_same_bits(r.theta_final, th, "theta_final");
  expect_same_bits(r.R_layer_hist, Rh, "R_layer_hist");
  expect_same_bits(r.R_global_hist, Rg, "R_global_hist");
  expect_same_bits(r.V_layer_hist, Vh, "V_layer_hist");
  expect_same_bits(r.V_global_hist, Vg, "V_global_hist");
}

TEST(KuramotoRun, ThreadedPathReplaysTheChunkSums) {
  const std::size_t T = dd::pool_thread_count();
  if (T < 2) GTEST_SKIP() << "needs at least two CPUs";
  const std::size_t N = 5001, steps = 9;
  const Vec th0 = random_vec(N, -3.0, 3.0, 5), om = random_vec(N, -1.0, 1.0, 6);
  const double dt = 0.01, k = 2.0, alpha = 0.3, zeta = 0.4, psi = 1.1;
  auto got = dd::kuramoto_run(th0, om, steps, dt, k, alpha, zeta, psi, true);
  ASSERT_TRUE(got.ok());
  const auto plan = dd::chunk_plan(N, T);
  Vec th = th0, Rh, Ph;
  for (std::size_t t = 0; t < steps; ++t) {
    Vec cs(N), sn(N);
    dd::batch_sincos_scalar(th.data(), cs.data(), sn.data(), N);
    double C = 0.0, S = 0.0;
    for (std::size_t j = 0; j < plan.count; ++j) {
      // Chunk partials start from -0.0, while the totals C and S start from +0.0.
      double pc = -0.0, ps = -0.0;
      for (std::size_t i = j * plan.size; i < std::min(N, (j + 1) * plan.size); ++i) pc += cs[i], ps += sn[i];
      C += pc, S += ps;
    }
    C /= double(N), S /= double(N);
    const double R = std::sqrt(S * S + C * C), P = std::atan2(S, C);
    Rh.push_back(R);
    Ph.push_back(P);
    // The mean field K = k R acts through sin(Psi - alpha) and cos(Psi - alpha), which every
    // oscillator shares.
    const double sA = std::sin(P - alpha), cA = std::cos(P - alpha), K = k * R;
    for (std::size_t i = 0; i < N; ++i) {
      // The first product is sin(Psi - alpha - theta) and the last is sin(psi - theta), both
      // expanded with the cos and sin of theta.
      const double d = ((sA * cs[i]) - (cA * sn[i])) * K + om[i] + ((cs[i] * std::sin(psi)) - (sn[i] * std::cos(psi))) * zeta;
      th[i] = wrap_ref(dt * d + th[i]);
    }
  }
  expect_same_bits(got.value().theta_final, th, "theta_final");
  expect_same_bits(got.value().R_hist, Rh, "R_hist");
  expect_same_bits(got.value().Psi_r_hist, Ph, "Psi_r_hist");
}

TEST(Runs, StepCountsThatCannotBeAddressedAreMemoryErrors) {
  const Vec th(3, 0.1), om(3, 0.0);
  // A history of UINT64_MAX entries cannot be allocated, and the run is expected to throw
  // std::bad_alloc.
  EXPECT_THROW((void)dd::kuramoto_run(th, om, UINT64_MAX, 0.1, 1.0, 0.0, 0.0, 0.0, true), std::bad_alloc);
  const std::vector<std::uint64_t> off{0, 1, 3};
  const Vec k(4, 1.0), al(4, 0.0), ze(2, 0.0);
  // With two layers, the per-layer history needs 2 (2^63 + 6) entries, which wraps to 12 in 64-bit
  // arithmetic; the call must still throw.
  EXPECT_THROW((void)dd::upde_run(th, om, off, k, al, ze, 0.1, 0.0, 1.0, 0.0, true, (UINT64_MAX / 2) + 7), std::bad_alloc);
}

TEST(KuramotoRun, SerialRunRepeatsTheStepBitForBit) {
  for (std::size_t N : {0u, 1u, 7u, 2047u}) {
    const Vec th0 = random_vec(N, -3.0, 3.0, N + 1), om = random_vec(N, -2.0, 2.0, N + 2);
    for (bool wrap : {true, false}) {
      auto run = dd::kuramoto_run(th0, om, 25, 0.05, 1.7, 0.4, 0.6, -0.9, wrap);
      ASSERT_TRUE(run.ok());
      Vec th = th0;
      for (std::size_t t = 0; t < 25; ++t) {
        auto st = dd::kuramoto_step(th, om, 0.05, 1.7, 0.4, 0.6, -0.9, wrap);
        ASSERT_TRUE(st.ok());
        // The run's history entry t must equal what a single step from the same phases reports.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(st.value().R), std::bit_cast<std::uint64_t>(run.value().R_hist[t]));
        ASSERT_EQ(std::bit_cast<std::uint64_t>(st.value().Psi_r), std::bit_cast<std::uint64_t>(run.value().Psi_r_hist[t]));
        th = st.value().theta1;
      }
      expect_same_bits(run.value().theta_final, th, "theta_final");
    }
  }
}

TEST(Runs, EveryTierGivesTheSameSteps) {
  // Phases that leave [-pi, pi) by more than 2pi take the remainder route;
  // short lengths leave every tail, 1500 runs serially, 5003 on the threads
  // (or serially on one CPU) and through the pool in the tick.
  const Vec th0 = random_vec(5003, -3.0, 3.0, 11), om = random_vec(5003, -400.0, 400.0, 12);
  // Collects every output for one tier, so the tiers can be compared entry by entry.
  auto outputs = [&] {
    std::vector<Vec> out;
    // Lengths 0 to 9 leave every remainder for vector widths up to 8.
    for (std::size_t N : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 1500u, 5003u}) {
      const Vec th(th0.begin(), th0.begin() + N), o(om.begin(), om.begin() + N);
      for (bool wrap : {true, false}) {
        for (double zeta : {0.0, 0.5}) {
          auto r = dd::kuramoto_run(th, o, 6, 0.03, 1.2, 0.1, zeta, 0.2, wrap);
          out.push_back(r.value().theta_final);
          out.push_back(r.value().R_hist);
          auto st = dd::kuramoto_step(th, o, 0.03, 1.2, 0.1, zeta, 0.2, wrap);
          out.push_back(st.value().theta1);
          out.push_back(st.value().dtheta);
          out.push_back({st.value().R, st.value().Psi_r});
        }
        // Two layers split at N / 3; for N below 3 the first layer is empty.
        const std::vector<std::uint64_t> off{0, N / 3, N};
        const Vec k{1, 2, 3, 4}, al{0.1, 0, 0, 0.2}, ze{0.3, 0};
        auto u = dd::upde_run(th, o, off, k, al, ze, 0.03, 0.5, 1, 0.2, wrap, 4);
        out.push_back(u.value().theta_final);
        out.push_back(u.value().V_layer_hist);
        out.push_back(u.value().R_layer_hist);
        auto tk = dd::upde_tick(th, o, off, 0.03, 0.5, 1, 0.2, k, al, ze, wrap);
        out.push_back(tk.value().theta1);
        out.push_back(tk.value().dtheta);
        out.push_back(tk.value().V_layer);
      }
    }
    return out;
  };
  std::vector<std::vector<Vec>> per_tier;
  for (const LanePath& t : lane_paths()) {
    const UseLanePath use(t);
    per_tier.push_back(outputs());
  }
  // Tier 0 is the reference, and every later tier must reproduce it bit for bit.
  for (std::size_t t = 1; t < per_tier.size(); ++t)
    for (std::size_t i = 0; i < per_tier[0].size(); ++i) expect_same_bits(per_tier[t][i], per_tier[0][i], "run output");
}
