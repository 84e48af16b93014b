// FFTW-backed 2-D transforms with estimate-mode plans cached per length, batch
// layout and direction. FFTW's planner is not thread-safe, so planning runs
// under a mutex; executing a finished plan on new arrays is safe from any thread.
#include "math/fft.hpp"

#include <fftw3.h>
#include <immintrin.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/error.hpp"

namespace dd {

namespace {

// Columns are transformed in chunks of this many, gathered into a padded
// scratch block (padding avoids cache-set conflicts at power-of-two strides).
constexpr std::size_t kColumnChunk = 16;
constexpr std::size_t kScratchPad = 4;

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

// Row pass, then the column pass through the scratch block; `scale` multiplies
// every element as it is copied back from the column pass. Empty arrays are
// left alone without planning.
void transform(ComplexArray2& work, int sign, double scale) {
  const std::size_t rows = work.rows, cols = work.cols;
  if (rows == 0 || cols == 0) return;
  execute(plan_for(cols, rows, cols, sign, work.data.data()), work.data.data());

  const std::size_t ld = rows + kScratchPad;
  ComplexArray2 scratch(kColumnChunk, ld);
  const Plan column_plan = plan_for(rows, kColumnChunk, ld, sign, scratch.data.data());
  for (std::size_t c0 = 0; c0 < cols; c0 += kColumnChunk) {
    const std::size_t width = cols - c0 < kColumnChunk ? cols - c0 : kColumnChunk;
    for (std::size_t r = 0; r < rows; ++r) {
      const Complex* src = work.row(r) + c0;
      for (std::size_t c = 0; c < width; ++c) scratch(c, r) = src[c];
    }
    execute(column_plan, scratch.data.data());
    for (std::size_t r = 0; r < rows; ++r) {
      Complex* dst = work.row(r) + c0;
      for (std::size_t c = 0; c < width; ++c) dst[c] = scratch(c, r);
      if (scale != 1.0) {
        double* parts = reinterpret_cast<double*>(dst);
        for (std::size_t q = 0; q < 2 * width; ++q) parts[q] *= scale;
      }
    }
  }
}

ComplexArray2 row_major_copy(const CView2& x) {
  ComplexArray2 work(x.rows, x.cols);
  for (std::size_t i = 0; i < x.rows; ++i) {
    Complex* out = work.row(i);
    for (std::size_t j = 0; j < x.cols; ++j) out[j] = x(i, j);
  }
  return work;
}

double inverse_scale(std::size_t rows, std::size_t cols) {
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
  return 1.0 / static_cast<double>(count);
}

}  // namespace

ComplexArray2 fft2_forward(const View2& x) {
  ComplexArray2 work(x.rows, x.cols);
  for (std::size_t i = 0; i < x.rows; ++i) {
    Complex* out = work.row(i);
    for (std::size_t j = 0; j < x.cols; ++j) out[j] = Complex(x(i, j), 0.0);
  }
  transform(work, FFTW_FORWARD, 1.0);
  return work;
}

ComplexArray2 fft2_forward_complex(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  transform(work, FFTW_FORWARD, 1.0);
  return work;
}

ComplexArray2 fft2_inverse_complex(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  if (work.size() == 0) return work;
  transform(work, FFTW_BACKWARD, inverse_scale(work.rows, work.cols));
  return work;
}

Array2 fft2_inverse_real(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  Array2 out(x.rows, x.cols);
  if (work.size() == 0) return out;
  transform(work, FFTW_BACKWARD, 1.0);
  const double s = inverse_scale(work.rows, work.cols);
  for (std::size_t k = 0; k < work.size(); ++k) out.data[k] = work.data[k].real() * s;
  return out;
}

// ---------------------------------------------------------------------------

static_assert(Fft2Passes::kChunk == kColumnChunk && Fft2Passes::kPad == kScratchPad,
              "the passes must chunk columns exactly as transform() does");

Fft2Passes::Fft2Passes(std::size_t rows, std::size_t cols, FftDirection direction, std::size_t lanes)
    : rows_(rows), cols_(cols), sign_(direction == FftDirection::forward ? FFTW_FORWARD : FFTW_BACKWARD) {
  if (rows == 0 || cols == 0) return;
  lanes_.resize(checked_elements<Complex>(lanes * kColumnChunk, lane_stride()));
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
  for (std::size_t r = 0; r < rows_; ++r) {
    const Complex* src = work + r * cols_ + c0;
    for (std::size_t c = 0; c < width; ++c) chunk[c * ld + r] = src[c];
  }
  execute(column_plan_, chunk);
  return chunk;
}

void Fft2Passes::transform_columns(Complex* work) {
  if (rows_ == 0 || cols_ == 0) return;
  const std::size_t ld = lane_stride();
  for (std::size_t c0 = 0; c0 < cols_; c0 += kColumnChunk) {
    const Complex* chunk = transform_columns(work, c0, 0);
    const std::size_t width = chunk_width(c0);
    for (std::size_t r = 0; r < rows_; ++r) {
      Complex* dst = work + r * cols_ + c0;
      for (std::size_t c = 0; c < width; ++c) dst[c] = chunk[c * ld + r];
    }
  }
}

// ---- ComplexFft2 ---------------------------------------------------------------
// The passes of transform() with its plans and scratch layout. Only the copies
// to and from the column scratch differ: two rows by two columns at a time with
// AVX where the processor has it, and the scale folded into the copy back.
// They move the same values, so the plans see what transform() gives them.

namespace {

// scratch[c * ld + r] = data[r * cols + c0 + c] for c < width, rows from r0 on.
void to_scratch(const Complex* data, std::size_t r0, std::size_t rows, std::size_t cols, std::size_t c0,
                std::size_t width, Complex* scratch, std::size_t ld) {
  for (std::size_t r = r0; r < rows; ++r) {
    const Complex* src = data + r * cols + c0;
    for (std::size_t c = 0; c < width; ++c) scratch[c * ld + r] = src[c];
  }
}

// data[r * cols + c0 + c] = scratch[c * ld + r], both parts times scale unless
// it is 1, rows from r0 on.
void from_scratch(const Complex* scratch, std::size_t ld, std::size_t r0, std::size_t rows, std::size_t cols,
                  std::size_t c0, std::size_t width, double scale, Complex* data) {
  for (std::size_t r = r0; r < rows; ++r) {
    Complex* dst = data + r * cols + c0;
    for (std::size_t c = 0; c < width; ++c) dst[c] = scratch[c * ld + r];
    if (scale != 1.0) {
      double* parts = reinterpret_cast<double*>(dst);
      for (std::size_t q = 0; q < 2 * width; ++q) parts[q] *= scale;
    }
  }
}

// The same copies in 2 x 2 blocks of 32-byte rows for an even width; returns
// the first row left to the plain copies.
__attribute__((target("avx"))) std::size_t to_scratch_avx(const Complex* data, std::size_t rows, std::size_t cols,
                                                           std::size_t c0, std::size_t width, Complex* scratch,
                                                           std::size_t ld) {
  const double* d = reinterpret_cast<const double*>(data);
  double* s = reinterpret_cast<double*>(scratch);
  std::size_t r = 0;
  for (; r + 1 < rows; r += 2)
    for (std::size_t c = 0; c < width; c += 2) {
      const __m256d a = _mm256_loadu_pd(d + 2 * (r * cols + c0 + c));
      const __m256d b = _mm256_loadu_pd(d + 2 * ((r + 1) * cols + c0 + c));
      _mm256_storeu_pd(s + 2 * (c * ld + r), _mm256_permute2f128_pd(a, b, 0x20));
      _mm256_storeu_pd(s + 2 * ((c + 1) * ld + r), _mm256_permute2f128_pd(a, b, 0x31));
    }
  return r;
}

__attribute__((target("avx"))) std::size_t from_scratch_avx(const Complex* scratch, std::size_t ld, std::size_t rows,
                                                             std::size_t cols, std::size_t c0, std::size_t width,
                                                             double scale, Complex* data) {
  const double* s = reinterpret_cast<const double*>(scratch);
  double* d = reinterpret_cast<double*>(data);
  const bool scaled = scale != 1.0;
  const __m256d k = _mm256_set1_pd(scale);
  std::size_t r = 0;
  for (; r + 1 < rows; r += 2)
    for (std::size_t c = 0; c < width; c += 2) {
      const __m256d a = _mm256_loadu_pd(s + 2 * (c * ld + r));
      const __m256d b = _mm256_loadu_pd(s + 2 * ((c + 1) * ld + r));
      __m256d lo = _mm256_permute2f128_pd(a, b, 0x20), hi = _mm256_permute2f128_pd(a, b, 0x31);
      if (scaled) {
        lo = _mm256_mul_pd(lo, k);
        hi = _mm256_mul_pd(hi, k);
      }
      _mm256_storeu_pd(d + 2 * (r * cols + c0 + c), lo);
      _mm256_storeu_pd(d + 2 * ((r + 1) * cols + c0 + c), hi);
    }
  return r;
}

bool has_avx() {
  static const bool avx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return avx;
}

}  // namespace

struct ComplexFft2::Plans {
  Plan row_forward, column_forward, row_inverse, column_inverse;
};

ComplexFft2::ComplexFft2(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), scale_(inverse_scale(rows, cols)), avx_(has_avx()), plans_(std::make_unique<Plans>()) {
  if (rows == 0 || cols == 0) return;
  scratch_.assign(checked_elements<Complex>(kColumnChunk, rows + kScratchPad), Complex(0.0, 0.0));
  // Planned on a buffer of the data's shape and alignment, like transform()'s.
  std::vector<Complex, AlignedAllocator<Complex>> probe(checked_elements<Complex>(rows, cols));
  const std::size_t ld = rows + kScratchPad;
  plans_->row_forward = plan_for(cols, rows, cols, FFTW_FORWARD, probe.data());
  plans_->column_forward = plan_for(rows, kColumnChunk, ld, FFTW_FORWARD, scratch_.data());
  plans_->row_inverse = plan_for(cols, rows, cols, FFTW_BACKWARD, probe.data());
  plans_->column_inverse = plan_for(rows, kColumnChunk, ld, FFTW_BACKWARD, scratch_.data());
}

ComplexFft2::~ComplexFft2() = default;

void ComplexFft2::run(Complex* data, bool inverse) {
  if (rows_ == 0 || cols_ == 0) return;
  const Plan& row_plan = inverse ? plans_->row_inverse : plans_->row_forward;
  const Plan& column_plan = inverse ? plans_->column_inverse : plans_->column_forward;
  const double scale = inverse ? scale_ : 1.0;
  execute(row_plan, data);
  if (rows_ == 1) {
    // Columns of length 1: FFTW plans their transform as a no-op, so the pass
    // through the scratch leaves only the scale.
    if (scale != 1.0) {
      double* parts = reinterpret_cast<double*>(data);
      for (std::size_t q = 0; q < 2 * cols_; ++q) parts[q] *= scale;
    }
    return;
  }
  const std::size_t ld = rows_ + kScratchPad;
  for (std::size_t c0 = 0; c0 < cols_; c0 += kColumnChunk) {
    const std::size_t width = cols_ - c0 < kColumnChunk ? cols_ - c0 : kColumnChunk;
    const bool blocks = avx_ && width % 2 == 0;
    const std::size_t r_in = blocks ? to_scratch_avx(data, rows_, cols_, c0, width, scratch_.data(), ld) : 0;
    to_scratch(data, r_in, rows_, cols_, c0, width, scratch_.data(), ld);
    execute(column_plan, scratch_.data());
    const std::size_t r_out = blocks ? from_scratch_avx(scratch_.data(), ld, rows_, cols_, c0, width, scale, data) : 0;
    from_scratch(scratch_.data(), ld, r_out, rows_, cols_, c0, width, scale, data);
  }
}

}  // namespace dd
