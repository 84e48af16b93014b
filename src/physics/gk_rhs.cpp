// Right-hand side df/dt: E x B nonlinearity, parallel streaming, magnetic
// drift, collisions and hyperdiffusion per evolved species, then the gradient
// drive and the zonal-flow damping. Every term of an element is formed and
// combined in the fixed order, but in one pass over the species instead of a
// full-size array per term.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <type_traits>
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

// The body of the right-hand side. `out` first holds the E x B part of each
// species as its accumulator; every finished element (index into the whole
// distribution, real and imaginary part) goes to `sink`, which may write it to
// `out` or fold it into an RK4 stage without storing it.
template <class Sink>
void rhs_impl(const NonlinearGKSolver& s, const Complex* f, const Complex* phi, const Complex* a_par, CVec& out,
              Sink&& sink) {
  using detail::exb_into;
  using detail::shifted_plane;
  const GkConfig& c = s.config;
  const std::size_t nx = c.n_kx, ny = c.n_ky, nt = c.n_theta, nv = c.n_vpar, nm = c.n_mu;
  const std::size_t vm = nv * nm, nxy = nx * ny;
  const std::size_t species_size = gk_species_size(c);
  out.resize(gk_distribution_size(c));
  detail::check_electron_species(c);

  // Velocity-space and theta tables shared by every species.
  std::vector<double> drift(nt * vm), stream(nt * nv), drive_e(vm), drive_fm(vm);
  for (std::size_t t = 0; t < nt; ++t)
    for (std::size_t v = 0; v < nv; ++v) {
      stream[t * nv + v] = s.vpar[v] * s.parallel_gradient[t];
      for (std::size_t m = 0; m < nm; ++m) {
        const double vsq = s.vpar[v] * s.vpar[v];
        const double mub = s.mu[m] * s.b_norm[t];
        const double e = 0.5 * vsq + mub;
        const double den = (mub + mub) + vsq;
        const double xi2 = den > 1e-30 ? std::fmax(vsq / den, 0.0) : 0.0;
        drift[t * vm + v * nm + m] = (std::sqrt(xi2) * s.drift_sin[t] + s.drift_cos[t] * xi2) * (e + e);
      }
    }
  for (std::size_t v = 0; v < nv; ++v)
    for (std::size_t m = 0; m < nm; ++m) {
      const double e = s.mu[m] + (s.vpar[v] * s.vpar[v] * 0.5);
      drive_e[v * nm + m] = e;
      drive_fm[v * nm + m] = std::exp(-e) / kPiPow1_5;
    }
  const double eta_i = c.r_over_ln > 0.0 ? c.r_over_lti / std::fmax(c.r_over_ln, 0.1) : 0.0;
  const double eta_e = c.r_over_ln > 0.0 ? c.r_over_lte / std::fmax(c.r_over_ln, 0.1) : 0.0;
  const double twelve_dtheta = 12.0 * s.dtheta;
  const auto p = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.hyperdiffusion_order / 2));
  std::vector<double> krook(nxy), hyper(nxy);
  for (std::size_t ij = 0; ij < nxy; ++ij) {
    krook[ij] = s.k_perp2[ij] * (-c.collision_frequency);
    hyper[ij] = powi(s.k_perp2[ij], p) * (-c.hyperdiffusion_coeff);
  }
  const bool sugama = c.collisions && is_sugama(c);
  const double rh = s.norm.rh_zonal_coeff;
  CVec coll;

  for (std::size_t sp = 0; sp < c.n_species; ++sp) {
    const Complex* fs = f + sp * species_size;
    Complex* dst = out.data() + sp * species_size;
    const bool evolved = sp != 1 || c.kinetic_electrons;
    const bool driven = sp == 0 || (sp == 1 && c.kinetic_electrons);
    const double eta = sp == 0 ? eta_i : eta_e;
    const double ky_sign = sp == 0 ? 1.0 : -1.0;

    if (!evolved) {
      // Only the (zero) drive and the zonal damping reach this species.
      for (std::size_t ij = 0; ij < nxy; ++ij) {
        const std::size_t line = nt * vm;
        const bool zonal = line != 0 && s.zonal_mask[ij * line] != 0;
        for (std::size_t e = ij * line; e < (ij + 1) * line; ++e) {
          double re = 0.0 + 0.0, im = 0.0 + 0.0;
          if (zonal) {
            re = re - fs[e].real() * rh;
            im = im - fs[e].imag() * rh;
          }
          sink(sp * species_size + e, re, im);
        }
      }
      continue;
    }

    if (c.nonlinear) {
      exb_into(s, phi, fs, dst, true);
    } else {
      std::fill(dst, dst + species_size, Complex(0.0, 0.0));
    }
    if (sugama) {
      coll.resize(species_size);
      conserving_collisions(s, fs, coll.data());
    }

    // Neighbours for shifts -1, -2, +1, +2 (f(t+1), f(t+2), f(t-1), f(t-2));
    // planes that cross an end are transformed once per (source, table).
    std::map<std::pair<std::size_t, bool>, CVec> crossed;
    std::vector<Neighbour> nb(4 * nt);
    const std::int64_t shifts[4] = {-1, -2, 1, 2};
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t t = 0; t < nt; ++t) {
        const detail::ThetaSource from = detail::theta_source(t, shifts[k], nt);
        if (!from.crosses) {
          nb[k * nt + t] = {fs + from.src * vm, nt * vm};
        } else {
          const std::pair<std::size_t, bool> key{from.src, from.plus};
          auto it = crossed.find(key);
          if (it == crossed.end()) it = crossed.emplace(key, shifted_plane(s, fs, from.src, from.plus)).first;
          nb[k * nt + t] = {it->second.data(), vm};
        }
      }

    const double stream_factor = sp == 1 ? (c.unit_electron_streaming ? 1.0 : s.norm.vte_over_vti) : 1.0;
    const double sigma = sp == 1 ? -1.0 : 1.0;
    for (std::size_t i = 0; i < nx; ++i)
      for (std::size_t j = 0; j < ny; ++j) {
        const std::size_t ij = i * ny + j;
        const double kyj = s.ky[j];
        const double kc = krook[ij], kh = hyper[ij];
        const double ky_drive = (ky_sign * kyj) * c.r_over_ln;
        for (std::size_t t = 0; t < nt; ++t) {
          const std::size_t base = (ij * nt + t) * vm;
          const Complex* na = nb[0 * nt + t].base + ij * nb[0 * nt + t].stride;
          const Complex* nbm = nb[1 * nt + t].base + ij * nb[1 * nt + t].stride;
          const Complex* nc = nb[2 * nt + t].base + ij * nb[2 * nt + t].stride;
          const Complex* nd = nb[3 * nt + t].base + ij * nb[3 * nt + t].stride;
          const Complex chi_phi = phi[ij * nt + t];
          const Complex* ap = a_par != nullptr ? a_par + ij * nt + t : nullptr;
          const double* dr = drift.data() + t * vm;
          const double* st = stream.data() + t * nv;
          for (std::size_t v = 0; v < nv; ++v)
            for (std::size_t m = 0; m < nm; ++m) {
              const std::size_t q = v * nm + m;
              const std::size_t e = base + q;
              const Complex g = fs[e];
              double re = dst[e].real(), im = dst[e].imag();
              // Parallel streaming: fourth-order centred difference along theta.
              const double sv = st[v];
              const double sr =
                  ((((8.0 * na[q].real() - nbm[q].real()) - 8.0 * nc[q].real()) + nd[q].real()) * sv) / twelve_dtheta;
              const double si =
                  ((((8.0 * na[q].imag() - nbm[q].imag()) - 8.0 * nc[q].imag()) + nd[q].imag()) * sv) / twelve_dtheta;
              re = re - sr * stream_factor;
              im = im - si * stream_factor;
              // Magnetic drift: f times i (coef ky).
              const double w = dr[q] * kyj;
              const double w0 = 0.0 * w;
              const double dre = g.real() * w0 - g.imag() * w;
              const double dim = g.real() * w + g.imag() * w0;
              re = re - dre * sigma;
              im = im - dim * sigma;
              if (c.collisions) {
                if (sugama) {
                  re = re + coll[e].real();
                  im = im + coll[e].imag();
                } else {
                  re = re + g.real() * kc;
                  im = im + g.imag() * kc;
                }
              }
              re = re + g.real() * kh;
              im = im + g.imag() * kh;
              // Gradient drive: -i omega chi F_M.
              if (driven) {
                double chr = chi_phi.real(), chi = chi_phi.imag();
                if (c.electromagnetic) {
                  const double ar = ap != nullptr ? ap->real() : 0.0;
                  const double ai = ap != nullptr ? ap->imag() : 0.0;
                  chr = chr - s.vpar[v] * ar;
                  chi = chi - s.vpar[v] * ai;
                }
                const double omega = ky_drive * ((drive_e[q] - 1.5) * eta + 1.0);
                re = re + (omega * chi) * drive_fm[q];
                im = im + (-omega * chr) * drive_fm[q];
              } else {
                re = re + 0.0;
                im = im + 0.0;
              }
              if (s.zonal_mask[e]) {
                re = re - g.real() * rh;
                im = im - g.imag() * rh;
              }
              sink(sp * species_size + e, re, im);
            }
        }
      }
  }
}

}  // namespace

