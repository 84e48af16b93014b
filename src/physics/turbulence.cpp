#include "physics/turbulence.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace dd {

namespace {

// z * (r, 0) as a full complex product.
inline Complex mul_real(const Complex& z, double r) {
  return {z.real() * r - z.imag() * 0.0, z.real() * 0.0 + z.imag() * r};
}

// (k*0, k+0) * z: the spectral derivative i k z.
inline Complex mul_ik(const Complex& z, double k) {
  const double a = k * 0.0;
  const double b = k + 0.0;
  return {a * z.real() - b * z.imag(), a * z.imag() + b * z.real()};
}

// -z / (k, 0) by the textbook quotient.
inline Complex neg_div_real(const Complex& z, double k) {
  const double kk = k * k;
  return {(z.imag() * (-0.0) - k * z.real()) / kk, (z.real() * 0.0 - k * z.imag()) / kk};
}

// d(phi)/dt from d(omega)/dt with omega = -k2 phi; the k = 0 mode is held at zero.
inline Complex phi_tendency(const Complex& domega, double k2) {
  return k2 > 1e-10 ? neg_div_real(domega, k2) : Complex(0.0, 0.0);
}

inline Complex add(const Complex& a, const Complex& b) { return {a.real() + b.real(), a.imag() + b.imag()}; }
inline Complex sub(const Complex& a, const Complex& b) { return {a.real() - b.real(), a.imag() - b.imag()}; }

void require_shape(const ComplexArray2& a, std::size_t n) {
  check(a.rows == n && a.cols == n, "spectral field shape does not match the grid");
}

// Builds kx, ky, k2 = ky^2 + kx^2 and the mask k2 < cut^2 from folded
// wavenumbers (already multiplied by dk).
SpectralGrid grid_from_wavenumbers(std::size_t n, const std::vector<double>& k, double cut) {
  SpectralGrid g;
  g.n = n;
  g.kx = Array2(n, n);
  g.ky = Array2(n, n);
  g.k2 = Array2(n, n);
  g.dealias_mask = Array2(n, n);
  const double c2 = cut * cut;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double k2 = k[i] * k[i] + k[j] * k[j];
      g.kx(i, j) = k[j];
      g.ky(i, j) = k[i];
      g.k2(i, j) = k2;
      g.dealias_mask(i, j) = k2 < c2 ? 1.0 : 0.0;
    }
  }
  return g;
}

// Runs `draw` with a generator seeded from `seed`, or with the calling
// thread's generator when there is none.
template <class Draw>
void with_generator(std::optional<std::uint64_t> seed, Draw&& draw) {
  if (seed) {
    ChaCha12Rng rng = ChaCha12Rng::from_seed_u64(*seed);
    draw(rng);
  } else {
    draw(thread_rng());
  }
}

template <class Rng>
void fill_hall_fields(HallMhdModel& m, Rng& rng) {
  for (auto* field : {&m.phi_k, &m.psi_k}) {
    for (auto& z : field->data) {
      const double re = standard_normal(rng);
      const double im = standard_normal(rng);
      z = Complex(re * 0.001, im * 0.001);
    }
  }
}

template <class Rng>
void fill_drift_fields(Array2& f_phi, Array2& f_n, Rng& rng) {
  for (auto* field : {&f_phi, &f_n}) {
    for (auto& v : field->data) v = standard_normal(rng) * 0.01;
  }
}

void apply_mask(ComplexArray2& a, const Array2& mask) {
  for (std::size_t p = 0; p < a.data.size(); ++p) a.data[p] = mul_real(a.data[p], mask.data[p]);
}

}  // namespace

void check_spectral_size(std::uint64_t n) {
  constexpr std::uint64_t max_elems = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(Complex);
  if (n != 0 && n > max_elems / n) internal_failure("spectral grid of n x n values exceeds the address range");
}

