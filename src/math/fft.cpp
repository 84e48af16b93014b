// FFTW-backed 2-D transforms with estimate-mode plans cached per length, batch
// layout and direction. FFTW's planner is not thread-safe, so planning runs
// under a mutex; executing a finished plan on new arrays is safe from any thread.
#include "math/fft.hpp"

#include <fftw3.h>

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

// Row pass, then the column pass through the scratch block (kColumnChunk rows
// of rows + kScratchPad); `scale` multiplies every element as it is copied back
// from the column pass.
void passes(Complex* data, std::size_t rows, std::size_t cols, const Plan& row_plan, const Plan& column_plan,
            Complex* scratch, double scale) {
  execute(row_plan, data);
  const std::size_t ld = rows + kScratchPad;
  for (std::size_t c0 = 0; c0 < cols; c0 += kColumnChunk) {
    const std::size_t width = cols - c0 < kColumnChunk ? cols - c0 : kColumnChunk;
    for (std::size_t r = 0; r < rows; ++r) {
      const Complex* src = data + r * cols + c0;
      for (std::size_t c = 0; c < width; ++c) scratch[c * ld + r] = src[c];
    }
    execute(column_plan, scratch);
    for (std::size_t r = 0; r < rows; ++r) {
      Complex* dst = data + r * cols + c0;
      for (std::size_t c = 0; c < width; ++c) dst[c] = scratch[c * ld + r];
      if (scale != 1.0) {
        double* parts = reinterpret_cast<double*>(dst);
        for (std::size_t q = 0; q < 2 * width; ++q) parts[q] *= scale;
      }
    }
  }
}

// Empty arrays are left alone without planning.
void transform(ComplexArray2& work, int sign, double scale) {
  const std::size_t rows = work.rows, cols = work.cols;
  if (rows == 0 || cols == 0) return;
  const Plan row_plan = plan_for(cols, rows, cols, sign, work.data.data());
  ComplexArray2 scratch(kColumnChunk, rows + kScratchPad);
  const Plan column_plan = plan_for(rows, kColumnChunk, rows + kScratchPad, sign, scratch.data.data());
  passes(work.data.data(), rows, cols, row_plan, column_plan, scratch.data.data(), scale);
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

struct ComplexFft2::Plans {
  Plan row_forward, column_forward, row_inverse, column_inverse;
};

ComplexFft2::ComplexFft2(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), scale_(inverse_scale(rows, cols)), plans_(std::make_unique<Plans>()) {
  if (rows == 0 || cols == 0) return;
  scratch_.assign(checked_elements<Complex>(kColumnChunk, rows + kScratchPad), Complex(0.0, 0.0));
  // Planned on a buffer of the data's shape and alignment, like the one-off routines.
  std::vector<Complex, AlignedAllocator<Complex>> probe(checked_elements<Complex>(rows, cols));
  const std::size_t ld = rows + kScratchPad;
  plans_->row_forward = plan_for(cols, rows, cols, FFTW_FORWARD, probe.data());
  plans_->column_forward = plan_for(rows, kColumnChunk, ld, FFTW_FORWARD, scratch_.data());
  plans_->row_inverse = plan_for(cols, rows, cols, FFTW_BACKWARD, probe.data());
  plans_->column_inverse = plan_for(rows, kColumnChunk, ld, FFTW_BACKWARD, scratch_.data());
}

ComplexFft2::~ComplexFft2() = default;

void ComplexFft2::forward(Complex* data) {
  if (rows_ == 0 || cols_ == 0) return;
  passes(data, rows_, cols_, plans_->row_forward, plans_->column_forward, scratch_.data(), 1.0);
}

void ComplexFft2::inverse(Complex* data) {
  if (rows_ == 0 || cols_ == 0) return;
  passes(data, rows_, cols_, plans_->row_inverse, plans_->column_inverse, scratch_.data(), scale_);
}

}  // namespace dd