namespace detail {

void rhs_into(const NonlinearGKSolver& s, const Complex* f, const Complex* phi, const Complex* a_par, CVec& out) {
  rhs_impl(s, f, phi, a_par, out, [&out](std::size_t e, double re, double im) { out[e] = Complex(re, im); });
}

void rhs_stage(const NonlinearGKSolver& s, const Complex* f, const Complex* phi, const Complex* a_par, StageMode mode,
               const Complex* f0, Complex* acc, double factor, CVec& out) {
  double* pa = reinterpret_cast<double*>(acc);
  const double* p0 = reinterpret_cast<const double*>(f0);
  auto body = [&](auto mode_tag) {
    constexpr StageMode m = decltype(mode_tag)::value;
    rhs_impl(s, f, phi, a_par, out, [&](std::size_t e, double re, double im) {
      double* po = reinterpret_cast<double*>(out.data()) + 2 * e;
      double* a = pa + 2 * e;
      const double* g = p0 + 2 * e;
      if constexpr (m == StageMode::First) {
        a[0] = re;
        a[1] = im;
        po[0] = g[0] + ((re * 0.5) * factor);
        po[1] = g[1] + ((im * 0.5) * factor);
      } else if constexpr (m == StageMode::Half) {
        a[0] = a[0] + (re + re);
        a[1] = a[1] + (im + im);
        po[0] = g[0] + ((re * 0.5) * factor);
        po[1] = g[1] + ((im * 0.5) * factor);
      } else if constexpr (m == StageMode::Full) {
        a[0] = a[0] + (re + re);
        a[1] = a[1] + (im + im);
        po[0] = g[0] + (re * factor);
        po[1] = g[1] + (im * factor);
      } else {
        po[0] = g[0] + ((a[0] + re) * factor);
        po[1] = g[1] + ((a[1] + im) * factor);
      }
    });
  };
  switch (mode) {
    case StageMode::First: body(std::integral_constant<StageMode, StageMode::First>{}); break;
    case StageMode::Half: body(std::integral_constant<StageMode, StageMode::Half>{}); break;
    case StageMode::Full: body(std::integral_constant<StageMode, StageMode::Full>{}); break;
    case StageMode::Last: body(std::integral_constant<StageMode, StageMode::Last>{}); break;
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
  CVec out;
  detail::rhs_into(s, state.f.data(), state.phi.data(), state.a_par ? state.a_par->data() : nullptr, out);
  return out;
}

}  // namespace dd::gk
