// Batched sine and cosine: scalar and AVX2+FMA paths with identical results.
#include "phase/sincos.hpp"

#include <atomic>
#include <cstdint>

#include "phase/sincos_kernel.hpp"

namespace dd {
namespace {

using namespace sincos_kernel;

// Feature word: 0 until detected, then the feature bits with the top bit set.
constexpr std::uint64_t FEAT_DETECTED = std::uint64_t{1} << 63;
constexpr std::uint64_t FEAT_AVX2 = 1;
constexpr std::uint64_t FEAT_FMA = 2;
std::atomic<std::uint64_t> g_features{0};

std::uint64_t features() {
  std::uint64_t f = g_features.load(std::memory_order_relaxed);
  if (f != 0) return f;
  // libgcc's check includes the OS having enabled the AVX register state.
  __builtin_cpu_init();
  f = FEAT_DETECTED;
  if (__builtin_cpu_supports("avx2")) f |= FEAT_AVX2;
  if (__builtin_cpu_supports("fma")) f |= FEAT_FMA;
  g_features.store(f, std::memory_order_relaxed);  // racing detectors store the same value
  return f;
}

}  // namespace

bool cpu_has_avx2_fma() {
  const std::uint64_t f = features();
  return (f & (FEAT_AVX2 | FEAT_FMA)) == (FEAT_AVX2 | FEAT_FMA);
}

namespace {
std::atomic<bool> g_vector_allowed{true};
}

void allow_vector_path(bool allowed) { g_vector_allowed.store(allowed, std::memory_order_relaxed); }

bool use_vector_path() { return g_vector_allowed.load(std::memory_order_relaxed) && cpu_has_avx2_fma(); }

void batch_sincos_scalar(const double* x, double* cos_out, double* sin_out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) sincos_one(x[i], cos_out + i, sin_out + i);
}

__attribute__((target("avx2,fma"))) void batch_sincos_avx2(const double* x, double* cos_out, double* sin_out,
                                                           std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d xv = _mm256_loadu_pd(x + i);
    __m256d c, s;
    sincos4(xv, c, s);
    _mm256_storeu_pd(cos_out + i, c);
    _mm256_storeu_pd(sin_out + i, s);
  }
  batch_sincos_scalar(x + i, cos_out + i, sin_out + i, n - i);
}

namespace {

// P pairs of running sums (cos, sin, cos, sin, ...) of the same terms.
template <int P>
void sincos_sums_scalar(const double* x, double* c, double* s, std::size_t n, double* acc) {
  double a[2 * P];
  for (int k = 0; k < 2 * P; ++k) a[k] = acc[k];
  for (std::size_t i = 0; i < n; ++i) {
    sincos_one(x[i], c + i, s + i);
    for (int k = 0; k < P; ++k) {
      a[2 * k] = a[2 * k] + c[i];
      a[2 * k + 1] = a[2 * k + 1] + s[i];
    }
  }
  for (int k = 0; k < 2 * P; ++k) acc[k] = a[k];
}

template <int P>
__attribute__((target("avx2,fma"))) void sincos_sums_avx2(const double* x, double* c, double* s, std::size_t n,
                                                          double* acc) {
  double a[2 * P];
  for (int k = 0; k < 2 * P; ++k) a[k] = acc[k];
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d cv, sv;
    sincos4(_mm256_loadu_pd(x + i), cv, sv);
    _mm256_storeu_pd(c + i, cv);
    _mm256_storeu_pd(s + i, sv);
    alignas(32) double tc[4], ts[4];
    _mm256_store_pd(tc, cv);
    _mm256_store_pd(ts, sv);
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < P; ++k) {
        a[2 * k] = a[2 * k] + tc[j];
        a[2 * k + 1] = a[2 * k + 1] + ts[j];
      }
    }
  }
  for (int k = 0; k < 2 * P; ++k) acc[k] = a[k];
  sincos_sums_scalar<P>(x + i, c + i, s + i, n - i, acc);
}

template <int P>
void sincos_sums(const double* x, double* c, double* s, std::size_t n, double* acc) {
  if (use_vector_path())
    sincos_sums_avx2<P>(x, c, s, n, acc);
  else
    sincos_sums_scalar<P>(x, c, s, n, acc);
}

}  // namespace

void batch_sincos_sum(const double* x, double* cos_out, double* sin_out, std::size_t n, double acc[2]) {
  sincos_sums<1>(x, cos_out, sin_out, n, acc);
}

void batch_sincos_sum2(const double* x, double* cos_out, double* sin_out, std::size_t n, double acc[4]) {
  sincos_sums<2>(x, cos_out, sin_out, n, acc);
}

void batch_sincos(std::span<const double> x, std::span<double> cos_out, std::span<double> sin_out) {
  std::size_t n = x.size();
  if (cos_out.size() < n) n = cos_out.size();
  if (sin_out.size() < n) n = sin_out.size();
  if (use_vector_path())
    batch_sincos_avx2(x.data(), cos_out.data(), sin_out.data(), n);
  else
    batch_sincos_scalar(x.data(), cos_out.data(), sin_out.data(), n);
}

}  // namespace dd
