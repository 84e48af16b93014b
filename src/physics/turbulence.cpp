#include "physics/turbulence.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/error.hpp"
#include "base/lanes.hpp"
#include "base/tiers.hpp"
#include "math/complex_lanes.hpp"
#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace dd {

namespace {

// Element arithmetic is written once over a lane type V (base/lanes.hpp):
// double for one element, or D2 for two consecutive elements in one go.
using Lanes = D2;
constexpr std::size_t kLanes = lanes_of<Lanes>;

// z * (r, 0) as a full complex product.
template <class V>
inline Cx<V> mul_real(const Cx<V>& z, V r) {
  return {z.re * r - z.im * 0.0, z.re * 0.0 + z.im * r};
}

// (k*0, k+0) * z: the spectral derivative i k z.
template <class V>
inline Cx<V> mul_ik(const Cx<V>& z, V k) {
  const V a = k * 0.0;
  const V b = k + 0.0;
  return {a * z.re - b * z.im, a * z.im + b * z.re};
}

// -z / (k, 0) by the textbook quotient.
template <class V>
inline Cx<V> neg_div_real(const Cx<V>& z, V k) {
  const V kk = k * k;
  return {(z.im * (-0.0) - k * z.re) / kk, (z.re * 0.0 - k * z.im) / kk};
}

// d(phi)/dt from d(omega)/dt with omega = -k2 phi; the k = 0 mode is held at
// zero. Lanes divide everywhere and then select, which only sets flags.
template <class V>
inline Cx<V> phi_tendency(const Cx<V>& domega, V k2) {
  if constexpr (std::is_same_v<V, double>) {
    return k2 > 1e-10 ? neg_div_real(domega, k2) : Cx<V>{0.0, 0.0};
  } else {
    const MaskOf<V> keep = k2 > 1e-10;
    const Cx<V> q = neg_div_real(domega, k2);
    return {keep ? q.re : splat<V>(0.0), keep ? q.im : splat<V>(0.0)};
  }
}

template <class V>
inline Cx<V> add(const Cx<V>& a, const Cx<V>& b) {
  return {a.re + b.re, a.im + b.im};
}
template <class V>
inline Cx<V> sub(const Cx<V>& a, const Cx<V>& b) {
  return {a.re - b.re, a.im - b.im};
}

inline Cx<double> cx(const Complex& z) { return {z.real(), z.imag()}; }
inline Complex to_complex(const Cx<double>& z) { return {z.re, z.im}; }
inline Complex mul_real(const Complex& z, double r) { return to_complex(mul_real(cx(z), r)); }
inline Complex mul_ik(const Complex& z, double k) { return to_complex(mul_ik(cx(z), k)); }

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

namespace {

// {a, b} = a_x b_y - a_y b_x at a point, or at lanes of points, as the
// models form it: b_y a_x, then a_y b_x subtracted.
template <class V>
DD_LANES_INLINE V bracket_value(V a_x, V a_y, V b_x, V b_y) {
  const V first = b_y * a_x, second = a_y * b_x;
  return first - second;
}

}  // namespace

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
  for (std::size_t p = 0; p < n * n; ++p) prod.data[p] = bracket_value(rx.data[p], ry.data[p], sx.data[p], sy.data[p]);
  ComplexArray2 out = fft2_forward(prod);
  apply_mask(out, grid.dealias_mask);
  return out;
}

// ---------------------------------------------------------------------------
// The steps run on the model's scratch. Each right-hand side transforms every
// distinct spectral derivative once (the brackets share the derivatives of
// their common arguments) and forms the real-space products chunk by chunk as
// the inverse column passes empty; after the forward transforms one pass in
// row-major order evaluates the tendencies and hands them to the step's sink.
// Every value is computed by the same operations as in poisson_bracket and
// the formulas of the models, so the results agree with them to the bit.

