// Kuramoto step and run, serial and threaded.
#include "phase/kuramoto.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "base/array2.hpp"  // checked_elements
#include "base/cpu.hpp"
#include "base/lanes.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"
#include "phase/phase_common.hpp"
#include "phase/pool.hpp"
#include "phase/sincos.hpp"
#include "phase/sincos_kernel.hpp"

namespace dd {
namespace {

Status check_inputs(const char* op, std::size_t n_theta, std::size_t n_omega, double dt) {
  if (n_theta != n_omega)
    return FusionError::config(fmt("{}: theta ({}) and omega ({}) length mismatch", op, n_theta, n_omega));
  if (!std::isfinite(dt)) return FusionError::config(fmt("{}: dt must be finite", op));
  return ok_status();
}

struct Drive {
  double dt, k, alpha, zeta, sin_psi, cos_psi;
  bool wrap;
};

Drive make_drive(double dt, double k, double alpha, double zeta, double psi, bool wrap) {
  return {dt, k, alpha, zeta, std::sin(psi), std::cos(psi), wrap};
}

// What one step's update needs besides the phases.
struct StepCoeffs {
  double sA, cA, K;
};

StepCoeffs step_coeffs(const Drive& d, double R, double Psi_r) {
  const double arg = Psi_r - d.alpha;
  return {std::sin(arg), std::cos(arg), d.k * R};
}

// The update's coefficients, broadcast once per loop.
template <class V>
struct UpdateLanes {
  V sA, cA, K, sin_psi, cos_psi, zeta, dt;
  bool driven, wrap;
};

template <class V>
DD_LANES_INLINE UpdateLanes<V> update_lanes_of(const Drive& d, const StepCoeffs& k) {
  return {splat<V>(k.sA),      splat<V>(k.cA),   splat<V>(k.K),  splat<V>(d.sin_psi),
          splat<V>(d.cos_psi), splat<V>(d.zeta), splat<V>(d.dt), d.zeta != 0.0,  // NaN drives too; +-0.0 not
          d.wrap};
}

// dtheta from the cosine c and sine s of the phase and its frequency om.
template <class V>
DD_LANES_INLINE V update_lanes(const UpdateLanes<V>& u, V c, V s, V om) {
  V dth = ((u.sA * c) - (u.cA * s)) * u.K + om;
  if (u.driven) dth = dth + ((c * u.sin_psi) - (s * u.cos_psi)) * u.zeta;
  return dth;
}

// x = dt * dth + th for K groups, wrapped if asked.
template <class V, std::size_t K>
DD_LANES_INLINE void advance_block(const UpdateLanes<V>& u, const V (&dth)[K], V (&x)[K]) {
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) x[k] = u.dt * dth[k] + x[k];
  if (u.wrap) wrap_block(x);
}

// One sweep over the n phases th, in place and in index order. With upd,
// each phase takes its Euler step from the cosine and sine kept in cs/sn.
// With sums, the cosine and sine of each (new) phase are kept in cs/sn for
// the next sweep and added to *csum and *ssum in index order. Fusing the
// next step's sums into this step's update reads everything once per step;
// the arithmetic is that of separate passes.
struct Sweep {
  const StepCoeffs* upd;  // null: no update
  const double* om;
  double* th;
  double* cs;  // cos/sin of the current phases
  double* sn;
  double* csum;  // null: no sums
  double* ssum;
};

template <class W, std::size_t K>
DD_LANES_INLINE void sweep_block(const UpdateLanes<W>& u, const Sweep& w, std::size_t j, double& cacc,
                                 double& sacc) {
  constexpr std::size_t L = lanes_of<W>;
  W x[K];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) x[k] = load<W>(w.th + j + k * L);
  if (w.upd) {
    W dth[K];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t i = j + k * L;
      dth[k] = update_lanes(u, load<W>(w.cs + i), load<W>(w.sn + i), load<W>(w.om + i));
    }
    advance_block(u, dth, x);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) store(w.th + j + k * L, x[k]);
  }
  if (w.csum) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      W c, s;
      sincos_kernel::sincos_lanes(x[k], c, s);
      store(w.cs + j + k * L, c);
      store(w.sn + j + k * L, s);
      cacc = sum_in_order(cacc, c);
      sacc = sum_in_order(sacc, s);
    }
  }
}