SpectralGrid hall_mhd_grid(std::size_t n) {
  const std::size_t half = n / 2;
  std::vector<double> m(n);
  for (std::size_t j = 0; j < n; ++j) {
    m[j] = j <= half ? static_cast<double>(j) : -static_cast<double>(n - j);
  }
  return grid_from_wavenumbers(n, m, static_cast<double>(half) * 0.6666666666666666);
}

SpectralGrid drift_wave_grid(std::size_t n) {
  constexpr double dk = 0.6283185307179586;
  const std::size_t half = n / 2;
  std::vector<double> k(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double m = j < half ? static_cast<double>(j) : -static_cast<double>(n - j);
    k[j] = m * dk;
  }
  return grid_from_wavenumbers(n, k, (static_cast<double>(half) * dk) * 0.6666666666666666);
}

ComplexArray2 poisson_bracket(const SpectralGrid& grid, const ComplexArray2& a, const ComplexArray2& b) {
  const std::size_t n = grid.n;
  require_shape(a, n);
  require_shape(b, n);
  ComplexArray2 ax(n, n), ay(n, n), bx(n, n), by(n, n);
  for (std::size_t p = 0; p < n * n; ++p) {
    const double kx = grid.kx.data[p];
    const double ky = grid.ky.data[p];
    ax.data[p] = mul_ik(a.data[p], kx);
    ay.data[p] = mul_ik(a.data[p], ky);
    bx.data[p] = mul_ik(b.data[p], kx);
    by.data[p] = mul_ik(b.data[p], ky);
  }
  const Array2 rx = fft2_inverse_real(ax);
  const Array2 ry = fft2_inverse_real(ay);
  const Array2 sx = fft2_inverse_real(bx);
  const Array2 sy = fft2_inverse_real(by);
  Array2 prod(n, n);
  for (std::size_t p = 0; p < n * n; ++p) {
    const double first = sy.data[p] * rx.data[p];
    const double second = ry.data[p] * sx.data[p];
    prod.data[p] = first - second;
  }
  ComplexArray2 out = fft2_forward(prod);
  apply_mask(out, grid.dealias_mask);
  return out;
}

// ---------------------------------------------------------------------------

HallMhdModel hall_mhd_new(std::uint64_t n, double eta, double nu, std::optional<std::uint64_t> seed,
                          double background_amplitude) {
  check_spectral_size(n);
  const std::size_t sn = static_cast<std::size_t>(n);
  HallMhdModel m;
  m.eta = eta;
  m.nu = nu;
  m.grid = hall_mhd_grid(sn);
  m.phi_k = ComplexArray2(sn, sn);
  m.psi_k = ComplexArray2(sn, sn);
  with_generator(seed, [&m](auto& rng) { fill_hall_fields(m, rng); });
  apply_mask(m.phi_k, m.grid.dealias_mask);
  apply_mask(m.psi_k, m.grid.dealias_mask);

  Array2 b(sn, sn);
  const double nd = static_cast<double>(n);
  for (std::size_t j = 0; j < sn; ++j) {
    const double v = std::cos((static_cast<double>(j) * 6.283185307179586) / nd) * background_amplitude;
    for (std::size_t i = 0; i < sn; ++i) b(i, j) = v;
  }
  m.background_k = fft2_forward(b);
  apply_mask(m.background_k, m.grid.dealias_mask);
  return m;
}