namespace {

constexpr std::size_t kChunk = Fft2Passes::kChunk;

// Drift-wave scratch: two stage inputs, two RK4 sums, six transform arrays.
constexpr std::size_t kDriftFields = 10;
constexpr std::size_t kDriftTransforms = 6;
// Hall-MHD scratch: two midpoint fields, eight transform arrays.
constexpr std::size_t kHallFields = 10;
constexpr std::size_t kHallTransforms = 8;

// Sizes the scratch for the grid on first use; later calls find it ready.
SpectralScratch& prepared(SpectralScratch& w, const SpectralGrid& g, std::size_t fields, std::size_t transforms,
                          std::size_t forward_lanes) {
  if (w.fields.size() == fields && w.n == g.n) return w;
  const std::size_t n = g.n;
  SpectralScratch fresh;
  fresh.n = n;
  fresh.kx.resize(n);
  fresh.ky.resize(n);
  for (std::size_t j = 0; j < n; ++j) fresh.kx[j] = g.kx(0, j);
  for (std::size_t i = 0; i < n; ++i) fresh.ky[i] = g.ky(i, 0);
  // Arrays start 64 bytes apart modulo 4 KiB, so that power-of-two grids do
  // not put the same element of every array in the same cache set.
  const std::size_t stride = (checked_elements<Complex>(n, n) + 3) / 4 * 4 + 4;
  fresh.block = BulkArray<Complex>(checked_elements<Complex>(fields, stride));
  for (std::size_t k = 0; k < fields; ++k) fresh.fields.push_back(fresh.block.data() + k * stride);
  fresh.inverse = Fft2Passes(n, n, FftDirection::inverse, transforms);
  fresh.forward = Fft2Passes(n, n, FftDirection::forward, forward_lanes);
  w = std::move(fresh);
  return w;
}

// Runs body(p, V{}) over [begin, end): kLanes elements at a time, then one by one.
template <class Body>
inline void for_lanes(std::size_t begin, std::size_t end, Body&& body) {
  std::size_t p = begin;
  for (; end - p >= kLanes; p += kLanes) body(p, Lanes{});
  for (; p < end; ++p) body(p, 0.0);
}

// The Poisson brackets {a, b} = a_x b_y - a_y b_x of derivative pairs over one
// column chunk: l[2k], l[2k + 1] are the lanes of the x and y derivatives of
// field k (inverse-transformed, unscaled), and bracket j of fields (A[j],
// B[j]) is written as b_y a_x - a_y b_x, times s each factor, into out[j]
// (rows n apart) as (value, 0). Blocks of B rows by C columns: the real parts
// of two lane rows interleaved (unpack_lo) are the block's values row by row,
// and the results go back through the lane order (unpack with zeros) and the
// value transposition to rows. The factors and their order are those of
// poisson_bracket, so every value is its value to the bit.
template <class V, std::size_t Transforms, std::size_t Brackets>
DD_LANES_INLINE void chunk_brackets(const Complex* const (&l)[Transforms], std::size_t ld, double s,
                                    Complex* const (&out)[Brackets], std::size_t n, std::size_t rows,
                                    std::size_t width, const std::size_t (&A)[Brackets],
                                    const std::size_t (&B)[Brackets]) {
  if constexpr (std::is_same_v<V, double>) {
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < width; ++c) {
        const auto re = [&](std::size_t k) { return l[k][c * ld + r].real() * s; };
        double value[Brackets];
        for (std::size_t j = 0; j < Brackets; ++j) {
          value[j] = bracket_value(re(2 * A[j]), re(2 * A[j] + 1), re(2 * B[j]), re(2 * B[j] + 1));
        }
        for (std::size_t j = 0; j < Brackets; ++j) out[j][r * n + c] = Complex(value[j], 0.0);
      }
    }
  } else {
    constexpr std::size_t Bv = values_of<V>, C = Bv > 1 ? Bv : 2, M = C / 2;
    const std::size_t rb = rows - rows % Bv, cb = width - width % C;
    const V scale = splat<V>(s), zero = splat<V>(0.0);
    for (std::size_t r = 0; r < rb; r += Bv) {
      for (std::size_t c = 0; c < cb; c += C) {
        V re[Transforms][M];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Transforms; ++k) {
#pragma GCC unroll 4
          for (std::size_t m = 0; m < M; ++m) {
            const V x0 = load_values<V>(l[k] + (c + 2 * m) * ld + r);
            const V x1 = load_values<V>(l[k] + (c + 2 * m + 1) * ld + r);
            re[k][m] = unpack_lo(x0, x1) * scale;
          }
        }
#pragma GCC unroll 4
        for (std::size_t j = 0; j < Brackets; ++j) {
          V cols[C];
#pragma GCC unroll 4
          for (std::size_t m = 0; m < M; ++m) {
            const V value = bracket_value(re[2 * A[j]][m], re[2 * A[j] + 1][m], re[2 * B[j]][m], re[2 * B[j] + 1][m]);
            cols[2 * m] = unpack_lo(value, zero);
            cols[2 * m + 1] = unpack_hi(value, zero);
          }
#pragma GCC unroll 2
          for (std::size_t g = 0; g < C / Bv; ++g) {
            V group[Bv];
#pragma GCC unroll 4
            for (std::size_t i = 0; i < Bv; ++i) group[i] = cols[g * Bv + i];
            transpose_values(group);
#pragma GCC unroll 4
            for (std::size_t i = 0; i < Bv; ++i) store_values(out[j] + (r + i) * n + c + g * Bv, group[i]);
          }
        }
      }
    }
    // The edges whole blocks leave: columns to the right, then rows below.
    Complex* right[Brackets];
    Complex* below[Brackets];
    for (std::size_t j = 0; j < Brackets; ++j) {
      right[j] = out[j] + cb;
      below[j] = out[j] + rb * n;
    }
    const Complex* lr[Transforms];
    const Complex* lb[Transforms];
    for (std::size_t k = 0; k < Transforms; ++k) {
      lr[k] = l[k] + cb * ld;
      lb[k] = l[k] + rb;
    }
    chunk_brackets<Narrower<V>>(lr, ld, s, right, n, rb, width - cb, A, B);
    chunk_brackets<Narrower<V>>(lb, ld, s, below, n, rows - rb, width, A, B);
  }
}

