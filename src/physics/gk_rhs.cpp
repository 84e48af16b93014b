// Right-hand side df/dt: E x B nonlinearity, parallel streaming, magnetic
// drift, collisions and hyperdiffusion per evolved species, then the gradient
// drive and the zonal-flow damping. Every term of an element is formed and
// combined in the fixed order, but line by line in one pass over each theta
// plane instead of a full-size array per term.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "physics/gk_solver.hpp"
#include "physics/gk_spectral.hpp"

namespace dd::gk {

namespace {

constexpr double kPiPow1_5 = 5.568327996831708;

// Square-and-multiply from the lowest bit; a negative exponent gives the reciprocal.
double powi(double x, std::int32_t p) {
  std::uint32_t e = p < 0 ? 0u - static_cast<std::uint32_t>(p) : static_cast<std::uint32_t>(p);
  double r = 1.0, b = x;
  while (e != 0) {
    if (e & 1u) r = r * b;
    e >>= 1;
    if (e != 0) b = b * b;
  }
  return p < 0 ? 1.0 / r : r;
}

struct Inverse3 {
  double i00, i01, i02, i11, i12, i22;
};

// Cofactor inverse of the symmetric moment matrix; false when singular.
bool invert_moments(double m0, double mv, double me, double mvv, double mve, double mee, Inverse3& out) {
  const double cof00 = mvv * mee - mve * mve;
  const double k01 = mv * mee - me * mve;
  const double cof02 = mve * mv - mvv * me;
  const double det = (cof00 * m0 - k01 * mv) + me * cof02;
  if (det == 0.0) return false;
  out.i00 = cof00 / det;
  out.i01 = -k01 / det;
  out.i02 = cof02 / det;
  out.i11 = (mee * m0 - me * me) / det;
  out.i12 = (me * mv - m0 * mve) / det;
  out.i22 = (mvv * m0 - mv * mv) / det;
  return true;
}

// Conserving model operator: pitch-angle-like diffusion in v_par plus a
// Maxwellian restoring term that removes its density, momentum and energy.
void conserving_collisions(const NonlinearGKSolver& s, const Complex* f_s, Complex* out) {
  const GkConfig& c = s.config;
  const std::size_t nv = c.n_vpar, nm = c.n_mu, vm = nv * nm;
  const std::size_t points = gk_field_size(c);
  const double nu = c.collision_frequency;
  const double w = s.dmu * s.dvpar;
  const double dv2 = s.dvpar * s.dvpar;
  std::vector<double> en(vm), fm(vm), coef(vm, 0.0);
  for (std::size_t v = 0; v < nv; ++v)
    for (std::size_t m = 0; m < nm; ++m) {
      const double vp = s.vpar[v], mu = s.mu[m];
      const double e = mu + 0.5 * (vp * vp);
      en[v * nm + m] = e;
      fm[v * nm + m] = std::exp(-e) / kPiPow1_5;
      const double x = vp * vp + (mu + mu);
      coef[v * nm + m] =
          ((mu + mu) / std::fmax(x, 0.01)) * (std::fmin(1.0 / std::pow(std::fmax(x, 0.1), 1.5), 10.0) * nu);
    }
  double m0 = 0.0, mv = 0.0, me = 0.0, mvv = 0.0, mve = 0.0, mee = 0.0;
  for (std::size_t v = 0; v < nv; ++v)
    for (std::size_t m = 0; m < nm; ++m) {
      const double vp = s.vpar[v], e = en[v * nm + m], f = fm[v * nm + m];
      m0 = m0 + f * w;
      mv = mv + (vp * f) * w;
      me = me + (e * f) * w;
      mvv = mvv + ((vp * vp) * f) * w;
      mve = mve + ((vp * e) * f) * w;
      mee = mee + ((e * e) * f) * w;
    }
  Inverse3 inv{};
  if (!invert_moments(m0, mv, me, mvv, mve, mee, inv) &&
      !invert_moments(m0 + 1e-14, mv, me, mvv + 1e-14, mve, mee + 1e-14, inv))
    internal_failure("collision moment matrix is singular");

  std::vector<Complex> c1(vm);
  for (std::size_t e = 0; e < points; ++e) {
    const Complex* g = f_s + e * vm;
    for (std::size_t q = 0; q < vm; ++q) c1[q] = Complex(0.0, 0.0);
    if (nv >= 3)
      for (std::size_t v = 1; v + 1 < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
          const std::size_t q = v * nm + m;
          const Complex& up = g[q + nm];
          const Complex& mid = g[q];
          const Complex& dn = g[q - nm];
          const double d2r = ((up.real() - 2.0 * mid.real()) + dn.real()) / dv2;
          const double d2i = ((up.imag() - 2.0 * mid.imag()) + dn.imag()) / dv2;
          c1[q] = Complex(coef[q] * d2r, coef[q] * d2i);
        }
    double mwr = 0.0, mwi = 0.0, mxr = 0.0, mxi = 0.0, myr = 0.0, myi = 0.0;
    for (std::size_t v = 0; v < nv; ++v)
      for (std::size_t m = 0; m < nm; ++m) {
        const std::size_t q = v * nm + m;
        const double pr = c1[q].real() * w, pi = c1[q].imag() * w;
        const double vp = s.vpar[v];
        mwr = mwr + pr;
        mwi = mwi + pi;
        mxr = mxr + vp * pr;
        mxi = mxi + vp * pi;
        myr = myr + en[q] * pr;
        myi = myi + en[q] * pi;
      }
    const double ar = (inv.i00 * mwr + inv.i01 * mxr) + inv.i02 * myr;
    const double ai = (inv.i00 * mwi + inv.i01 * mxi) + inv.i02 * myi;
    const double br = (inv.i01 * mwr + inv.i11 * mxr) + inv.i12 * myr;
    const double bi = (inv.i01 * mwi + inv.i11 * mxi) + inv.i12 * myi;
    const double cr = (inv.i02 * mwr + inv.i12 * mxr) + inv.i22 * myr;
    const double ci = (inv.i02 * mwi + inv.i12 * mxi) + inv.i22 * myi;
    Complex* o = out + e * vm;
    for (std::size_t v = 0; v < nv; ++v)
      for (std::size_t m = 0; m < nm; ++m) {
        const std::size_t q = v * nm + m;
        const double vp = s.vpar[v], en_q = en[q], f = fm[q];
        const double br_re = en_q * cr + (vp * br + ar);
        const double br_im = en_q * ci + (vp * bi + ai);
        o[q] = Complex(c1[q].real() - f * br_re, c1[q].imag() - f * br_im);
      }
  }
}

bool is_sugama(const GkConfig& c) { return c.collision_model == "sugama"; }

// Where the four theta neighbours of a plane live: element (ij, q) of the
// neighbour is base[ij * stride + q].
struct Neighbour {
  const Complex* base;
  std::size_t stride;
  std::size_t plane;  // the source plane, when the move stays inside the grid
  bool crosses;
};

}  // namespace

namespace detail {

void collision_into(const NonlinearGKSolver& s, const Complex* f_s, Complex* out) {
  const GkConfig& c = s.config;
  if (is_sugama(c)) {
    conserving_collisions(s, f_s, out);
    return;
  }
  const std::size_t nxy = c.n_kx * c.n_ky;
  const std::size_t line = c.n_theta * c.n_vpar * c.n_mu;
  for (std::size_t ij = 0; ij < nxy; ++ij) {
    const double k = s.k_perp2[ij] * (-c.collision_frequency);
    for (std::size_t e = ij * line; e < (ij + 1) * line; ++e)
      out[e] = Complex(f_s[e].real() * k, f_s[e].imag() * k);
  }
}

}  // namespace detail

namespace {

// Which terms reach a line. The default policy fixes the configuration every
// Python caller has (E x B on, k_perp^2 damping, ions driven, electrostatic),
// so its loop has no branch left and vectorises; `Terms` covers the rest.
struct Terms {
  bool nonlinear, krook, sugama, driven, em, zonal;
};
template <bool kZonal>
struct DefaultTerms {
  static constexpr bool nonlinear = true, krook = true, sugama = false, driven = true, em = false, zonal = kZonal;
};

// One (k_x, k_y, theta) line of an evolved species; arrays of complex values
// are (re, im) pairs, per-velocity tables are indexed by q = v * n_mu + m.
struct Line {
  const double* g;                   // the species' stage values
  const double *up1, *up2, *dn1, *dn2;  // theta neighbours f(t+1), f(t+2), f(t-1), f(t-2)
  const double* exb;                 // N_s, when nonlinear
  const double* coll;                // conserving collisions, for "sugama"
  const double *stream, *drift;      // v_par * parallel_gradient and the drift coefficient at this theta
  const double *drive_e, *drive_fm, *vpar;
  const Complex* a_par;              // may be null
  double chi_re, chi_im, ky, krook, hyper, ky_drive, eta, stream_factor, sigma, twelve_dtheta, rh;
};

// df/dt of the line's vm elements into k, every term in the fixed order:
// ((((0 - N) - F S) - sigma D) + C) + H, then the drive and the zonal damping.
template <class T>
[[gnu::always_inline]] inline void line_rhs(const Line& L, const T& terms, std::size_t vm, double* __restrict k) {
  // Locals, so that the stores to k cannot be taken to change them.
  const double* __restrict g = L.g;
  const double* __restrict up1 = L.up1;
  const double* __restrict up2 = L.up2;
  const double* __restrict dn1 = L.dn1;
  const double* __restrict dn2 = L.dn2;
  const double* __restrict exb = L.exb;
  const double* __restrict coll = L.coll;
  const double* __restrict stream = L.stream;
  const double* __restrict drift = L.drift;
  const double* __restrict drive_e = L.drive_e;
  const double* __restrict drive_fm = L.drive_fm;
  const double* __restrict vpar = L.vpar;
  const double ar = L.a_par != nullptr ? L.a_par->real() : 0.0;
  const double ai = L.a_par != nullptr ? L.a_par->imag() : 0.0;
  const double chi_re = L.chi_re, chi_im = L.chi_im, ky = L.ky, krook = L.krook, hyper = L.hyper;
  const double ky_drive = L.ky_drive, eta = L.eta, stream_factor = L.stream_factor, sigma = L.sigma;
  const double twelve_dtheta = L.twelve_dtheta, rh = L.rh;
  const bool nonlinear = terms.nonlinear, krook_on = terms.krook, sugama = terms.sugama, driven = terms.driven,
             em = terms.em, zonal = terms.zonal;
  for (std::size_t q = 0; q < vm; ++q) {
    const double gr = g[2 * q], gi = g[2 * q + 1];
    double re = 0.0, im = 0.0;
    if (nonlinear) {
      re = 0.0 - exb[2 * q];
      im = 0.0 - exb[2 * q + 1];
    }
    // Parallel streaming: fourth-order centred difference along theta.
    const double sv = stream[q];
    const double sr = ((((8.0 * up1[2 * q] - up2[2 * q]) - 8.0 * dn1[2 * q]) + dn2[2 * q]) * sv) / twelve_dtheta;
    const double si =
        ((((8.0 * up1[2 * q + 1] - up2[2 * q + 1]) - 8.0 * dn1[2 * q + 1]) + dn2[2 * q + 1]) * sv) / twelve_dtheta;
    re = re - sr * stream_factor;
    im = im - si * stream_factor;
    // Magnetic drift: f times i (coef ky).
    const double w = drift[q] * ky;
    const double w0 = 0.0 * w;
    const double dre = gr * w0 - gi * w;
    const double dim = gr * w + gi * w0;
    re = re - dre * sigma;
    im = im - dim * sigma;
    if (sugama) {
      re = re + coll[2 * q];
      im = im + coll[2 * q + 1];
    } else if (krook_on) {
      re = re + gr * krook;
      im = im + gi * krook;
    }
    re = re + gr * hyper;
    im = im + gi * hyper;
    // Gradient drive: -i omega chi F_M.
    if (driven) {
      double chr = chi_re, chi = chi_im;
      if (em) {
        chr = chr - vpar[q] * ar;
        chi = chi - vpar[q] * ai;
      }
      const double omega = ky_drive * ((drive_e[q] - 1.5) * eta + 1.0);
      re = re + (omega * chi) * drive_fm[q];
      im = im + (-omega * chr) * drive_fm[q];
    } else {
      re = re + 0.0;
      im = im + 0.0;
    }
    if (zonal) {
      re = re - gr * rh;
      im = im - gi * rh;
    }
    k[2 * q] = re;
    k[2 * q + 1] = im;
  }
}

// What happens to a finished line: stored as df/dt, or folded into an RK4
// stage (see rhs_stage), with the field solve's moments of the new stage.
struct LineSink {
  enum Kind { Store, First, Half, Full, Last } kind;
  Complex* out;       // df/dt, or the next stage distribution (possibly the stage's own)
  const Complex* f0;  // the step's input
  Complex* acc;       // the weighted stage sum
  double factor;
  double* density;  // (re, im) per (k_x, k_y, theta) point, or null
  double dvpar, dmu;
};

template <LineSink::Kind kKind>
[[gnu::always_inline]] inline void sink_line(const LineSink& S, std::size_t e0, std::size_t vm,
                                             const double* __restrict k) {
  double* __restrict po = reinterpret_cast<double*>(S.out + e0);
  const std::size_t n = 2 * vm;
  if constexpr (kKind == LineSink::Store) {
    for (std::size_t x = 0; x < n; ++x) po[x] = k[x];
  } else {
    const double* __restrict g = reinterpret_cast<const double*>(S.f0 + e0);
    double* __restrict a = reinterpret_cast<double*>(S.acc + e0);
    const double factor = S.factor;
    for (std::size_t x = 0; x < n; ++x) {
      if constexpr (kKind == LineSink::First) {
        a[x] = k[x];
        po[x] = g[x] + ((k[x] * 0.5) * factor);
      } else if constexpr (kKind == LineSink::Half) {
        a[x] = a[x] + (k[x] + k[x]);
        po[x] = g[x] + ((k[x] * 0.5) * factor);
      } else if constexpr (kKind == LineSink::Full) {
        a[x] = a[x] + (k[x] + k[x]);
        po[x] = g[x] + (k[x] * factor);
      } else {
        po[x] = g[x] + ((a[x] + k[x]) * factor);
      }
    }
  }
}

// The moments of `count` adjacent lines starting at element e0, summed side by
// side (each in its own order) so that their addition chains overlap.
inline void line_densities(const LineSink& S, std::size_t e0, std::size_t count, std::size_t vm) {
  constexpr std::size_t kMax = 8;
  const double dvpar = S.dvpar, dmu = S.dmu;
  for (std::size_t l0 = 0; l0 < count; l0 += kMax) {
    const std::size_t n = count - l0 < kMax ? count - l0 : kMax;
    const double* po = reinterpret_cast<const double*>(S.out + e0 + l0 * vm);
    double re[kMax] = {}, im[kMax] = {};
    for (std::size_t q = 0; q < vm; ++q)
      for (std::size_t l = 0; l < n; ++l) {
        re[l] = re[l] + (po[2 * (l * vm + q)] * dvpar) * dmu;
        im[l] = im[l] + (po[2 * (l * vm + q) + 1] * dvpar) * dmu;
      }
    for (std::size_t l = 0; l < n; ++l) {
      S.density[2 * (e0 / vm + l0 + l)] = re[l];
      S.density[2 * (e0 / vm + l0 + l) + 1] = im[l];
    }
  }
}

// A block of theta planes [t0, t1) of one evolved species, visited mode by
// mode and within a mode plane by plane, so that every array is read and
// written in runs of consecutive lines. When the stage is updated in place
// (sink.out is fs), a line is written only once the two above it are formed,
// and the two lines the next block reads below it are first kept in `saved`
// (per mode: planes t1 - 2 and t1 - 1).
struct Block {
  const Complex* fs;
  const Neighbour* nb;  // [4][n_theta] for shifts -1, -2, +1, +2
  const Complex* ex;    // E x B lines: ex[ij * ex_stride + (t - t0) * vm]
  std::size_t ex_stride;
  const Complex* coll;  // conserving collisions of the species, or null
  const Complex *phi, *a_par;
  const double *stream, *drift, *drive_e, *drive_fm, *vpar, *ky, *krook, *hyper;
  const std::uint8_t* zonal;  // per mode
  std::size_t ny, nt, vm, nxy, t0, t1;
  double ky_sign, r_over_ln, eta, stream_factor, sigma, twelve_dtheta, rh;
  const Terms* terms;  // null for the default terms
  LineSink sink;
  Complex* saved;  // [n_kx * n_ky][2][vm] when in place, else null
  double* k;       // (t1 - t0) * 2 * vm scratch
};

template <LineSink::Kind kKind>
[[gnu::always_inline]] inline void block_kind(const Block& b) {
  const std::size_t nt = b.nt, vm = b.vm, t0 = b.t0, t1 = b.t1;
  for (std::size_t ij = 0; ij < b.nxy; ++ij) {
    const double ky = b.ky[ij % b.ny];
    // A neighbour plane already overwritten in place is read from its copy.
    auto at = [&](std::size_t k4, std::size_t t) {
      const Neighbour& n = b.nb[k4 * nt + t];
      if (b.saved != nullptr && !n.crosses && n.plane < t0)
        return reinterpret_cast<const double*>(b.saved + (ij * 2 + (n.plane + 2 - t0)) * vm);
      return reinterpret_cast<const double*>(n.base + ij * n.stride);
    };
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t e0 = (ij * nt + t) * vm;
      const Complex chi = b.phi[ij * nt + t];
      const Line L{reinterpret_cast<const double*>(b.fs + e0),
                   at(0, t),
                   at(1, t),
                   at(2, t),
                   at(3, t),
                   b.ex != nullptr ? reinterpret_cast<const double*>(b.ex + ij * b.ex_stride + (t - t0) * vm) : nullptr,
                   b.coll != nullptr ? reinterpret_cast<const double*>(b.coll + e0) : nullptr,
                   b.stream + t * vm,
                   b.drift + t * vm,
                   b.drive_e,
                   b.drive_fm,
                   b.vpar,
                   b.a_par != nullptr ? b.a_par + ij * nt + t : nullptr,
                   chi.real(),
                   chi.imag(),
                   ky,
                   b.krook[ij],
                   b.hyper[ij],
                   (b.ky_sign * ky) * b.r_over_ln,
                   b.eta,
                   b.stream_factor,
                   b.sigma,
                   b.twelve_dtheta,
                   b.rh};
      double* k = b.k + (t - t0) * 2 * vm;
      if (b.terms != nullptr) {
        Terms terms = *b.terms;
        terms.zonal = b.zonal[ij] != 0;
        line_rhs(L, terms, vm, k);
      } else if (b.zonal[ij] != 0) {
        line_rhs(L, DefaultTerms<true>{}, vm, k);
      } else {
        line_rhs(L, DefaultTerms<false>{}, vm, k);
      }
      // No later line of this mode reads line t - 2: it can be finished (and
      // overwritten) now, which mixes its memory traffic with the next lines' work.
      if (t >= t0 + 2) sink_line<kKind>(b.sink, (ij * nt + t - 2) * vm, vm, b.k + (t - 2 - t0) * 2 * vm);
    }
    if (b.saved != nullptr && t1 < nt) {
      // Every block but the last has kThetaBlock >= 2 planes, so both lie in it.
      const Complex* from = b.fs + (ij * nt + t1 - 2) * vm;
      std::copy(from, from + 2 * vm, b.saved + ij * 2 * vm);
    }
    for (std::size_t t = t1 - t0 >= 2 ? t1 - 2 : t0; t < t1; ++t)
      sink_line<kKind>(b.sink, (ij * nt + t) * vm, vm, b.k + (t - t0) * 2 * vm);
    if (kKind != LineSink::Store && b.sink.density != nullptr) line_densities(b.sink, (ij * nt + t0) * vm, t1 - t0, vm);
  }
}

// The block's loops are left to the vectoriser; an AVX2 form measured no
// faster than the baseline one.
void block_rhs(const Block& b) {
  switch (b.sink.kind) {
    case LineSink::Store: block_kind<LineSink::Store>(b); break;
    case LineSink::First: block_kind<LineSink::First>(b); break;
    case LineSink::Half: block_kind<LineSink::Half>(b); break;
    case LineSink::Full: block_kind<LineSink::Full>(b); break;
    case LineSink::Last: block_kind<LineSink::Last>(b); break;
  }
}

// Theta planes per block: their E x B lines are held at once (about 4 MiB at
// the default grid), and each mode's lines of the block are adjacent in memory.
// At least two, so that a block holds both planes the next one reads below it.
constexpr std::size_t kThetaBlock = 8;
static_assert(kThetaBlock >= 2);

// df/dt of every evolved species, each finished line handed to the sink of
// its species (`sinks(sp)`); species(sp) is where the state's species sp lies.
// The E x B bracket is formed a block of theta planes at a time, so no term is
// ever held at full size.
template <class Species, class Sinks>
void evolved_rhs(const NonlinearGKSolver& s, Species&& species, const Complex* phi, const Complex* a_par,
                 Sinks&& sinks) {
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta, nv = c.n_vpar, nm = c.n_mu;
  const std::size_t vm = nv * nm, nxy = nx * ny;
  const std::size_t species_size = gk_species_size(c);
  detail::check_electron_species(c);
  if (species_size == 0) return;

  // Velocity-space and theta tables shared by every species.
  std::vector<double> drift(nt * vm), stream(nt * vm), drive_e(vm), drive_fm(vm), vpar_q(vm);
  for (std::size_t t = 0; t < nt; ++t)
    for (std::size_t v = 0; v < nv; ++v) {
      const double st = s.vpar[v] * s.parallel_gradient[t];
      for (std::size_t m = 0; m < nm; ++m) {
        const double vsq = s.vpar[v] * s.vpar[v];
        const double mub = s.mu[m] * s.b_norm[t];
        const double e = 0.5 * vsq + mub;
        const double den = (mub + mub) + vsq;
        const double xi2 = den > 1e-30 ? std::fmax(vsq / den, 0.0) : 0.0;
        drift[t * vm + v * nm + m] = (std::sqrt(xi2) * s.drift_sin[t] + s.drift_cos[t] * xi2) * (e + e);
        stream[t * vm + v * nm + m] = st;
      }
    }
  for (std::size_t v = 0; v < nv; ++v)
    for (std::size_t m = 0; m < nm; ++m) {
      const double e = s.mu[m] + (s.vpar[v] * s.vpar[v] * 0.5);
      drive_e[v * nm + m] = e;
      drive_fm[v * nm + m] = std::exp(-e) / kPiPow1_5;
      vpar_q[v * nm + m] = s.vpar[v];
    }
  const double eta_i = c.r_over_ln > 0.0 ? c.r_over_lti / std::fmax(c.r_over_ln, 0.1) : 0.0;
  const double eta_e = c.r_over_ln > 0.0 ? c.r_over_lte / std::fmax(c.r_over_ln, 0.1) : 0.0;
  const auto p = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.hyperdiffusion_order / 2));
  std::vector<double> krook(nxy), hyper(nxy);
  std::vector<std::uint8_t> zonal(nxy);
  for (std::size_t ij = 0; ij < nxy; ++ij) {
    krook[ij] = s.k_perp2[ij] * (-c.collision_frequency);
    hyper[ij] = powi(s.k_perp2[ij], p) * (-c.hyperdiffusion_coeff);
    zonal[ij] = s.zonal_mask[ij * nt * vm];  // the same along a whole (k_x, k_y) line
  }
  const bool sugama = c.collisions && is_sugama(c);
  const bool fast = c.nonlinear && c.collisions && !sugama && !c.electromagnetic;

  // A mode's E x B lines of one block are adjacent.
  const std::size_t block = nt < kThetaBlock ? nt : kThetaBlock;
  const std::size_t ex_stride = detail::checked_mul(block, vm);
  std::optional<detail::ExbPlane> exb;
  if (c.nonlinear) exb.emplace(s);
  // Zeroed once: the modes the dealiasing removes are never written and stay 0.
  CVec ex(c.nonlinear ? detail::checked_mul(nxy, ex_stride) : 0), coll, saved;
  std::vector<double> k(2 * block * vm);

  for (std::size_t sp = 0; sp < c.n_species; ++sp) {
    if (!detail::evolved(c, sp)) continue;
    const Complex* fs = species(sp);
    const bool driven = sp == 0 || (sp == 1 && c.kinetic_electrons);
    const Terms terms{c.nonlinear, c.collisions && !sugama, sugama, driven, c.electromagnetic, false};
    if (sugama) {
      coll.resize(species_size);
      conserving_collisions(s, fs, coll.data());
    }

    // Neighbours for shifts -1, -2, +1, +2 (f(t+1), f(t+2), f(t-1), f(t-2));
    // planes that cross an end are transformed once per (source, table).
    std::map<std::pair<std::size_t, bool>, CVec> crossed;
    std::vector<Neighbour> nb(4 * nt);
    const std::int64_t shifts[4] = {-1, -2, 1, 2};
    for (std::size_t k4 = 0; k4 < 4; ++k4)
      for (std::size_t t = 0; t < nt; ++t) {
        const detail::ThetaSource from = detail::theta_source(t, shifts[k4], nt);
        if (!from.crosses) {
          nb[k4 * nt + t] = {fs + from.src * vm, nt * vm, from.src, false};
        } else {
          const std::pair<std::size_t, bool> key{from.src, from.plus};
          auto it = crossed.find(key);
          if (it == crossed.end()) it = crossed.emplace(key, detail::shifted_plane(s, fs, from.src, from.plus)).first;
          nb[k4 * nt + t] = {it->second.data(), vm, from.src, true};
        }
      }

    Block b{fs,
            nb.data(),
            c.nonlinear ? ex.data() : nullptr,
            ex_stride,
            sugama ? coll.data() : nullptr,
            phi,
            a_par,
            stream.data(),
            drift.data(),
            drive_e.data(),
            drive_fm.data(),
            vpar_q.data(),
            s.ky.data(),
            krook.data(),
            hyper.data(),
            zonal.data(),
            ny,
            nt,
            vm,
            nxy,
            0,
            0,
            sp == 0 ? 1.0 : -1.0,
            c.r_over_ln,
            sp == 0 ? eta_i : eta_e,
            sp == 1 ? (c.unit_electron_streaming ? 1.0 : s.norm.vte_over_vti) : 1.0,
            sp == 1 ? -1.0 : 1.0,
            12.0 * s.dtheta,
            s.norm.rh_zonal_coeff,
            fast && driven ? nullptr : &terms,
            sinks(sp),
            nullptr,
            k.data()};
    if (b.sink.out == fs) {
      saved.resize(detail::checked_mul(2 * nxy, vm));
      b.saved = saved.data();
    }
    for (std::size_t t0 = 0; t0 < nt; t0 += block) {
      b.t0 = t0;
      b.t1 = nt - t0 < block ? nt : t0 + block;
      if (exb)
        for (std::size_t t = b.t0; t < b.t1; ++t) exb->compute(phi, fs, t, ex.data() + (t - t0) * vm, ex_stride);
      block_rhs(b);
    }
  }
}