std::pair<ComplexArray2, ComplexArray2> hall_mhd_rhs(const HallMhdModel& model, const ComplexArray2& phi,
                                                     const ComplexArray2& psi) {
  const std::size_t n = model.grid.n;
  require_shape(phi, n);
  require_shape(psi, n);
  const std::size_t count = n * n;
  const auto& k2 = model.grid.k2.data;
  ComplexArray2 psi_t(n, n), omega(n, n), current(n, n);
  for (std::size_t p = 0; p < count; ++p) {
    psi_t.data[p] = add(model.background_k.data[p], psi.data[p]);
    omega.data[p] = mul_real(phi.data[p], -k2[p]);
    current.data[p] = mul_real(psi_t.data[p], -k2[p]);
  }
  const ComplexArray2 b1 = poisson_bracket(model.grid, phi, omega);
  const ComplexArray2 b2 = poisson_bracket(model.grid, current, psi_t);
  const ComplexArray2 b3 = poisson_bracket(model.grid, phi, psi_t);
  ComplexArray2 dphi(n, n), dpsi(n, n);
  for (std::size_t p = 0; p < count; ++p) {
    const double c_nu = (k2[p] * model.nu) * k2[p];
    const Complex domega = sub(sub(mul_real(b2.data[p], 0.01), b1.data[p]), mul_real(omega.data[p], c_nu));
    dphi.data[p] = phi_tendency(domega, k2[p]);
    const double c_eta = k2[p] * model.eta;
    dpsi.data[p] =
        sub(sub(mul_real(b2.data[p], 0.010000000000000002), b3.data[p]), mul_real(psi.data[p], c_eta));
  }
  return {std::move(dphi), std::move(dpsi)};
}

std::pair<double, double> hall_mhd_step(HallMhdModel& model) {
  const std::size_t n = model.grid.n;
  const std::size_t count = n * n;
  auto [r1_phi, r1_psi] = hall_mhd_rhs(model, model.phi_k, model.psi_k);
  ComplexArray2 phi_m(n, n), psi_m(n, n);
  for (std::size_t p = 0; p < count; ++p) {
    phi_m.data[p] = add(mul_real(r1_phi.data[p], 0.0025), model.phi_k.data[p]);
    psi_m.data[p] = add(mul_real(r1_psi.data[p], 0.0025), model.psi_k.data[p]);
  }
  auto [r2_phi, r2_psi] = hall_mhd_rhs(model, phi_m, psi_m);
  for (std::size_t p = 0; p < count; ++p) {
    model.phi_k.data[p] = add(model.phi_k.data[p], mul_real(r2_phi.data[p], 0.005));
    model.psi_k.data[p] = add(model.psi_k.data[p], mul_real(r2_psi.data[p], 0.005));
  }
  // Row ky = 0 without the kx = 0 column holds the zonal modes.
  double energy = 0.0, zonal = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool zonal_row = std::fabs(model.grid.ky(i, 0)) < 0.5;
    for (std::size_t j = 0; j < n; ++j) {
      const Complex& z = model.phi_k(i, j);
      const double e = z.real() * z.real() + z.imag() * z.imag();
      energy += e;
      if (zonal_row && std::fabs(model.grid.kx(i, j)) > 0.5) zonal += e;
    }
  }
  model.energy_history.push_back(energy);
  model.zonal_history.push_back(zonal);
  return {energy, zonal};
}

// ---------------------------------------------------------------------------

DriftWaveModel drift_wave_new(std::uint64_t n, std::optional<std::uint64_t> seed) {
  check_spectral_size(n);
  const std::size_t sn = static_cast<std::size_t>(n);
  DriftWaveModel m;
  m.grid = drift_wave_grid(sn);
  Array2 f_phi(sn, sn), f_n(sn, sn);
  with_generator(seed, [&](auto& rng) { fill_drift_fields(f_phi, f_n, rng); });
  m.phi_k = fft2_forward(f_phi);
  m.density_k = fft2_forward(f_n);
  apply_mask(m.phi_k, m.grid.dealias_mask);
  apply_mask(m.density_k, m.grid.dealias_mask);
  const std::uint64_t stride = (n * n) / 16;
  for (std::uint64_t k = 0; k < 16; ++k) m.probe_indices[k] = k * stride;
  return m;
}

