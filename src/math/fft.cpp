// FFTW-backed 2-D transforms with estimate-mode plans cached per shape and
// direction. FFTW's planner is not thread-safe, so planning runs under a
// mutex; executing a finished plan on new arrays is safe from any thread.
#include "math/fft.hpp"

#include <fftw3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "core/error.hpp"

namespace dd {

namespace {

struct PlanCache {
  std::mutex mutex;
  std::map<std::tuple<std::size_t, std::size_t, int>, fftw_plan> plans;
};

// Never destroyed: plans stay valid for the life of the process.
PlanCache& plan_cache() {
  static PlanCache* cache = new PlanCache();
  return *cache;
}

// An in-place rows x cols plan, made on `buffer` (estimate mode never touches
// the data). Every working array is 64-byte aligned, as the buffer is, so the
// plan may run on any of them.
fftw_plan plan_for(std::size_t rows, std::size_t cols, int sign, Complex* buffer) {
  PlanCache& cache = plan_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto key = std::make_tuple(rows, cols, sign);
  if (auto it = cache.plans.find(key); it != cache.plans.end()) return it->second;
  fftw_iodim64 dims[2];
  dims[0].n = static_cast<std::ptrdiff_t>(rows);
  dims[0].is = dims[0].os = static_cast<std::ptrdiff_t>(cols);
  dims[1].n = static_cast<std::ptrdiff_t>(cols);
  dims[1].is = dims[1].os = 1;
  auto* data = reinterpret_cast<fftw_complex*>(buffer);
  fftw_plan plan = fftw_plan_guru64_dft(2, dims, 0, nullptr, data, data, sign, FFTW_ESTIMATE);
  check(plan != nullptr, "FFTW could not plan a 2-D transform");
  cache.plans.emplace(key, plan);
  return plan;
}

// Transforms the working copy in place; empty arrays are left alone.
void transform(ComplexArray2& work, int sign) {
  if (work.rows == 0 || work.cols == 0) return;
  fftw_plan plan = plan_for(work.rows, work.cols, sign, work.data.data());
  auto* data = reinterpret_cast<fftw_complex*>(work.data.data());
  fftw_execute_dft(plan, data, data);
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
  transform(work, FFTW_FORWARD);
  return work;
}

ComplexArray2 fft2_forward_complex(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  transform(work, FFTW_FORWARD);
  return work;
}

ComplexArray2 fft2_inverse_complex(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  if (work.size() == 0) return work;
  transform(work, FFTW_BACKWARD);
  const double s = inverse_scale(work.rows, work.cols);
  for (Complex& v : work.data) v = Complex(v.real() * s, v.imag() * s);
  return work;
}

Array2 fft2_inverse_real(const CView2& x) {
  ComplexArray2 work = row_major_copy(x);
  Array2 out(x.rows, x.cols);
  if (work.size() == 0) return out;
  transform(work, FFTW_BACKWARD);
  const double s = inverse_scale(work.rows, work.cols);
  for (std::size_t k = 0; k < work.size(); ++k) out.data[k] = work.data[k].real() * s;
  return out;
}

}  // namespace dd
