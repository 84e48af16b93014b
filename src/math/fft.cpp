// FFTW-backed 2-D transforms with estimate-mode plans cached per length, batch
// layout and direction. FFTW's planner is not thread-safe, so planning runs
// under a mutex; executing a finished plan on new arrays is safe from any thread.
#include "math/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/error.hpp"
#include "base/tiers.hpp"
#include "math/complex_lanes.hpp"

namespace dd {

namespace {

// Columns are transformed in chunks of this many, gathered into a padded lane
// (padding avoids cache-set conflicts at power-of-two strides).
constexpr std::size_t kColumnChunk = Fft2Passes::kChunk;

// A batch of `howmany` in-place transforms of length n, unit stride, `dist`
// elements apart.
using PlanKey = std::tuple<std::size_t, std::size_t, std::size_t, int>;

// Plans are shared with the calls executing them, so evicting one from the
// cache never frees it under a running transform. The destructor takes the
// planner lock (FFTW's plan destruction is not thread-safe either); the lock is
// recursive because eviction drops plans while holding it.
using Plan = std::shared_ptr<fftw_plan_s>;
constexpr std::size_t kMaxCachedPlans = 256;

struct PlanCache {
  std::recursive_mutex mutex;
  std::map<PlanKey, Plan> plans;
};

// Never destroyed, so plans outlive every static destructor that may run an FFT.
PlanCache& plan_cache() {
  static PlanCache* cache = new PlanCache();
  return *cache;
}

// Estimate-mode plans are reproducible and never touch the data, so the plan
// is made on the caller's buffer. Every buffer here is 64-byte aligned, so a
// cached plan fits any later buffer of the same layout.
Plan plan_for(std::size_t n, std::size_t howmany, std::size_t dist, int sign, Complex* buffer) {
  PlanCache& cache = plan_cache();
  std::lock_guard<std::recursive_mutex> lock(cache.mutex);
  const PlanKey key{n, howmany, dist, sign};
  if (auto it = cache.plans.find(key); it != cache.plans.end()) return it->second;
  fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
  fftw_iodim64 loop{static_cast<std::ptrdiff_t>(howmany), static_cast<std::ptrdiff_t>(dist),
                    static_cast<std::ptrdiff_t>(dist)};
  auto* data = reinterpret_cast<fftw_complex*>(buffer);
  fftw_plan raw = fftw_plan_guru64_dft(1, &dim, 1, &loop, data, data, sign, FFTW_ESTIMATE);
  check(raw != nullptr, "FFTW could not plan a batch of 1-D transforms");
  Plan plan(raw, [](fftw_plan p) {
    std::lock_guard<std::recursive_mutex> destroy_lock(plan_cache().mutex);
    fftw_destroy_plan(p);
  });
  if (cache.plans.size() >= kMaxCachedPlans) cache.plans.clear();
  cache.plans.emplace(key, plan);
  return plan;
}

void execute(const Plan& plan, Complex* buffer) {
  auto* data = reinterpret_cast<fftw_complex*>(buffer);
  fftw_execute_dft(plan.get(), data, data);
}

// Row pass, then the column pass; `scale` multiplies every element as it is
// copied back from the column pass. Empty arrays are left alone without planning.
void transform(ComplexArray2& work, FftDirection direction, double scale) {
  Fft2Passes passes(work.rows, work.cols, direction, 1);
  passes.transform_rows(work.data.data());
  passes.transform_columns(work.data.data(), scale);
}

ComplexArray2 row_major_copy(const CView2& x) {
  ComplexArray2 work(x.rows, x.cols);
  for (std::size_t i = 0; i < x.rows; ++i) {
    Complex* out = work.row(i);
    for (std::size_t j = 0; j < x.cols; ++j) out[j] = x(i, j);
  }
  return work;
}

}  // namespace

double inverse_scale(std::size_t rows, std::size_t cols) {
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
  return 1.0 / static_cast<double>(count);
}

ComplexArray2 fft2_forward(const View2& x) {
  ComplexArray2 work(x.rows, x.cols);
  for (std::size_t i = 0; i < x.rows; ++i) {
    Complex* out = work.row(i);
    for (std::size_t j = 0; j < x.cols; ++j) out[j] = Complex(x(i, j), 0.0);
  }
  transform(work, FftDirection::forward, 1.0);
  return work;
}

ComplexArray2 fft2_forward_complex(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  transform(work, FftDirection::forward, 1.0);
  return work;
}

ComplexArray2 fft2_inverse_complex(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  if (work.size() == 0) return work;
  transform(work, FftDirection::inverse, inverse_scale(work.rows, work.cols));
  return work;
}

Array2 fft2_inverse_real(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  Array2 out(x.rows, x.cols);
  if (work.size() == 0) return out;
  transform(work, FftDirection::inverse, 1.0);
  const double s = inverse_scale(work.rows, work.cols);
  for (std::size_t k = 0; k < work.size(); ++k) out.data[k] = work.data[k].real() * s;
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// The copies between a column chunk and its lane are one transposing copy,
// in square blocks of values: a block is loaded row by row, transposed in
// registers and stored column by column (one value at a time in baseline
// code, 2 x 2 at avx2). The array side is walked a band of its rows at a time
// (the source rows on the way to the lane, the target rows on the way back):
// its rows are often a power of two apart, and walking it by columns would
// keep evicting them from the cache. Blocks go in runs of P along the stores,
// so that consecutive stores fill one cache line (Intel retires two stores at
// once only into one line). What whole runs do not cover goes in shorter
// runs, then in narrower lanes.
template <class V>
inline constexpr std::size_t kRun = 64 / sizeof(V);

enum class Walk { source_rows, target_rows };

// The run of P blocks at source rows [r, r + P B), columns [c, c + B).
template <class V, bool Scaled, std::size_t P>
DD_LANES_INLINE void copy_blocks(const Complex* from, std::size_t from_stride, Complex* to, std::size_t to_stride,
                                 std::size_t r, std::size_t c, V k) {
  constexpr std::size_t B = values_of<V>;
  V x[P][B];
#pragma GCC unroll 4
  for (std::size_t p = 0; p < P; ++p) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < B; ++i) x[p][i] = load_values<V>(from + (r + p * B + i) * from_stride + c);
    transpose_values(x[p]);
  }
#pragma GCC unroll 4
  for (std::size_t i = 0; i < B; ++i) {
#pragma GCC unroll 4
    for (std::size_t p = 0; p < P; ++p) store_values(to + (c + i) * to_stride + r + p * B, Scaled ? x[p][i] * k : x[p][i]);
  }
}