std::pair<ComplexArray2, ComplexArray2> drift_wave_rhs(const DriftWaveModel& model, const ComplexArray2& phi,
                                                       const ComplexArray2& density) {
  const std::size_t n = model.grid.n;
  require_shape(phi, n);
  require_shape(density, n);
  const std::size_t count = n * n;
  const auto& k2 = model.grid.k2.data;
  const auto& ky = model.grid.ky.data;
  ComplexArray2 omega(n, n);
  for (std::size_t p = 0; p < count; ++p) omega.data[p] = mul_real(phi.data[p], -k2[p]);
  const ComplexArray2 b1 = poisson_bracket(model.grid, phi, omega);
  const ComplexArray2 b2 = poisson_bracket(model.grid, phi, density);
  ComplexArray2 dphi(n, n), dn(n, n);
  for (std::size_t p = 0; p < count; ++p) {
    const double c = (k2[p] * k2[p]) * 0.01;
    const Complex coupling = mul_real(sub(phi.data[p], density.data[p]), 0.1);
    const Complex domega = sub(sub(coupling, b1.data[p]), mul_real(omega.data[p], c));
    dphi.data[p] = phi_tendency(domega, k2[p]);
    // Density-gradient drive i * 0.5 ky * phi.
    const double a = ky[p] * 0.0;
    const double b = 0.5 * ky[p] + 0.0;
    const Complex& z = phi.data[p];
    const Complex drive(z.real() * a - z.imag() * b, z.real() * b + z.imag() * a);
    dn.data[p] = sub(sub(sub(coupling, b2.data[p]), drive), mul_real(density.data[p], c));
  }
  return {std::move(dphi), std::move(dn)};
}

std::vector<double> drift_wave_step(DriftWaveModel& model) {
  const std::size_t n = model.grid.n;
  const std::size_t count = n * n;
  ComplexArray2& phi = model.phi_k;
  ComplexArray2& den = model.density_k;
  auto stage = [&](const ComplexArray2& rphi, const ComplexArray2& rden, double h) {
    ComplexArray2 yp(n, n), yn(n, n);
    for (std::size_t p = 0; p < count; ++p) {
      yp.data[p] = add(mul_real(rphi.data[p], h), phi.data[p]);
      yn.data[p] = add(mul_real(rden.data[p], h), den.data[p]);
    }
    return drift_wave_rhs(model, yp, yn);
  };
  const auto r1 = drift_wave_rhs(model, phi, den);
  const auto r2 = stage(r1.first, r1.second, 0.005);
  const auto r3 = stage(r2.first, r2.second, 0.005);
  const auto r4 = stage(r3.first, r3.second, 0.01);
  auto combine = [](const Complex& a, const Complex& b, const Complex& c, const Complex& d) {
    return add(add(add(a, add(b, b)), add(c, c)), d);
  };
  for (std::size_t p = 0; p < count; ++p) {
    const Complex sp = combine(r1.first.data[p], r2.first.data[p], r3.first.data[p], r4.first.data[p]);
    const Complex sn = combine(r1.second.data[p], r2.second.data[p], r3.second.data[p], r4.second.data[p]);
    phi.data[p] = add(phi.data[p], mul_real(sp, 0.0016666666666666668));
    den.data[p] = add(den.data[p], mul_real(sn, 0.0016666666666666668));
  }
  // Cap the potential's largest amplitude at 100; NaN amplitudes are skipped.
  double peak = 0.0;
  for (const Complex& z : phi.data) {
    const double h = std::hypot(z.real(), z.imag());
    if (h > peak) peak = h;
  }
  if (peak > 100.0) {
    const double factor = 100.0 / peak;
    for (Complex& z : phi.data) z = Complex(z.real() * factor, z.imag() * factor);
    for (Complex& z : den.data) z = Complex(z.real() * factor, z.imag() * factor);
  }
  const Array2 f = fft2_inverse_real(phi);
  std::vector<double> out(16);
  for (std::size_t k = 0; k < 16; ++k) {
    const std::uint64_t idx = model.probe_indices[k];
    check_index(static_cast<std::size_t>(idx), f.data.size());
    out[k] = f.data[static_cast<std::size_t>(idx)];
  }
  return out;
}

}  // namespace dd