template <class V>
DD_LANES_INLINE void sweep_run(const Drive& d, const Sweep& sweep, std::size_t n) {
  constexpr std::size_t L = lanes_of<V>;
  const Sweep w = sweep;
  const StepCoeffs k = w.upd ? *w.upd : StepCoeffs{};
  const UpdateLanes<V> uv = update_lanes_of<V>(d, k);
  const UpdateLanes<double> u1 = update_lanes_of<double>(d, k);
  double cacc = w.csum ? *w.csum : 0.0, sacc = w.csum ? *w.ssum : 0.0;
  std::size_t j = 0;
  for (; j + kWrapBlock * L <= n; j += kWrapBlock * L) sweep_block<V, kWrapBlock>(uv, w, j, cacc, sacc);
  for (; j + L <= n; j += L) sweep_block<V, 1>(uv, w, j, cacc, sacc);
  for (; j < n; ++j) sweep_block<double, 1>(u1, w, j, cacc, sacc);
  if (w.csum) *w.csum = cacc, *w.ssum = sacc;
}

// The step's update: dtheta and theta1 from the phases th, with the cosines
// and sines read from theta1 and dtheta, where each pair is overwritten.
struct StepOut {
  const double* th;
  const double* om;
  double* theta1;
  double* dtheta;
};

template <class W, std::size_t K>
DD_LANES_INLINE void step_block(const UpdateLanes<W>& u, const StepOut& o, std::size_t j) {
  constexpr std::size_t L = lanes_of<W>;
  W dth[K], x[K];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) {
    const std::size_t i = j + k * L;
    dth[k] = update_lanes(u, load<W>(o.theta1 + i), load<W>(o.dtheta + i), load<W>(o.om + i));
    store(o.dtheta + i, dth[k]);
    x[k] = load<W>(o.th + i);
  }
  advance_block(u, dth, x);
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) store(o.theta1 + j + k * L, x[k]);
}

template <class V>
DD_LANES_INLINE void step_run(const Drive& d, const StepCoeffs& k, const StepOut& out, std::size_t n) {
  constexpr std::size_t L = lanes_of<V>;
  const StepOut o = out;
  const UpdateLanes<V> uv = update_lanes_of<V>(d, k);
  const UpdateLanes<double> u1 = update_lanes_of<double>(d, k);
  std::size_t j = 0;
  for (; j + kWrapBlock * L <= n; j += kWrapBlock * L) step_block<V, kWrapBlock>(uv, o, j);
  for (; j + L <= n; j += L) step_block<V, 1>(uv, o, j);
  for (; j < n; ++j) step_block<double, 1>(u1, o, j);
}

struct SweepKernel : FusedMultiplyAddTiers {
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const Drive& d, const Sweep& w, std::size_t n) {
    sweep_run<V>(d, w, n);
  }
};

struct StepKernel : FusedMultiplyAddTiers {
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const Drive& d, const StepCoeffs& k, const StepOut& o, std::size_t n) {
    step_run<V>(d, k, o, n);
  }
};

void sweep(const Drive& d, const Sweep& w, std::size_t n) { run_tiered<SweepKernel>(d, w, n); }

void step_update(const Drive& d, const StepCoeffs& k, const StepOut& o, std::size_t n) {
  run_tiered<StepKernel>(d, k, o, n);
}

// The threaded run goes through phases 0 .. n_steps (run_chunk_phases). In
// phase p every chunk takes its Euler step with the mean field of phase p - 1
// (none in phase 0), then sums the cosines and sines of its new phases from
// -0.0 in index order (none in the last phase). Closing the phase combines
// the chunk sums in chunk order from +0.0 into the mean field that phase p + 1
// steps with.

// A chunk's sums of the current phase, alone on their line.
struct alignas(64) ChunkSums {
  double c, s;
};

struct RunShared {
  const Drive* d;
  const double* omega;
  std::size_t N, chunk, nchunks;
  std::uint64_t n_steps;
  double* work;
  double* cs;  // cosines and sines of the working phases, between phases
  double* sn;
  std::unique_ptr<ChunkSums[]> sums;
  StepCoeffs coeffs;  // mean field of the last closed phase
  KuramotoRunResult* res;
};

void sweep_chunk(RunShared& sh, std::size_t i, std::uint64_t p) {
  const std::size_t begin = i * sh.chunk, n = std::min(sh.N, begin + sh.chunk) - begin;
  double c = -0.0, s = -0.0;
  const bool sums = p < sh.n_steps;
  const Sweep w{p > 0 ? &sh.coeffs : nullptr, sh.omega + begin, sh.work + begin, sh.cs + begin, sh.sn + begin,
                sums ? &c : nullptr, sums ? &s : nullptr};
  sweep(*sh.d, w, n);
  sh.sums[i] = {c, s};
}