// Wider than the avx2 tier measured no faster.
template <std::size_t Transforms, std::size_t Brackets>
struct ChunkBrackets {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const Complex* const (&l)[Transforms], std::size_t ld, double s,
                                  Complex* const (&out)[Brackets], std::size_t n, std::size_t rows, std::size_t width,
                                  const std::size_t (&A)[Brackets], const std::size_t (&B)[Brackets]) {
    chunk_brackets<V>(l, ld, s, out, n, rows, width, A, B);
  }
};

// The brackets of the derivative pairs in t (see chunk_brackets; rows done by
// the caller's inverse row pass) into the arrays of the first fields, which
// every pair has read by then, and transformed forward.
template <std::size_t Transforms, std::size_t Brackets>
void brackets_into(SpectralScratch& w, Complex* const (&t)[Transforms], std::size_t n,
                   const std::size_t (&A)[Brackets], const std::size_t (&B)[Brackets]) {
  const double s = inverse_scale(n, n);
  for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
    const Complex* l[Transforms];
    for (std::size_t k = 0; k < Transforms; ++k) l[k] = w.inverse.transform_columns(t[k], c0, k);
    Complex* out[Brackets];
    for (std::size_t j = 0; j < Brackets; ++j) out[j] = t[j] + c0;
    run_tiered<ChunkBrackets<Transforms, Brackets>>(l, w.inverse.lane_stride(), s, out, n, n, w.inverse.chunk_width(c0),
                                                    A, B);
  }
  for (std::size_t j = 0; j < Brackets; ++j) {
    w.forward.transform_rows(t[j]);
    w.forward.transform_columns(t[j]);
  }
}

