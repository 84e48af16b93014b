// UPDE tick and run: layer mean fields, inter-layer coupling, Euler update.
#include "phase/upde.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/array2.hpp"  // checked_elements
#include "base/buffer.hpp"
#include "base/cpu.hpp"
#include "base/lanes.hpp"
#include "base/numfmt.hpp"
#include "base/tiers.hpp"
#include "phase/phase_common.hpp"
#include "phase/pool.hpp"
#include "phase/sincos.hpp"

namespace dd {

namespace {

std::string u128_text(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

}  // namespace

Result<UpdeLayout> validate_upde_layout(std::size_t n_theta, std::size_t n_omega, std::span<const std::uint64_t> offsets,
                                        std::size_t n_k, double dt, std::size_t n_alpha, std::size_t n_zeta) {
  if (offsets.size() < 2) return FusionError::config("upde_tick: offsets must delimit at least one layer");
  const std::uint64_t total = offsets.back();
  if (n_theta != total || n_omega != total)
    return FusionError::config(
        fmt("upde_tick: theta ({}) / omega ({}) must match offsets total ({})", n_theta, n_omega, total));
  bool ordered = offsets[0] == 0;
  for (std::size_t i = 0; ordered && i + 1 < offsets.size(); ++i) ordered = offsets[i + 1] >= offsets[i];
  if (!ordered) return FusionError::config("upde_tick: offsets must start at 0 and be non-decreasing");
  const std::uint64_t L = offsets.size() - 1;
  // L*L in 128 bits: from 2^32 layers on a 64-bit product would wrap around
  // and could match the length of a short k, which is then read out of range.
  const unsigned __int128 L2 = static_cast<unsigned __int128>(L) * L;
  if (n_alpha != L2 || n_k != L2 || n_zeta != L)
    return FusionError::config(fmt("upde_tick: expected k/alpha of length {} and zeta of length {}", u128_text(L2), L));
  if (!std::isfinite(dt)) return FusionError::config("upde_tick: dt must be finite");
  return UpdeLayout{static_cast<std::size_t>(L), static_cast<std::size_t>(total)};
}

namespace {

// Everything a tick reads besides the phases.
struct UpdeModel {
  std::span<const std::uint64_t> offsets;
  std::span<const double> omega, k, alpha, zeta;
  double dt, psi_global, gain, pac_gamma;
  bool wrap;
  std::size_t L, N;
  double sin_psi, cos_psi;
};

UpdeModel make_model(std::span<const std::uint64_t> offsets, std::span<const double> omega, std::span<const double> k,
                     std::span<const double> alpha, std::span<const double> zeta, double dt, double psi_global,
                     double gain, double pac_gamma, bool wrap, UpdeLayout lay) {
  return {offsets, omega, k,    alpha, zeta, dt, psi_global, gain, pac_gamma, wrap, lay.L, lay.N,
          std::sin(psi_global), std::cos(psi_global)};
}

void layer_coupling_into(std::size_t L, const double* k, const double* alpha, double g, double gamma, double sin_psi,
                         double cos_psi, const double* zeta, const double* R, const double* Psi, double* A_out,
                         double* B_out) {
  for (std::size_t d = 0; d < L; ++d) {
    double A = 0.0, B = 0.0;
    for (std::size_t e = 0; e < L; ++e) {
      const std::size_t i = e * L + d;
      double w;
      if (e == d)
        w = (k[i] * g) * R[d];
      else
        w = ((((1.0 - R[e]) * gamma) + 1.0) * g) * k[i] * R[e];
      const double arg = Psi[e] - alpha[i];
      const double s = std::sin(arg), c = std::cos(arg);
      A = A + w * s;
      B = B + w * c;
    }
    if (zeta[d] != 0.0) {  // NaN counts as a drive; +-0.0 does not
      A = zeta[d] * sin_psi + A;
      B = cos_psi * zeta[d] + B;
    }
    A_out[d] = A;
    B_out[d] = B;
  }
}

// Calls f(l, b, e) for each non-empty piece [b, e) of layer l inside [begin, end).
template <class F>
void for_layer_pieces(std::span<const std::uint64_t> offsets, std::size_t begin, std::size_t end, F&& f) {
  if (begin >= end) return;
  std::size_t l =
      static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), std::uint64_t{begin}) - offsets.begin()) -
      1;
  std::size_t b = begin;
  while (b < end) {
    const std::size_t e = std::min<std::size_t>(end, offsets[l + 1]);
    if (e > b) {
      f(l, b, e);
      b = e;
    }
    ++l;
  }
}

