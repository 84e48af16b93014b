// Kuramoto step and run, serial and threaded.
#include "phase/kuramoto.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/numfmt.hpp"
#include "phase/phase_common.hpp"
#include "phase/pool.hpp"
#include "phase/sincos.hpp"
#include "phase/workers.hpp"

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

// R and Psi_r from left-to-right sums starting at -0.0.
void mean_field(const double* cs, const double* sn, std::size_t n, double& R, double& Psi_r) {
  if (n == 0) {
    R = 0.0;
    Psi_r = 0.0;
    return;
  }
  double Csum = -0.0, Ssum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    Csum = Csum + cs[i];
    Ssum = Ssum + sn[i];
  }
  const double nd = static_cast<double>(n);
  const double C = Csum / nd, S = Ssum / nd;
  R = std::sqrt(S * S + C * C);
  Psi_r = std::atan2(S, C);
}

// Steps 3 to 5 of an update over [0, n): theta1 may alias theta; dtheta may be null.
void apply_update(const Drive& d, double R, double Psi_r, const double* theta, const double* omega, const double* cs,
                  const double* sn, double* theta1, double* dtheta, std::size_t n) {
  const double arg = Psi_r - d.alpha;
  const double sA = std::sin(arg), cA = std::cos(arg);
  const double K = d.k * R;
  const bool driven = d.zeta != 0.0;  // NaN counts as a drive; +-0.0 does not
  for (std::size_t j = 0; j < n; ++j) {
    double dth = ((sA * cs[j]) - (cA * sn[j])) * K + omega[j];
    if (driven) dth = dth + ((cs[j] * d.sin_psi) - (sn[j] * d.cos_psi)) * d.zeta;
    double th = d.dt * dth + theta[j];
    if (d.wrap) th = wrap_phase(th);
    if (dtheta) dtheta[j] = dth;
    theta1[j] = th;
  }
}

struct RunShared {
  const Drive* d;
  const double* omega;
  std::size_t N, chunk, nchunks;
  std::uint64_t n_steps;
  double* work;
  std::vector<double> pcos, psin;  // 2 x nchunks: first half even steps, second half odd
  KuramotoRunResult* res;          // histories, written by worker 0 only
};

void kuramoto_chunk_worker(RunShared& sh, std::size_t j, WorkerSync& sync) {
  const std::size_t begin = j * sh.chunk, end = std::min(sh.N, begin + sh.chunk), n = end - begin;
  std::vector<double> cs(n), sn(n);
  double* th = sh.work + begin;
  const double* om = sh.omega + begin;
  const double nd = static_cast<double>(sh.N);
  const std::size_t nch = sh.nchunks;
  for (std::uint64_t t = 0; t < sh.n_steps; ++t) {
    batch_sincos(std::span<const double>(th, n), std::span(cs), std::span(sn));
    const std::size_t base = (t & 1) ? nch : 0;
    double c = -0.0, s = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      c = c + cs[i];
      s = s + sn[i];
    }
    sh.pcos[base + j] = c;
    sh.psin[base + j] = s;
    // One wait per step: the next step writes the other half, and no worker
    // can come back to this half before everyone has read it.
    if (!sync.wait()) return;
    double Csum = 0.0, Ssum = 0.0;
    for (std::size_t r = 0; r < nch; ++r) {
      Csum = Csum + sh.pcos[base + r];
      Ssum = Ssum + sh.psin[base + r];
    }
    const double C = Csum / nd, S = Ssum / nd;
    const double Psi_r = std::atan2(S, C);
    const double R = std::sqrt(S * S + C * C);
    if (j == 0) {
      sh.res->R_hist[t] = R;
      sh.res->Psi_r_hist[t] = Psi_r;
    }
    apply_update(*sh.d, R, Psi_r, th, om, cs.data(), sn.data(), th, nullptr, n);
  }
}

}  // namespace

Result<KuramotoStepResult> kuramoto_step(std::span<const double> theta, std::span<const double> omega, double dt,
                                         double k, double alpha, double zeta, double psi, bool wrap) {
  if (auto st = check_inputs("kuramoto_step", theta.size(), omega.size(), dt); !st) return std::move(st).error();
  const std::size_t N = theta.size();
  const Drive d = make_drive(dt, k, alpha, zeta, psi, wrap);
  std::vector<double> cs(N), sn(N);
  batch_sincos(theta, std::span(cs), std::span(sn));
  KuramotoStepResult r;
  mean_field(cs.data(), sn.data(), N, r.R, r.Psi_r);
  r.theta1.resize(N);
  r.dtheta.resize(N);
  apply_update(d, r.R, r.Psi_r, theta.data(), omega.data(), cs.data(), sn.data(), r.theta1.data(), r.dtheta.data(), N);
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
  const std::size_t hist = checked_doubles(n_steps, 1);
  r.R_hist.assign(hist, 0.0);
  r.Psi_r_hist.assign(hist, 0.0);
  r.theta_final.assign(theta.begin(), theta.end());

  if (N < KURAMOTO_PARALLEL_MIN || T < 2) {
    std::vector<double> next(N), cs(N), sn(N);
    for (std::uint64_t t = 0; t < n_steps; ++t) {
      const double* cur = r.theta_final.data();
      batch_sincos(std::span<const double>(cur, N), std::span(cs), std::span(sn));
      double R, Psi_r;
      mean_field(cs.data(), sn.data(), N, R, Psi_r);
      r.R_hist[t] = R;
      r.Psi_r_hist[t] = Psi_r;
      apply_update(d, R, Psi_r, cur, omega.data(), cs.data(), sn.data(), next.data(), nullptr, N);
      std::swap(r.theta_final, next);
    }
    return r;
  }

  const ChunkPlan plan = chunk_plan(N, T);
  RunShared sh{&d,
               omega.data(),
               N,
               plan.size,
               plan.count,
               n_steps,
               r.theta_final.data(),
               std::vector<double>(2 * plan.count),
               std::vector<double>(2 * plan.count),
               &r};
  run_scoped_workers(plan.count, [&sh](std::size_t j, WorkerSync& sync) { kuramoto_chunk_worker(sh, j, sync); });
  return r;
}

}  // namespace dd