// Drift-wave tendencies of (phi, N), handed to sink(p, dphi, dN) for every
// element p in row-major order. The transform arrays are overwritten; phi and
// den are read at p only before sink(p, ...) runs, so a sink may overwrite
// them there.
template <class Sink>
void drift_wave_tendencies(const DriftWaveModel& model, SpectralScratch& w, const Complex* phi, const Complex* den,
                           Sink&& sink) {
  const std::size_t n = model.grid.n;
  if (n == 0) return;
  const double* k2 = model.grid.k2.data.data();
  const double* mask = model.grid.dealias_mask.data.data();
  Complex* t[kDriftTransforms];
  for (std::size_t k = 0; k < kDriftTransforms; ++k) t[k] = w.fields[4 + k];

  // Derivatives of phi, of the vorticity -k2 phi and of N.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = i * n;
    for_lanes(row, row + n, [&](std::size_t p, auto lanes) {
      using V = decltype(lanes);
      const V kx = load<V>(w.kx.data() + (p - row));
      const V ky = splat<V>(w.ky[i]);
      const Cx<V> f = load<V>(phi + p);
      const Cx<V> d = load<V>(den + p);
      const Cx<V> omega = mul_real(f, -load<V>(k2 + p));
      store(t[0] + p, mul_ik(f, kx));
      store(t[1] + p, mul_ik(f, ky));
      store(t[2] + p, mul_ik(omega, kx));
      store(t[3] + p, mul_ik(omega, ky));
      store(t[4] + p, mul_ik(d, kx));
      store(t[5] + p, mul_ik(d, ky));
    });
  }
  for (Complex* a : t) w.inverse.transform_rows(a);

  // {phi, omega} and {phi, N} (fields 0 phi, 1 omega, 2 N) into the first two arrays.
  constexpr std::size_t A[] = {0, 0}, B[] = {1, 2};
  brackets_into(w, t, n, A, B);

  for (std::size_t i = 0; i < n; ++i) {
    const double ky = w.ky[i];
    // Density-gradient drive i * 0.5 ky * phi.
    const double a = ky * 0.0;
    const double b = 0.5 * ky + 0.0;
    for_lanes(i * n, (i + 1) * n, [&](std::size_t p, auto lanes) {
      using V = decltype(lanes);
      const V m = load<V>(mask + p);
      const V k2p = load<V>(k2 + p);
      const Cx<V> f = load<V>(phi + p);
      const Cx<V> d = load<V>(den + p);
      const Cx<V> b1 = mul_real(load<V>(t[0] + p), m);
      const Cx<V> b2 = mul_real(load<V>(t[1] + p), m);
      const Cx<V> omega = mul_real(f, -k2p);
      const V c = (k2p * k2p) * 0.01;
      const Cx<V> coupling = mul_real(sub(f, d), splat<V>(0.1));
      const Cx<V> domega = sub(sub(coupling, b1), mul_real(omega, c));
      const Cx<V> drive{f.re * a - f.im * b, f.re * b + f.im * a};
      const Cx<V> dn = sub(sub(sub(coupling, b2), drive), mul_real(d, c));
      sink(p, phi_tendency(domega, k2p), dn);
    });
  }
}

// Hall-MHD tendencies of (phi, psi), handed to sink(p, dphi, dpsi) like the
// drift-wave ones.
template <class Sink>
void hall_mhd_tendencies(const HallMhdModel& model, SpectralScratch& w, const Complex* phi, const Complex* psi,
                         Sink&& sink) {
  const std::size_t n = model.grid.n;
  if (n == 0) return;
  const double* k2 = model.grid.k2.data.data();
  const double* mask = model.grid.dealias_mask.data.data();
  const Complex* background = model.background_k.data.data();
  Complex* t[kHallTransforms];
  for (std::size_t k = 0; k < kHallTransforms; ++k) t[k] = w.fields[2 + k];

  // Derivatives of phi, of the vorticity -k2 phi, of the current -k2 psi_t and
  // of the total flux psi_t = background + psi.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = i * n;
    for_lanes(row, row + n, [&](std::size_t p, auto lanes) {
      using V = decltype(lanes);
      const V kx = load<V>(w.kx.data() + (p - row));
      const V ky = splat<V>(w.ky[i]);
      const V minus_k2 = -load<V>(k2 + p);
      const Cx<V> f = load<V>(phi + p);
      const Cx<V> psi_t = add(load<V>(background + p), load<V>(psi + p));
      const Cx<V> omega = mul_real(f, minus_k2);
      const Cx<V> current = mul_real(psi_t, minus_k2);
      store(t[0] + p, mul_ik(f, kx));
      store(t[1] + p, mul_ik(f, ky));
      store(t[2] + p, mul_ik(omega, kx));
      store(t[3] + p, mul_ik(omega, ky));
      store(t[4] + p, mul_ik(current, kx));
      store(t[5] + p, mul_ik(current, ky));
      store(t[6] + p, mul_ik(psi_t, kx));
      store(t[7] + p, mul_ik(psi_t, ky));
    });
  }
  for (Complex* a : t) w.inverse.transform_rows(a);

  // {phi, omega}, {J, psi_t} and {phi, psi_t} (fields 0 phi, 1 omega, 2 J,
  // 3 psi_t) into the first three arrays.
  constexpr std::size_t A[] = {0, 2, 0}, B[] = {1, 3, 3};
  brackets_into(w, t, n, A, B);

  const double nu = model.nu, eta = model.eta;
  for_lanes(0, n * n, [&](std::size_t p, auto lanes) {
    using V = decltype(lanes);
    const V m = load<V>(mask + p);
    const V k2p = load<V>(k2 + p);
    const Cx<V> b1 = mul_real(load<V>(t[0] + p), m);
    const Cx<V> b2 = mul_real(load<V>(t[1] + p), m);
    const Cx<V> b3 = mul_real(load<V>(t[2] + p), m);
    const Cx<V> omega = mul_real(load<V>(phi + p), -k2p);
    const V c_nu = (k2p * nu) * k2p;
    const Cx<V> domega = sub(sub(mul_real(b2, splat<V>(0.01)), b1), mul_real(omega, c_nu));
    const V c_eta = k2p * eta;
    const Cx<V> dpsi =
        sub(sub(mul_real(b2, splat<V>(0.010000000000000002)), b3), mul_real(load<V>(psi + p), c_eta));
    sink(p, phi_tendency(domega, k2p), dpsi);
  });
}