// df/dt of a species that is not evolved: only the zonal damping of f.
void passive_rhs(const NonlinearGKSolver& s, const Complex* fs, Complex* out) {
  const GkConfig& c = s.config;
  const std::size_t line = c.n_theta * c.n_vpar * c.n_mu;
  const double rh = s.norm.rh_zonal_coeff;
  for (std::size_t ij = 0; ij < c.n_kx * c.n_ky; ++ij) {
    const bool zonal = line != 0 && s.zonal_mask[ij * line] != 0;
    for (std::size_t e = ij * line; e < (ij + 1) * line; ++e) {
      double re = 0.0 + 0.0, im = 0.0 + 0.0;
      if (zonal) {
        re = re - fs[e].real() * rh;
        im = im - fs[e].imag() * rh;
      }
      out[e] = Complex(re, im);
    }
  }
}

// All four stages of one value of a species that is not evolved.
template <bool kZonal>
void passive_values(const double* f0, double* out, std::size_t n, double dt, double rh) {
  const double h = dt / 6.0;
  auto rate = [rh](double x) {
    double r = 0.0 + 0.0;
    if (kZonal) r = r - x * rh;
    return r;
  };
  for (std::size_t x = 0; x < n; ++x) {
    const double g = f0[x];
    const double k1 = rate(g);
    double acc = k1;
    const double f2 = g + ((k1 * 0.5) * dt);
    const double k2 = rate(f2);
    acc = acc + (k2 + k2);
    const double f3 = g + ((k2 * 0.5) * dt);
    const double k3 = rate(f3);
    acc = acc + (k3 + k3);
    const double f4 = g + (k3 * dt);
    const double k4 = rate(f4);
    out[x] = g + ((acc + k4) * h);
  }
}

}  // namespace