// ceil(n / T), at least UPDE_POOL_MIN_CHUNK. n >= 1.
std::size_t pool_chunk(std::size_t n) {
  return std::max(chunk_plan(n, pool_thread_count()).size, UPDE_POOL_MIN_CHUNK);
}

void par_batch_sincos(const double* x, double* c, double* s, std::size_t n) {
  pool_parallel_for(n, pool_chunk(n), [=](std::size_t b, std::size_t e) {
    batch_sincos(std::span(x + b, e - b), std::span(c + b, e - b), std::span(s + b, e - b));
  });
}

// One layer's piece of the update: dtheta_i = ((cos_i * A) + omega_i) - sin_i * B,
// theta1_i = dt * dtheta_i + theta_i, wrapped if asked. theta1 may be th
// (updated in place); dtheta may be null (not kept).
struct UpdatePiece {
  double a, b, dt;
  bool wrap;
  const double* th;
  const double* om;
  const double* cs;
  const double* sn;
  double* theta1;
  double* dtheta;
};

// a, b and dt broadcast once per piece.
template <class W>
struct UpdateLanes {
  W a, b, dt;
};

template <class W, std::size_t K>
DD_LANES_INLINE void update_block(const UpdatePiece& p, const UpdateLanes<W>& u, std::size_t i) {
  constexpr std::size_t L = lanes_of<W>;
  W x[K];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) {
    const std::size_t e = i + k * L;
    const W dth = ((load<W>(p.cs + e) * u.a) + load<W>(p.om + e)) - load<W>(p.sn + e) * u.b;
    if (p.dtheta) store(p.dtheta + e, dth);
    x[k] = u.dt * dth + load<W>(p.th + e);
  }
  if (p.wrap) wrap_block(x);
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) store(p.theta1 + i + k * L, x[k]);
}

template <class V>
DD_LANES_INLINE void update_run(const UpdatePiece& piece, std::size_t n) {
  constexpr std::size_t L = lanes_of<V>;
  const UpdatePiece p = piece;
  const UpdateLanes<V> uv{splat<V>(p.a), splat<V>(p.b), splat<V>(p.dt)};
  const UpdateLanes<double> u1{p.a, p.b, p.dt};
  std::size_t i = 0;
  for (; i + kWrapBlock * L <= n; i += kWrapBlock * L) update_block<V, kWrapBlock>(p, uv, i);
  for (; i + L <= n; i += L) update_block<V, 1>(p, uv, i);
  for (; i < n; ++i) update_block<double, 1>(p, u1, i);
}

struct UpdateKernel : FusedMultiplyAddTiers {
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const UpdatePiece& p, std::size_t n) {
    update_run<V>(p, n);
  }
};

void update_piece(const UpdatePiece& p, std::size_t n) { run_tiered<UpdateKernel>(p, n); }

void update_range(const UpdeModel& m, const double* theta, const double* cs, const double* sn, const double* A,
                  const double* B, double* theta1, double* dtheta, std::size_t begin, std::size_t end) {
  const double* om = m.omega.data();
  for_layer_pieces(m.offsets, begin, end, [&](std::size_t l, std::size_t b, std::size_t e) {
    update_piece({A[l], B[l], m.dt, m.wrap, theta + b, om + b, cs + b, sn + b, theta1 + b, dtheta + b}, e - b);
  });
}

// 1 - cos(x_i - psi) for i < n into term, with the platform's cosine. The
// library's cosine branches on the argument's range and sign; taken in index
// order (random phases) those branches mispredict so often that they cost
// more than the cosine itself. So the indices of each block of a slice are
// grouped by range and sign, and the calls are made group by group. Every
// term is still the same call on the same argument, so the grouping changes
// no value (callers add the terms in index order); it is only a schedule. A
// run's phases move little per step, so one grouping serves a few steps.
constexpr std::size_t kCosBlock = 4096;
constexpr unsigned kCosPerSign = 65;  // 64 buckets of width pi/16 over [0, 4pi), then the rest
constexpr unsigned kCosBuckets = 2 * kCosPerSign;
constexpr unsigned kCosRegroupEvery = 8;
// Shorter slices take the terms in index order, where they are summed: their
// few repeating patterns the branch predictor learns by itself.
constexpr std::size_t kCosGroupedMin = 4096;