// The real-space potential at the probes: the whole row pass, then only the
// column chunks that hold a probe.
std::vector<double> probe_potential(SpectralScratch& w, Complex* work, const std::array<std::uint64_t, 16>& probes) {
  const std::size_t n = w.n;
  for (const std::uint64_t idx : probes) check_index(static_cast<std::size_t>(idx), n * n);
  w.inverse.transform_rows(work);
  const double s = inverse_scale(n, n);
  const std::size_t ld = w.inverse.lane_stride();
  std::vector<double> out(16);
  std::array<bool, 16> done{};
  for (std::size_t k = 0; k < 16; ++k) {
    if (done[k]) continue;
    const std::size_t c0 = static_cast<std::size_t>(probes[k]) % n / kChunk * kChunk;
    const Complex* lane = w.inverse.transform_columns(work, c0, 0);
    for (std::size_t q = k; q < 16; ++q) {
      const std::size_t row = static_cast<std::size_t>(probes[q]) / n;
      const std::size_t col = static_cast<std::size_t>(probes[q]) % n;
      if (done[q] || col < c0 || col >= c0 + kChunk) continue;
      out[q] = lane[(col - c0) * ld + row].real() * s;
      done[q] = true;
    }
  }
  return out;
}

}  // namespace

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
  SpectralScratch w;
  prepared(w, model.grid, kHallFields, kHallTransforms, 3);
  ComplexArray2 dphi(n, n), dpsi(n, n);
  hall_mhd_tendencies(model, w, phi.data.data(), psi.data.data(), [&](std::size_t p, const auto& a, const auto& b) {
    store(dphi.data.data() + p, a);
    store(dpsi.data.data() + p, b);
  });
  return {std::move(dphi), std::move(dpsi)};
}

std::pair<double, double> hall_mhd_step(HallMhdModel& model) {
  const std::size_t n = model.grid.n;
  require_shape(model.phi_k, n);
  require_shape(model.psi_k, n);
  SpectralScratch& w = prepared(model.scratch, model.grid, kHallFields, kHallTransforms, 3);
  Complex* phi = model.phi_k.data.data();
  Complex* psi = model.psi_k.data.data();
  Complex* phi_m = w.fields[0];
  Complex* psi_m = w.fields[1];
  hall_mhd_tendencies(model, w, phi, psi, [&](std::size_t p, const auto& dphi, const auto& dpsi) {
    using V = decltype(dphi.re);
    store(phi_m + p, add(mul_real(dphi, splat<V>(0.0025)), load<V>(phi + p)));
    store(psi_m + p, add(mul_real(dpsi, splat<V>(0.0025)), load<V>(psi + p)));
  });
  // The midpoint tendencies read only the midpoint fields, so the state is
  // advanced in place as they arrive.
  hall_mhd_tendencies(model, w, phi_m, psi_m, [&](std::size_t p, const auto& dphi, const auto& dpsi) {
    using V = decltype(dphi.re);
    store(phi + p, add(load<V>(phi + p), mul_real(dphi, splat<V>(0.005))));
    store(psi + p, add(load<V>(psi + p), mul_real(dpsi, splat<V>(0.005))));
  });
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
  SpectralScratch w;
  prepared(w, model.grid, kDriftFields, kDriftTransforms, 2);
  ComplexArray2 dphi(n, n), dn(n, n);
  drift_wave_tendencies(model, w, phi.data.data(), density.data.data(),
                        [&](std::size_t p, const auto& a, const auto& b) {
                          store(dphi.data.data() + p, a);
                          store(dn.data.data() + p, b);
                        });
  return {std::move(dphi), std::move(dn)};
}

