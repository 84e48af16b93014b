// Kuramoto step and run, serial and threaded.
#include "phase/kuramoto.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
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

// The threaded run goes through phases 0 .. n_steps. In phase p every chunk
// takes its Euler step with the mean field of phase p - 1 (none in phase 0),
// then sums the cosines and sines of its new phases (none in the last
// phase). A phase ends when all its chunks are done; whoever finishes the
// last one combines the chunk sums in chunk order and publishes the mean
// field, which opens the next phase.
//
// Each worker does its own chunk first. A worker that is done and waiting
// takes any chunk still unclaimed, so a worker that was descheduled or slow
// to wake does not hold the whole run up. Which thread sweeps a chunk never
// changes a bit: a chunk is always swept whole, in index order.

// A chunk's claim count and its sums of the last two phases, on its own line.
struct alignas(64) ChunkSlot {
  std::atomic<std::uint64_t> claimed{0};  // phases of this chunk handed out so far
  double c[2], s[2];                      // sums of even and odd phases
};

struct RunShared {
  const Drive* d;
  const double* omega;
  std::size_t N, chunk, nchunks;
  std::uint64_t n_steps;
  double* work;
  double* cs;  // cosines and sines of the working phases, between phases
  double* sn;
  std::unique_ptr<ChunkSlot[]> slots;
  KuramotoRunResult* res;
  // Chunks finished, counted over all phases.
  alignas(64) std::atomic<std::uint64_t> finished{0};
  // Phases published, and the mean field of the last two: one line, which
  // every worker reads once per phase.
  alignas(64) std::atomic<std::uint64_t> published{0};
  StepCoeffs coeffs[2];
};

// The last chunk of phase p is done: its sums (if any) give the mean field
// that phase p + 1 steps with.
void publish_phase(RunShared& sh, std::uint64_t p, WorkerSync& sync) {
  if (p < sh.n_steps) {
    double Csum = 0.0, Ssum = 0.0;
    for (std::size_t r = 0; r < sh.nchunks; ++r) {
      Csum = Csum + sh.slots[r].c[p & 1];
      Ssum = Ssum + sh.slots[r].s[p & 1];
    }
    double R, Psi_r;
    mean_field(Csum, Ssum, sh.N, R, Psi_r);
    sh.res->R_hist[p] = R;
    sh.res->Psi_r_hist[p] = Psi_r;
    // Phase p + 1 reads this slot; phase p - 1's mean field in the other
    // one is still read by the sweeps of phase p, which are all done.
    sh.coeffs[p & 1] = step_coeffs(*sh.d, R, Psi_r);
  }
  sh.published.store(p + 1, std::memory_order_seq_cst);
  sync.notify();
}

// Sweeps chunk i in phase p, if nobody has claimed it yet.
bool try_chunk(RunShared& sh, std::size_t i, std::uint64_t p, WorkerSync& sync) {
  ChunkSlot& slot = sh.slots[i];
  std::uint64_t expected = p;
  if (slot.claimed.load(std::memory_order_relaxed) != p ||
      !slot.claimed.compare_exchange_strong(expected, p + 1, std::memory_order_acquire))
    return false;
  const std::size_t begin = i * sh.chunk, n = std::min(sh.N, begin + sh.chunk) - begin;
  double c = -0.0, s = -0.0;
  const bool sums = p < sh.n_steps;
  const Sweep w{p > 0 ? &sh.coeffs[(p - 1) & 1] : nullptr,
                sh.omega + begin,
                sh.work + begin,
                sh.cs + begin,
                sh.sn + begin,
                sums ? &c : nullptr,
                sums ? &s : nullptr};
  sweep(*sh.d, w, n);
  slot.c[p & 1] = c;
  slot.s[p & 1] = s;
  // The finisher of a phase's last chunk sees every chunk's sums and phases.
  if (sh.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == (p + 1) * sh.nchunks) publish_phase(sh, p, sync);
  return true;
}

void kuramoto_chunk_worker(RunShared& sh, std::size_t j, WorkerSync& sync) {
  if (sh.n_steps == 0) return;
  const std::size_t nch = sh.nchunks;
  std::uint64_t p = 0;
  while (p <= sh.n_steps) {
    try_chunk(sh, j, p, sync);
    const bool ok = sync.await([&] {
      if (sh.published.load(std::memory_order_seq_cst) > p) return true;
      for (std::size_t k = 1; k < nch; ++k) {
        const std::size_t i = j + k < nch ? j + k : j + k - nch;
        if (try_chunk(sh, i, p, sync)) break;
      }
      return sh.published.load(std::memory_order_seq_cst) > p;
    });
    if (!ok) return;
    // A worker that fell behind joins the phase now open.
    p = sh.published.load(std::memory_order_seq_cst);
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
  double Csum = -0.0, Ssum = -0.0;
  for (std::size_t j = 0; j < N; ++j) {
    Csum = Csum + cs[j];
    Ssum = Ssum + sn[j];
  }
  KuramotoStepResult r;
  mean_field(Csum, Ssum, N, r.R, r.Psi_r);
  const StepCoeffs kc = step_coeffs(d, r.R, r.Psi_r);
  r.theta1.resize(N);
  r.dtheta.resize(N);
  for (std::size_t j = 0; j < N; ++j) {
    r.dtheta[j] = update_one(d, kc, cs[j], sn[j], omega[j]);
    r.theta1[j] = advance_one(d, r.dtheta[j], theta[j]);
  }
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
  r.theta_final.assign(theta.begin(), theta.end());

  if (N < KURAMOTO_PARALLEL_MIN || T < 2) {
    // Updated in place: each phase is read once per step, before it is replaced.
    std::vector<double> cs(N), sn(N);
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
  std::unique_ptr<double[]> cs(new double[N]), sn(new double[N]);
  RunShared sh{&d,       omega.data(), N,      plan.size, plan.count, n_steps, r.theta_final.data(),
               cs.get(), sn.get(),     std::make_unique<ChunkSlot[]>(plan.count), &r, {}, {}, {}};
  run_scoped_workers(plan.count, [&sh](std::size_t j, WorkerSync& sync) { kuramoto_chunk_worker(sh, j, sync); });
  return r;
}

}  // namespace dd