// to[c * to_stride + r] = from[r * from_stride + c] for r < rows, c < cols,
// every part times `scale` when Scaled.
template <class V, bool Scaled, Walk W, std::size_t P = kRun<V>>
DD_LANES_INLINE void transposed_copy(const Complex* from, std::size_t from_stride, Complex* to, std::size_t to_stride,
                                     std::size_t rows, std::size_t cols, double scale) {
  constexpr std::size_t B = values_of<V>;
  static_assert(B >= 1 && P >= 1, "lanes of whole complex values");
  const std::size_t rb = rows - rows % (B * P), cb = cols - cols % B;
  const V k = splat<V>(scale);
  if constexpr (W == Walk::source_rows) {
    for (std::size_t r = 0; r < rb; r += B * P)
      for (std::size_t c = 0; c < cb; c += B) copy_blocks<V, Scaled, P>(from, from_stride, to, to_stride, r, c, k);
  } else {
    for (std::size_t c = 0; c < cb; c += B)
      for (std::size_t r = 0; r < rb; r += B * P) copy_blocks<V, Scaled, P>(from, from_stride, to, to_stride, r, c, k);
  }
  if constexpr (B > 1) {
    transposed_copy<Narrower<V>, Scaled, W>(from + cb, from_stride, to + cb * to_stride, to_stride, rb, cols - cb,
                                            scale);
  }
  if constexpr (P > 1) {
    transposed_copy<V, Scaled, W, 1>(from + rb * from_stride, from_stride, to + rb, to_stride, rows - rb, cols, scale);
  } else if constexpr (B > 1) {
    transposed_copy<Narrower<V>, Scaled, W>(from + rb * from_stride, from_stride, to + rb, to_stride, rows - rb, cols,
                                            scale);
  }
}

// Wider than 2 x 2 blocks measured no faster (4 x 4 with AVX-512 included).
struct ToLane {
  static constexpr CpuTier top = CpuTier::avx2;
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(const Complex* data, std::size_t cols, Complex* lane, std::size_t ld,
                                  std::size_t rows, std::size_t width) {
    transposed_copy<V, false, Walk::source_rows>(data, cols, lane, ld, rows, width, 1.0);
  }
};