struct CosOrder {
  std::vector<std::uint16_t> idx;  // block by block, the block's indices grouped
  std::unique_ptr<std::uint8_t[]> key{new std::uint8_t[kCosBlock]};
  unsigned uses = 0;  // calls since the grouping was made
};

// Branch-free: a random sign must not cost a misprediction here either.
inline unsigned cos_bucket(double d) {
  const double a = std::fabs(d) * (16.0 / PHASE_PI);
  constexpr double last = kCosPerSign - 1;
  const double c = a < last ? a : last;  // NaN and inf go to the last bucket
  const auto sign = static_cast<unsigned>(std::bit_cast<std::uint64_t>(d) >> 63);
  return static_cast<unsigned>(static_cast<int>(c)) + sign * kCosPerSign;
}

// Counting sort of the m < 2^16 indices of one block by bucket; index order
// within a bucket.
void group_block(const double* xb, std::size_t m, double psi, std::uint16_t* idx, std::uint8_t* key) {
  std::uint32_t start[kCosBuckets + 1] = {};
  for (std::size_t i = 0; i < m; ++i) {
    const unsigned k = cos_bucket(xb[i] - psi);
    key[i] = static_cast<std::uint8_t>(k);
    ++start[k + 1];
  }
  for (unsigned k = 0; k < kCosBuckets; ++k) start[k + 1] += start[k];
  for (std::size_t i = 0; i < m; ++i) idx[start[key[i]]++] = static_cast<std::uint16_t>(i);
}

void one_minus_cos_terms(const double* x, std::size_t n, double psi, double* term, CosOrder& s) {
  const bool regroup = s.idx.size() != n || s.uses >= kCosRegroupEvery;
  if (regroup) {
    s.idx.resize(n);
    s.uses = 0;
  }
  ++s.uses;
  for (std::size_t b0 = 0; b0 < n; b0 += kCosBlock) {
    const std::size_t m = std::min(kCosBlock, n - b0);
    const double* xb = x + b0;
    double* tb = term + b0;
    std::uint16_t* ib = s.idx.data() + b0;
    if (regroup) group_block(xb, m, psi, ib, s.key.get());
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = ib[j];
      tb[i] = 1.0 - std::cos(xb[i] - psi);
    }
  }
}

struct TickOut {
  double* theta1;
  double* dtheta;
  double* R_layer;
  double* Psi_layer;
  double* V_layer;
  double R_global, Psi_r_global, V_global;
};

// Scratch of N cosines, sines and V terms, and L coupling pairs.
struct TickScratch {
  Buffer cs, sn, term;
  std::vector<double> A, B;
  CosOrder order;
  TickScratch(std::size_t N, std::size_t L) : cs(N), sn(N), term(N >= kCosGroupedMin ? N : 0), A(L), B(L) {}
};

// One tick from theta into out (theta1 must not alias theta).
void tick_into(const UpdeModel& m, const double* theta, TickOut& out, TickScratch& s) {
  const std::size_t N = m.N, L = m.L;
  const auto& off = m.offsets;
  double* cs = s.cs.data();
  double* sn = s.sn.data();
  // With pool threads to share it, the sine/cosine pass runs in parallel and
  // the sums follow; alone, one pass computes both. Layer sums and the global
  // sums are separate left-to-right chains from -0.0 either way.
  const bool parallel = N >= UPDE_PARALLEL_MIN && pool_thread_count() >= 2;
  if (parallel) par_batch_sincos(theta, cs, sn, N);
  double Cg = -0.0, Sg = -0.0;
  for (std::size_t l = 0; l < L; ++l) {
    const std::size_t b = off[l], e = off[l + 1];
    if (e == b) {
      out.R_layer[l] = 0.0;
      out.Psi_layer[l] = 0.0;
      continue;
    }
    double acc[4] = {-0.0, -0.0, Cg, Sg};
    if (parallel) {
      for (std::size_t i = b; i < e; ++i) {
        acc[0] = acc[0] + cs[i];
        acc[1] = acc[1] + sn[i];
        acc[2] = acc[2] + cs[i];
        acc[3] = acc[3] + sn[i];
      }
    } else {
      batch_sincos_sum2(theta + b, cs + b, sn + b, e - b, acc);
    }
    Cg = acc[2];
    Sg = acc[3];
    mean_field(acc[0], acc[1], e - b, out.R_layer[l], out.Psi_layer[l]);
  }
  mean_field(Cg, Sg, N, out.R_global, out.Psi_r_global);

  layer_coupling_into(L, m.k.data(), m.alpha.data(), m.gain, m.pac_gamma, m.sin_psi, m.cos_psi, m.zeta.data(),
                      out.R_layer, out.Psi_layer, s.A.data(), s.B.data());

  if (parallel) {
    pool_parallel_for(N, pool_chunk(N), [&](std::size_t b, std::size_t e) {
      update_range(m, theta, cs, sn, s.A.data(), s.B.data(), out.theta1, out.dtheta, b, e);
    });
  } else {
    update_range(m, theta, cs, sn, s.A.data(), s.B.data(), out.theta1, out.dtheta, 0, N);
  }

  // V: layer means and the global mean, again separate chains in one pass.
  const bool grouped = N >= kCosGroupedMin;
  const double* term = s.term.data();
  if (grouped) one_minus_cos_terms(out.theta1, N, m.psi_global, s.term.data(), s.order);
  double Vg = -0.0;
  for (std::size_t l = 0; l < L; ++l) {
    const std::size_t b = off[l], e = off[l + 1];
    if (e == b) {
      out.V_layer[l] = 0.0;
      continue;
    }
    double acc = -0.0;
    if (grouped) {
      for (std::size_t i = b; i < e; ++i) {
        acc = acc + term[i];
        Vg = Vg + term[i];
      }
    } else {
      for (std::size_t i = b; i < e; ++i) {
        const double t = 1.0 - std::cos(out.theta1[i] - m.psi_global);
        acc = acc + t;
        Vg = Vg + t;
      }
    }
    out.V_layer[l] = acc / static_cast<double>(e - b);
  }
  out.V_global = N == 0 ? 0.0 : Vg / static_cast<double>(N);
}

