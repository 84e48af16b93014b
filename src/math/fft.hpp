// Whole-array 2-D discrete Fourier transforms (FFTW):
//   forward  F[u][v] = sum_{r,c} f[r][c] exp(-2 pi i (u r / rows + v c / cols))
//   inverse  f[r][c] = 1/(rows cols) sum_{u,v} F[u][v] exp(+2 pi i (u r / rows + v c / cols))
// Spectra are in FFT order (index u stands for u - rows when u > rows/2), not
// shifted, truncated or dealiased. Every routine transforms a row-major working
// copy of its input, so any input layout works, and returns that copy.
#pragma once
#include <complex>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "base/array2.hpp"
#include "base/buffer.hpp"

struct fftw_plan_s;  // FFTW's plan, kept opaque here

namespace dd {

using Complex = std::complex<double>;

// 64-byte aligned storage, so cached FFT plans fit every working array.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t alignment{64};
  AlignedAllocator() noexcept = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(::operator new(n * sizeof(T), alignment));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }
  template <class U>
  bool operator==(const AlignedAllocator<U>&) const noexcept {
    return true;
  }
};

// Read-only complex view with element strides.
struct CView2 {
  const Complex* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 1;

  const Complex& operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  CView2 transposed() const { return {data, cols, rows, col_stride, row_stride}; }
};

// Owning row-major complex array; element (i, j) is data[i * cols + j].
struct ComplexArray2 {
  std::size_t rows = 0, cols = 0;
  std::vector<Complex, AlignedAllocator<Complex>> data;

  ComplexArray2() = default;
  ComplexArray2(std::size_t rows_, std::size_t cols_, Complex fill = Complex(0.0, 0.0))
      : rows(rows_), cols(cols_), data(checked_elements<Complex>(rows_, cols_), fill) {}

  Complex& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  const Complex& operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
  Complex* row(std::size_t i) { return data.data() + i * cols; }
  const Complex* row(std::size_t i) const { return data.data() + i * cols; }
  std::size_t size() const { return data.size(); }
  bool has_shape(std::size_t r, std::size_t c) const { return rows == r && cols == c; }

  CView2 view() const { return {data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1}; }
};

// Forward transform of a real field (taken as x + 0i), unnormalised.
ComplexArray2 fft2_forward(const View2& x);
inline ComplexArray2 fft2_forward(const Array2& x) { return fft2_forward(x.view()); }

// Forward transform of a complex field, unnormalised.
ComplexArray2 fft2_forward_complex(const CView2& x);
inline ComplexArray2 fft2_forward_complex(const ComplexArray2& x) { return fft2_forward_complex(x.view()); }

// The scale 1/(rows*cols) of the inverse transforms.
double inverse_scale(std::size_t rows, std::size_t cols);

// Inverse transform scaled by 1/(rows*cols), real and imaginary parts alike.
ComplexArray2 fft2_inverse_complex(const CView2& x);
inline ComplexArray2 fft2_inverse_complex(const ComplexArray2& x) { return fft2_inverse_complex(x.view()); }

// Real part of the inverse transform, scaled by 1/(rows*cols); the imaginary
// parts are dropped only after both passes.
Array2 fft2_inverse_real(const CView2& x);
inline Array2 fft2_inverse_real(const ComplexArray2& x) { return fft2_inverse_real(x.view()); }

// ---------------------------------------------------------------------------
// The row and column passes of the transforms above on working arrays the
// caller keeps, so a model can fuse its element work into filling the rows and
// emptying the columns, or transform many arrays of one shape without a
// working copy, planning or allocation per array. The plans, batch layout and
// column chunks are those of the whole-array routines, so every value agrees
// with theirs to the bit.
//
// Use: a rows x cols row-major array on a 64-byte boundary; transform_rows(),
// then either transform_columns(work, scale) in place, or for c0 = 0, kChunk,
// 2 kChunk, ... transform_columns(work, c0, lane): element (r, c0 + c) of the
// transformed array is lane[c * lane_stride() + r] for c < chunk_width(c0),
// unscaled.

enum class FftDirection { forward, inverse };

class Fft2Passes {
 public:
  static constexpr std::size_t kChunk = 16;
  static constexpr std::size_t kPad = 4;

  Fft2Passes() = default;
  // `lanes` column chunks can be held at once.
  Fft2Passes(std::size_t rows, std::size_t cols, FftDirection direction, std::size_t lanes);

  // Transforms every row of `work` in place.
  void transform_rows(Complex* work);
  // Copies columns [c0, c0 + chunk_width(c0)) of `work` transposed into lane
  // `lane` and transforms them there; the lane stays valid until its next use.
  const Complex* transform_columns(const Complex* work, std::size_t c0, std::size_t lane);
  // The whole column pass in place, chunk by chunk through lane 0, every value
  // times `scale` as it is copied back (unless it is 1).
  void transform_columns(Complex* work, double scale = 1.0);

  std::size_t lane_stride() const { return rows_ + kPad; }
  std::size_t chunk_width(std::size_t c0) const { return cols_ - c0 < kChunk ? cols_ - c0 : kChunk; }

 private:
  std::size_t rows_ = 0, cols_ = 0;
  int sign_ = 0;
  std::shared_ptr<fftw_plan_s> row_plan_, column_plan_;
  BulkArray<Complex> lanes_;
};

// The copies of the column pass (public for tests and benchmarks): columns
// [0, width) of the rows x cols row-major `data` into the lane, column c to
// lane row c (rows ld apart), and the lane back into those columns, every part
// times `scale` unless it is 1.
void copy_to_lane(const Complex* data, std::size_t cols, Complex* lane, std::size_t ld, std::size_t rows,
                  std::size_t width);
void copy_from_lane(Complex* data, std::size_t cols, const Complex* lane, std::size_t ld, std::size_t rows,
                    std::size_t width, double scale);

// The complex transforms of fft2_forward_complex and fft2_inverse_complex in
// place on many arrays of one shape (rows * cols row-major values on a 64-byte
// boundary): the same plans, passes and scaling, so the same bits.
class ComplexFft2 {
 public:
  ComplexFft2(std::size_t rows, std::size_t cols);
  void forward(Complex* data) {
    forward_.transform_rows(data);
    forward_.transform_columns(data);
  }
  void inverse(Complex* data) {  // scaled by 1/(rows*cols)
    inverse_.transform_rows(data);
    inverse_.transform_columns(data, scale_);
  }

 private:
  Fft2Passes forward_, inverse_;
  double scale_;
};

}  // namespace dd