// Blocks pay on the way back only while a chunk stays in the first-level
// cache: beyond, stores that interleave the rows of a block cost more than
// the shuffles save, and every tier copies one value at a time in runs.
struct FromLane {
  static constexpr CpuTier top = CpuTier::avx2;
  static constexpr std::size_t kBlockRows = 32;
  template <class V, bool Scaled>
  DD_LANES_INLINE static void copy(Complex* data, std::size_t cols, const Complex* lane, std::size_t ld,
                                   std::size_t rows, std::size_t width, double scale) {
    if (rows <= kBlockRows) {
      transposed_copy<V, Scaled, Walk::target_rows>(lane, ld, data, cols, width, rows, scale);
    } else {
      transposed_copy<D2, Scaled, Walk::target_rows>(lane, ld, data, cols, width, rows, scale);
    }
  }
  template <class V, CpuTier>
  DD_LANES_INLINE static void run(Complex* data, std::size_t cols, const Complex* lane, std::size_t ld,
                                  std::size_t rows, std::size_t width, double scale) {
    if (scale != 1.0) {
      copy<V, true>(data, cols, lane, ld, rows, width, scale);
    } else {
      copy<V, false>(data, cols, lane, ld, rows, width, scale);
    }
  }
};

}  // namespace

void copy_to_lane(const Complex* data, std::size_t cols, Complex* lane, std::size_t ld, std::size_t rows,
                  std::size_t width) {
  run_tiered<ToLane>(data, cols, lane, ld, rows, width);
}

void copy_from_lane(Complex* data, std::size_t cols, const Complex* lane, std::size_t ld, std::size_t rows,
                    std::size_t width, double scale) {
  run_tiered<FromLane>(data, cols, lane, ld, rows, width, scale);
}

Fft2Passes::Fft2Passes(std::size_t rows, std::size_t cols, FftDirection direction, std::size_t lanes)
    : rows_(rows), cols_(cols), sign_(direction == FftDirection::forward ? FFTW_FORWARD : FFTW_BACKWARD) {
  if (rows == 0 || cols == 0) return;
  lanes_ = BulkArray<Complex>(checked_elements<Complex>(lanes * kColumnChunk, lane_stride()));
  column_plan_ = plan_for(rows, kColumnChunk, lane_stride(), sign_, lanes_.data());
}

void Fft2Passes::transform_rows(Complex* work) {
  if (rows_ == 0 || cols_ == 0) return;
  check(reinterpret_cast<std::uintptr_t>(work) % 64 == 0, "FFT working array must be 64-byte aligned");
  if (!row_plan_) row_plan_ = plan_for(cols_, rows_, cols_, sign_, work);
  execute(row_plan_, work);
}

const Complex* Fft2Passes::transform_columns(const Complex* work, std::size_t c0, std::size_t lane) {
  const std::size_t ld = lane_stride();
  Complex* chunk = lanes_.data() + lane * kColumnChunk * ld;
  check_index(c0, cols_);
  check_index((lane + 1) * kColumnChunk * ld - 1, lanes_.size());
  const std::size_t width = chunk_width(c0);
  copy_to_lane(work + c0, cols_, chunk, ld, rows_, width);
  // The plan transforms all kChunk rows of the lane: past a narrow chunk they
  // hold zeros, never uninitialised values (which may be slow subnormals).
  if (width < kColumnChunk) std::fill(chunk + width * ld, chunk + kColumnChunk * ld, Complex(0.0, 0.0));
  execute(column_plan_, chunk);
  return chunk;
}

void Fft2Passes::transform_columns(Complex* work, double scale) {
  if (rows_ == 0 || cols_ == 0) return;
  if (rows_ == 1) {
    // Columns of length 1 transform to themselves (FFTW plans them as no-ops):
    // only the scale is left.
    if (scale != 1.0) {
      double* parts = reinterpret_cast<double*>(work);
      for (std::size_t q = 0; q < 2 * cols_; ++q) parts[q] *= scale;
    }
    return;
  }
  const std::size_t ld = lane_stride();
  for (std::size_t c0 = 0; c0 < cols_; c0 += kColumnChunk) {
    const Complex* chunk = transform_columns(work, c0, 0);
    copy_from_lane(work + c0, cols_, chunk, ld, rows_, chunk_width(c0), scale);
  }
}

ComplexFft2::ComplexFft2(std::size_t rows, std::size_t cols)
    : forward_(rows, cols, FftDirection::forward, 1),
      inverse_(rows, cols, FftDirection::inverse, 1),
      scale_(inverse_scale(rows, cols)) {}

}  // namespace dd