void close_phase(RunShared& sh, std::uint64_t p) {
  if (p == sh.n_steps) return;
  double Csum = 0.0, Ssum = 0.0;
  for (std::size_t r = 0; r < sh.nchunks; ++r) {
    Csum = Csum + sh.sums[r].c;
    Ssum = Ssum + sh.sums[r].s;
  }
  double R, Psi_r;
  mean_field(Csum, Ssum, sh.N, R, Psi_r);
  sh.res->R_hist[p] = R;
  sh.res->Psi_r_hist[p] = Psi_r;
  sh.coeffs = step_coeffs(*sh.d, R, Psi_r);
}

}  // namespace

Result<KuramotoStepResult> kuramoto_step(std::span<const double> theta, std::span<const double> omega, double dt,
                                         double k, double alpha, double zeta, double psi, bool wrap) {
  if (auto st = check_inputs("kuramoto_step", theta.size(), omega.size(), dt); !st) return std::move(st).error();
  const std::size_t N = theta.size();
  const Drive d = make_drive(dt, k, alpha, zeta, psi, wrap);
  KuramotoStepResult r{Buffer(N), Buffer(N)};
  // The cosines wait in theta1 and the sines in dtheta: the update reads each
  // pair just before it overwrites it.
  double sums[2] = {-0.0, -0.0};
  batch_sincos_sum(theta.data(), r.theta1.data(), r.dtheta.data(), N, sums);
  mean_field(sums[0], sums[1], N, r.R, r.Psi_r);
  step_update(d, step_coeffs(d, r.R, r.Psi_r), StepOut{theta.data(), omega.data(), r.theta1.data(), r.dtheta.data()},
              N);
  return r;
}

Result<KuramotoRunResult> kuramoto_run(std::span<const double> theta, std::span<const double> omega,
                                       std::uint64_t n_steps, double dt, double k, double alpha, double zeta,
                                       double psi, bool wrap) {
  if (auto st = check_inputs("kuramoto_run", theta.size(), omega.size(), dt); !st) return std::move(st).error();
  const std::size_t T = pool_thread_count();
  const std::size_t N = theta.size();
  const Drive d = make_drive(dt, k, alpha, zeta, psi, wrap);
  KuramotoRunResult r;
  const std::size_t hist = checked_elements(n_steps, 1);
  r.R_hist.assign(hist, 0.0);
  r.Psi_r_hist.assign(hist, 0.0);
  r.theta_final = buffer_copy(theta);

  if (N < KURAMOTO_PARALLEL_MIN || T < 2) {
    // Updated in place: each phase is read once per step, before it is replaced.
    Buffer cs(N), sn(N);
    double Csum = -0.0, Ssum = -0.0;
    Sweep w{nullptr, omega.data(), r.theta_final.data(), cs.data(), sn.data(), &Csum, &Ssum};
    if (n_steps > 0) sweep(d, w, N);
    for (std::uint64_t t = 0; t < n_steps; ++t) {
      double R, Psi_r;
      mean_field(Csum, Ssum, N, R, Psi_r);
      r.R_hist[t] = R;
      r.Psi_r_hist[t] = Psi_r;
      const StepCoeffs kc = step_coeffs(d, R, Psi_r);
      Csum = -0.0;
      Ssum = -0.0;
      const bool more = t + 1 < n_steps;
      w.upd = &kc;
      w.csum = more ? &Csum : nullptr;
      w.ssum = more ? &Ssum : nullptr;
      sweep(d, w, N);
    }
    return r;
  }

  const ChunkPlan plan = chunk_plan(N, T);
  // Scratch, first written by the sweeps of phase 0.
  Buffer cs(N), sn(N);
  RunShared sh{&d,        omega.data(), N,   plan.size, plan.count, n_steps, r.theta_final.data(),
               cs.data(), sn.data(),    std::make_unique<ChunkSums[]>(plan.count), {}, &r};
  auto sweep_fn = [&sh](std::size_t i, std::uint64_t p) { sweep_chunk(sh, i, p); };
  auto close_fn = [&sh](std::uint64_t p) { close_phase(sh, p); };
  if (n_steps > 0) run_chunk_phases(plan.count, n_steps + 1, sweep_fn, close_fn);
  return r;
}

}  // namespace dd