// The threaded run goes through two phases per step (run_chunk_phases). In
// phase 2t each chunk takes the cosines and sines of its phases and sums them
// per layer, from +0.0 in index order; closing it combines the chunk sums per
// layer in chunk order into the layer order parameters, records R and works
// out the coupling. In phase 2t + 1 each chunk takes its Euler step with that
// coupling and sums its V terms per layer; closing it records V.
struct RunShared {
  const UpdeModel* m;
  std::size_t chunk, nchunks;
  std::uint64_t n_steps;
  double* work;  // working phases
  double* cs;    // their cosines and sines, between the two phases of a step
  double* sn;
  double* term;                    // V terms of the chunks that group their cosines
  std::vector<double> layer_size;  // n_l as float64
  // Partial sums, one row of L per chunk; rows padded to whole cache lines,
  // since each is written by whoever sweeps its chunk.
  std::size_t row;
  std::vector<double> pc, ps, pv;
  struct Piece {
    std::size_t l, b, e;
  };
  std::vector<std::vector<Piece>> pieces;  // each chunk's layer pieces
  // Each chunk's cosine grouping, on lines of its own: its use count changes
  // every step.
  struct alignas(64) ChunkOrder {
    CosOrder order;
  };
  std::vector<ChunkOrder> order;
  std::vector<double> R, Psi, A, B;        // of the step under way
  UpdeRunResult* res;
};

void sum_layers(RunShared& sh, std::size_t j) {
  const std::size_t begin = j * sh.chunk, n = std::min(sh.m->N, begin + sh.chunk) - begin;
  batch_sincos(std::span<const double>(sh.work + begin, n), std::span(sh.cs + begin, n), std::span(sh.sn + begin, n));
  double* cacc = sh.pc.data() + j * sh.row;
  double* sacc = sh.ps.data() + j * sh.row;
  std::fill(cacc, cacc + sh.m->L, 0.0);
  std::fill(sacc, sacc + sh.m->L, 0.0);
  for (const auto& p : sh.pieces[j]) {
    double c = 0.0, s = 0.0;
    for (std::size_t i = p.b; i < p.e; ++i) {
      c = sh.cs[i] + c;
      s = sh.sn[i] + s;
    }
    cacc[p.l] = c;
    sacc[p.l] = s;
  }
}

