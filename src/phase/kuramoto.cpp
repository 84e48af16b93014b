// Kuramoto step and run, serial and threaded.
#include "phase/kuramoto.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "base/array2.hpp"  // checked_elements
#include "base/numfmt.hpp"
#include "phase/phase_common.hpp"
#include "phase/pool.hpp"
#include "phase/sincos.hpp"
#include "phase/sincos_kernel.hpp"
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

// What one step's update needs besides the phases.
struct StepCoeffs {
  double sA, cA, K;
};

StepCoeffs step_coeffs(const Drive& d, double R, double Psi_r) {
  const double arg = Psi_r - d.alpha;
  return {std::sin(arg), std::cos(arg), d.k * R};
}

inline double update_one(const Drive& d, const StepCoeffs& k, double c, double s, double om) {
  double dth = ((k.sA * c) - (k.cA * s)) * k.K + om;
  if (d.zeta != 0.0) dth = dth + ((c * d.sin_psi) - (s * d.cos_psi)) * d.zeta;  // NaN drives too; +-0.0 not
  return dth;
}

inline double advance_one(const Drive& d, double dth, double th) {
  const double x = d.dt * dth + th;
  return d.wrap ? wrap_phase(x) : x;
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

void sweep_scalar(const Drive& d, const Sweep& w, std::size_t n) {
  double cacc = w.csum ? *w.csum : 0.0, sacc = w.csum ? *w.ssum : 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double x = w.th[j], c, s;
    if (w.upd) {
      c = w.cs[j];
      s = w.sn[j];
      x = advance_one(d, update_one(d, *w.upd, c, s, w.om[j]), x);
      w.th[j] = x;
    }
    if (w.csum) {
      sincos_kernel::sincos_one(x, &c, &s);
      w.cs[j] = c;
      w.sn[j] = s;
      cacc = cacc + c;
      sacc = sacc + s;
    }
  }
  if (w.csum) *w.csum = cacc, *w.ssum = sacc;
}

__attribute__((target("avx2,fma"))) void sweep_avx2(const Drive& d, const Sweep& w, std::size_t n) {
  double cacc = w.csum ? *w.csum : 0.0, sacc = w.csum ? *w.ssum : 0.0;
  const bool driven = d.zeta != 0.0, wrap = d.wrap;
  const __m256d sA = _mm256_set1_pd(w.upd ? w.upd->sA : 0.0), cA = _mm256_set1_pd(w.upd ? w.upd->cA : 0.0);
  const __m256d K = _mm256_set1_pd(w.upd ? w.upd->K : 0.0), dt = _mm256_set1_pd(d.dt);
  const __m256d sps = _mm256_set1_pd(d.sin_psi), cps = _mm256_set1_pd(d.cos_psi), zeta = _mm256_set1_pd(d.zeta);
  const double* om = w.om;
  double* th = w.th;
  double* cs = w.cs;
  double* sn = w.sn;
  const bool upd = w.upd != nullptr, sums = w.csum != nullptr;
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    __m256d x = _mm256_loadu_pd(th + j), c, s;
    if (upd) {
      c = _mm256_loadu_pd(cs + j);
      s = _mm256_loadu_pd(sn + j);
      __m256d dth = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(sA, c), _mm256_mul_pd(cA, s)), K),
                                  _mm256_loadu_pd(om + j));
      if (driven)
        dth = _mm256_add_pd(dth, _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(c, sps), _mm256_mul_pd(s, cps)), zeta));
      x = _mm256_add_pd(_mm256_mul_pd(dt, dth), x);
      if (wrap) x = wrap4(x);
      _mm256_storeu_pd(th + j, x);
    }
    if (sums) {
      sincos_kernel::sincos4(x, c, s);
      _mm256_storeu_pd(cs + j, c);
      _mm256_storeu_pd(sn + j, s);
      const __m128d c01 = _mm256_castpd256_pd128(c), c23 = _mm256_extractf128_pd(c, 1);
      const __m128d s01 = _mm256_castpd256_pd128(s), s23 = _mm256_extractf128_pd(s, 1);
      cacc = cacc + _mm_cvtsd_f64(c01);
      sacc = sacc + _mm_cvtsd_f64(s01);
      cacc = cacc + _mm_cvtsd_f64(_mm_unpackhi_pd(c01, c01));
      sacc = sacc + _mm_cvtsd_f64(_mm_unpackhi_pd(s01, s01));
      cacc = cacc + _mm_cvtsd_f64(c23);
      sacc = sacc + _mm_cvtsd_f64(s23);
      cacc = cacc + _mm_cvtsd_f64(_mm_unpackhi_pd(c23, c23));
      sacc = sacc + _mm_cvtsd_f64(_mm_unpackhi_pd(s23, s23));
    }
  }
  if (sums) *w.csum = cacc, *w.ssum = sacc;
  sweep_scalar(d, Sweep{w.upd, om + j, th + j, cs + j, sn + j, w.csum, w.ssum}, n - j);
}

void sweep(const Drive& d, const Sweep& w, std::size_t n) {
  if (use_vector_path())
    sweep_avx2(d, w, n);
  else
    sweep_scalar(d, w, n);
}

// The step's update: dtheta and theta1 from the phases th, with the cosines
// and sines read from theta1 and dtheta, where each pair is overwritten.
void step_update_scalar(const Drive& d, const StepCoeffs& k, const double* th, const double* om, double* theta1,
                        double* dtheta, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    const double dth = update_one(d, k, theta1[j], dtheta[j], om[j]);
    dtheta[j] = dth;
    theta1[j] = advance_one(d, dth, th[j]);
  }
}

__attribute__((target("avx2,fma"))) void step_update_avx2(const Drive& d, const StepCoeffs& k, const double* th,
                                                          const double* om, double* theta1, double* dtheta,
                                                          std::size_t n) {
  const bool driven = d.zeta != 0.0, wrap = d.wrap;
  const __m256d sA = _mm256_set1_pd(k.sA), cA = _mm256_set1_pd(k.cA), K = _mm256_set1_pd(k.K);
  const __m256d dt = _mm256_set1_pd(d.dt), zeta = _mm256_set1_pd(d.zeta);
  const __m256d sps = _mm256_set1_pd(d.sin_psi), cps = _mm256_set1_pd(d.cos_psi);
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256d c = _mm256_loadu_pd(theta1 + j), s = _mm256_loadu_pd(dtheta + j);
    __m256d dth = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(sA, c), _mm256_mul_pd(cA, s)), K),
                                _mm256_loadu_pd(om + j));
    if (driven)
      dth = _mm256_add_pd(dth, _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(c, sps), _mm256_mul_pd(s, cps)), zeta));
    __m256d x = _mm256_add_pd(_mm256_mul_pd(dt, dth), _mm256_loadu_pd(th + j));
    if (wrap) x = wrap4(x);
    _mm256_storeu_pd(dtheta + j, dth);
    _mm256_storeu_pd(theta1 + j, x);
  }
  step_update_scalar(d, k, th + j, om + j, theta1 + j, dtheta + j, n - j);
}

void step_update(const Drive& d, const StepCoeffs& k, const double* th, const double* om, double* theta1,
                 double* dtheta, std::size_t n) {
  if (use_vector_path())
    step_update_avx2(d, k, th, om, theta1, dtheta, n);
  else
    step_update_scalar(d, k, th, om, theta1, dtheta, n);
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
  step_update(d, step_coeffs(d, r.R, r.Psi_r), theta.data(), omega.data(), r.theta1.data(), r.dtheta.data(), N);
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