std::vector<double> drift_wave_step(DriftWaveModel& model) {
  const std::size_t n = model.grid.n;
  require_shape(model.phi_k, n);
  require_shape(model.density_k, n);
  SpectralScratch& w = prepared(model.scratch, model.grid, kDriftFields, kDriftTransforms, 2);
  Complex* phi = model.phi_k.data.data();
  Complex* den = model.density_k.data.data();
  // Stage inputs y + h r and the running sums ((r1 + 2 r2) + 2 r3), each
  // rewritten in place as the next tendencies arrive.
  Complex* y_phi = w.fields[0];
  Complex* y_den = w.fields[1];
  Complex* s_phi = w.fields[2];
  Complex* s_den = w.fields[3];
  drift_wave_tendencies(model, w, phi, den, [&](std::size_t p, const auto& dphi, const auto& dn) {
    using V = decltype(dphi.re);
    store(s_phi + p, dphi);
    store(s_den + p, dn);
    store(y_phi + p, add(mul_real(dphi, splat<V>(0.005)), load<V>(phi + p)));
    store(y_den + p, add(mul_real(dn, splat<V>(0.005)), load<V>(den + p)));
  });
  for (const double h : {0.005, 0.01}) {
    drift_wave_tendencies(model, w, y_phi, y_den, [&](std::size_t p, const auto& dphi, const auto& dn) {
      using V = decltype(dphi.re);
      store(s_phi + p, add(load<V>(s_phi + p), add(dphi, dphi)));
      store(s_den + p, add(load<V>(s_den + p), add(dn, dn)));
      store(y_phi + p, add(mul_real(dphi, splat<V>(h)), load<V>(phi + p)));
      store(y_den + p, add(mul_real(dn, splat<V>(h)), load<V>(den + p)));
    });
  }
  // y += (S + r4) dt/6, tracking the potential's largest amplitude; NaN
  // amplitudes are skipped.
  double peak = 0.0;
  drift_wave_tendencies(model, w, y_phi, y_den, [&](std::size_t p, const auto& dphi, const auto& dn) {
    using V = decltype(dphi.re);
    const V dt6 = splat<V>(0.0016666666666666668);
    const Cx<V> f = add(load<V>(phi + p), mul_real(add(load<V>(s_phi + p), dphi), dt6));
    store(phi + p, f);
    store(den + p, add(load<V>(den + p), mul_real(add(load<V>(s_den + p), dn), dt6)));
    for (std::size_t k = 0; k < sizeof(V) / sizeof(double); ++k) {
      const double h = std::hypot(lane(f.re, k), lane(f.im, k));
      if (h > peak) peak = h;
    }
  });
  // Cap the potential's largest amplitude at 100, and copy it for the read-out.
  const std::size_t count = n * n;
  Complex* out = w.fields[4];
  if (peak > 100.0) {
    const double factor = 100.0 / peak;
    for (std::size_t p = 0; p < count; ++p) {
      phi[p] = Complex(phi[p].real() * factor, phi[p].imag() * factor);
      den[p] = Complex(den[p].real() * factor, den[p].imag() * factor);
      out[p] = phi[p];
    }
  } else {
    for (std::size_t p = 0; p < count; ++p) out[p] = phi[p];
  }
  return probe_potential(w, out, model.probe_indices);
}

}  // namespace dd