void close_sums(RunShared& sh, std::uint64_t t) {
  const UpdeModel& m = *sh.m;
  const std::size_t L = m.L;
  double Gs = 0.0, Gc = 0.0;
  for (std::size_t l = 0; l < L; ++l) {
    double Ssum = 0.0, Csum = 0.0;
    for (std::size_t r = 0; r < sh.nchunks; ++r) {
      Ssum = Ssum + sh.ps[r * sh.row + l];
      Csum = Csum + sh.pc[r * sh.row + l];
    }
    const double nl = sh.layer_size[l];
    if (nl > 0.0) {
      const double S = Ssum / nl, C = Csum / nl;
      sh.R[l] = std::sqrt(C * C + S * S);
      sh.Psi[l] = std::atan2(S, C);
    } else {
      sh.R[l] = 0.0;
      sh.Psi[l] = 0.0;
    }
    Gs = Gs + Ssum;
    Gc = Gc + Csum;
  }
  layer_coupling_into(L, m.k.data(), m.alpha.data(), m.gain, m.pac_gamma, m.sin_psi, m.cos_psi, m.zeta.data(),
                      sh.R.data(), sh.Psi.data(), sh.A.data(), sh.B.data());
  std::copy(sh.R.begin(), sh.R.end(), sh.res->R_layer_hist.begin() + t * L);
  const double n_total = static_cast<double>(m.N);
  const double gc = Gc / n_total, gs = Gs / n_total;
  sh.res->R_global_hist[t] = std::sqrt(gc * gc + gs * gs);
}

void advance_chunk(RunShared& sh, std::size_t j) {
  const UpdeModel& m = *sh.m;
  const std::size_t begin = j * sh.chunk, n = std::min(m.N, begin + sh.chunk) - begin;
  const bool grouped = n >= kCosGroupedMin;
  double* th = sh.work;
  const double* om = m.omega.data();
  double* vacc = sh.pv.data() + j * sh.row;
  std::fill(vacc, vacc + m.L, 0.0);
  for (const auto& p : sh.pieces[j]) {
    // In place, dtheta not kept.
    update_piece({sh.A[p.l], sh.B[p.l], m.dt, m.wrap, th + p.b, om + p.b, sh.cs + p.b, sh.sn + p.b, th + p.b, nullptr},
                 p.e - p.b);
    if (grouped) continue;
    double v = 0.0;
    for (std::size_t i = p.b; i < p.e; ++i) v = (1.0 - std::cos(th[i] - m.psi_global)) + v;
    vacc[p.l] = v;
  }
  if (grouped) {
    double* term = sh.term + begin;
    one_minus_cos_terms(th + begin, n, m.psi_global, term, sh.order[j].order);
    for (const auto& p : sh.pieces[j]) {
      double v = 0.0;
      for (std::size_t i = p.b; i < p.e; ++i) v = term[i - begin] + v;
      vacc[p.l] = v;
    }
  }
}

void close_v(RunShared& sh, std::uint64_t t) {
  const std::size_t L = sh.m->L;
  double Vg = 0.0;
  for (std::size_t l = 0; l < L; ++l) {
    double sum = 0.0;
    for (std::size_t r = 0; r < sh.nchunks; ++r) sum = sum + sh.pv[r * sh.row + l];
    const double nl = sh.layer_size[l];
    sh.res->V_layer_hist[t * L + l] = nl > 0.0 ? sum / nl : 0.0;
    Vg = Vg + sum;
  }
  sh.res->V_global_hist[t] = Vg / static_cast<double>(sh.m->N);
}

}  // namespace

LayerCoupling layer_coupling(std::size_t L, std::span<const double> k, std::span<const double> alpha, double gain,
                             double pac_gamma, double psi_global, std::span<const double> zeta,
                             std::span<const double> R_layer, std::span<const double> Psi_layer) {
  const std::size_t L2 = checked_elements(L, L);
  check(k.size() >= L2 && alpha.size() >= L2 && zeta.size() >= L && R_layer.size() >= L && Psi_layer.size() >= L,
        "layer_coupling: input shorter than the layer count");
  LayerCoupling out{std::vector<double>(L), std::vector<double>(L)};
  layer_coupling_into(L, k.data(), alpha.data(), gain, pac_gamma, std::sin(psi_global), std::cos(psi_global),
                      zeta.data(), R_layer.data(), Psi_layer.data(), out.A.data(), out.B.data());
  return out;
}

Result<UpdeTickResult> upde_tick(std::span<const double> theta, std::span<const double> omega,
                                 std::span<const std::uint64_t> offsets, double dt, double psi_global, double gain,
                                 double pac_gamma, std::span<const double> k, std::span<const double> alpha,
                                 std::span<const double> zeta, bool wrap) {
  auto lay = validate_upde_layout(theta.size(), omega.size(), offsets, k.size(), dt, alpha.size(), zeta.size());
  if (!lay) return std::move(lay).error();
  const UpdeModel m = make_model(offsets, omega, k, alpha, zeta, dt, psi_global, gain, pac_gamma, wrap, lay.value());
  UpdeTickResult r;
  r.theta1 = Buffer(m.N);
  r.dtheta = Buffer(m.N);
  r.R_layer.resize(m.L);
  r.Psi_layer.resize(m.L);
  r.V_layer.resize(m.L);
  TickScratch s(m.N, m.L);
  TickOut out{r.theta1.data(), r.dtheta.data(), r.R_layer.data(), r.Psi_layer.data(), r.V_layer.data(), 0, 0, 0};
  tick_into(m, theta.data(), out, s);
  r.R_global = out.R_global;
  r.Psi_r_global = out.Psi_r_global;
  r.V_global = out.V_global;
  return r;
}