namespace detail {

std::size_t evolved_count(const GkConfig& c) {
  std::size_t n = 0;
  for (std::size_t sp = 0; sp < c.n_species; ++sp) n += evolved(c, sp) ? 1 : 0;
  return n;
}

std::size_t evolved_slot(const GkConfig& c, std::size_t sp) {
  std::size_t n = 0;
  for (std::size_t q = 0; q < sp; ++q) n += evolved(c, q) ? 1 : 0;
  return n;
}

void rhs_into(const NonlinearGKSolver& s, const Complex* f, const Complex* phi, const Complex* a_par, Complex* out) {
  const GkConfig& c = s.config;
  const std::size_t sz = gk_species_size(c);
  evolved_rhs(
      s, [&](std::size_t sp) { return f + sp * sz; }, phi, a_par,
      [&](std::size_t sp) {
        return LineSink{LineSink::Store, out + sp * sz, nullptr, nullptr, 0.0, nullptr, 0.0, 0.0};
      });
  for (std::size_t sp = 0; sp < c.n_species; ++sp)
    if (!evolved(c, sp)) passive_rhs(s, f + sp * sz, out + sp * sz);
}

void rhs_stage(const NonlinearGKSolver& s, const StageArrays& a, const Complex* phi, const Complex* a_par,
               StageMode mode, double factor, double* n_i, double* n_e) {
  const GkConfig& c = s.config;
  const LineSink::Kind kind = mode == StageMode::First  ? LineSink::First
                              : mode == StageMode::Half ? LineSink::Half
                              : mode == StageMode::Full ? LineSink::Full
                                                        : LineSink::Last;
  evolved_rhs(
      s, [&](std::size_t sp) { return a.f[sp]; }, phi, a_par,
      [&](std::size_t sp) {
        double* density = sp == 0 ? n_i : (sp == 1 && c.kinetic_electrons ? n_e : nullptr);
        return LineSink{kind, a.out[sp], a.f0[sp], a.acc[sp], factor, density, s.dvpar, s.dmu};
      });
}

void passive_rk4(const NonlinearGKSolver& s, const Complex* f0, Complex* out, double dt) {
  const GkConfig& c = s.config;
  const std::size_t line = c.n_theta * c.n_vpar * c.n_mu;
  const double rh = s.norm.rh_zonal_coeff;
  for (std::size_t ij = 0; ij < c.n_kx * c.n_ky; ++ij) {
    const double* g = reinterpret_cast<const double*>(f0 + ij * line);
    double* o = reinterpret_cast<double*>(out + ij * line);
    if (line != 0 && s.zonal_mask[ij * line] != 0) {
      passive_values<true>(g, o, 2 * line, dt, rh);
    } else {
      passive_values<false>(g, o, 2 * line, dt, rh);
    }
  }
}

}  // namespace detail

CVec gk_collision_operator(const NonlinearGKSolver& s, const CVec& f_s) {
  check(f_s.size() == gk_species_size(s.config), "could not broadcast the species distribution");
  CVec out(f_s.size());
  detail::collision_into(s, f_s.data(), out.data());
  return out;
}

CVec gk_rhs(const NonlinearGKSolver& s, const GkState& state) {
  detail::check_state_extents(s, state);
  CVec out(state.f.size());
  detail::rhs_into(s, state.f.data(), state.phi.data(), state.a_par ? state.a_par->data() : nullptr, out.data());
  return out;
}

}  // namespace dd::gk