Result<UpdeRunResult> upde_run(std::span<const double> theta, std::span<const double> omega,
                               std::span<const std::uint64_t> offsets, std::span<const double> k,
                               std::span<const double> alpha, std::span<const double> zeta, double dt,
                               double psi_global, double gain, double pac_gamma, bool wrap, std::uint64_t n_steps) {
  auto lay = validate_upde_layout(theta.size(), omega.size(), offsets, k.size(), dt, alpha.size(), zeta.size());
  if (!lay) return std::move(lay).error();
  const std::size_t T = pool_thread_count();
  const UpdeModel m = make_model(offsets, omega, k, alpha, zeta, dt, psi_global, gain, pac_gamma, wrap, lay.value());
  const std::size_t N = m.N, L = m.L;

  UpdeRunResult r;
  const std::size_t layer_hist = checked_elements(n_steps, L);
  const std::size_t global_hist = checked_elements(n_steps, 1);
  r.R_layer_hist.assign(layer_hist, 0.0);
  r.R_global_hist.assign(global_hist, 0.0);
  r.V_layer_hist.assign(layer_hist, 0.0);
  r.V_global_hist.assign(global_hist, 0.0);
  r.theta_final = buffer_copy(theta);

  if (N < UPDE_PARALLEL_MIN || T < 2) {
    Buffer next(N), dtheta(N);
    std::vector<double> Psi(L), Rl(L), Vl(L);
    TickScratch s(N, L);
    for (std::uint64_t t = 0; t < n_steps; ++t) {
      TickOut out{next.data(), dtheta.data(), Rl.data(), Psi.data(), Vl.data(), 0, 0, 0};
      tick_into(m, r.theta_final.data(), out, s);
      std::copy(Rl.begin(), Rl.end(), r.R_layer_hist.begin() + t * L);
      std::copy(Vl.begin(), Vl.end(), r.V_layer_hist.begin() + t * L);
      r.R_global_hist[t] = out.R_global;
      r.V_global_hist[t] = out.V_global;
      std::swap(r.theta_final, next);
    }
    return r;
  }

  const ChunkPlan plan = chunk_plan(N, T);
  const std::size_t row = L + (8 - L % 8) % 8;
  const std::size_t partials = checked_elements(plan.count, row);
  Buffer cs(N), sn(N), term(N);
  RunShared sh{&m,
               plan.size,
               plan.count,
               n_steps,
               r.theta_final.data(),
               cs.data(),
               sn.data(),
               term.data(),
               std::vector<double>(L),
               row,
               std::vector<double>(partials),
               std::vector<double>(partials),
               std::vector<double>(partials),
               std::vector<std::vector<RunShared::Piece>>(plan.count),
               std::vector<RunShared::ChunkOrder>(plan.count),
               std::vector<double>(L),
               std::vector<double>(L),
               std::vector<double>(L),
               std::vector<double>(L),
               &r};
  for (std::size_t l = 0; l < L; ++l) sh.layer_size[l] = static_cast<double>(offsets[l + 1] - offsets[l]);
  for (std::size_t j = 0; j < plan.count; ++j)
    for_layer_pieces(offsets, j * plan.size, std::min(N, (j + 1) * plan.size),
                     [&](std::size_t l, std::size_t b, std::size_t e) { sh.pieces[j].push_back({l, b, e}); });
  auto sweep_fn = [&sh](std::size_t j, std::uint64_t p) {
    if (p % 2 == 0)
      sum_layers(sh, j);
    else
      advance_chunk(sh, j);
  };
  auto close_fn = [&sh](std::uint64_t p) {
    if (p % 2 == 0)
      close_sums(sh, p / 2);
    else
      close_v(sh, p / 2);
  };
  run_chunk_phases(plan.count, checked_elements(n_steps, 2), sweep_fn, close_fn);
  return r;
}

}  // namespace dd
