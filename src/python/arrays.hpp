// Array exchange with NumPy through its C-API table, loaded on first use:
// read-only views of float64/complex128 arguments, results that adopt a buffer.
#pragma once
#include "base/array2.hpp"
#include "base/buffer.hpp"
#include "python/frame.hpp"

#include <complex>
#include <concepts>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace dd::py {

// 1-D float64 argument: read-only, any byte stride (elements are loaded with memcpy,
// so strides that are not multiples of 8 read correctly).
class ArrayView1 {
 public:
  ArrayView1(Obj ref, const char* data, std::size_t n, Py_ssize_t stride, int flags)
      : ref_(std::move(ref)), data_(data), n_(n), stride_(stride), flags_(flags) {}
  ArrayView1(ArrayView1&&) = default;
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  double operator[](std::size_t i) const {
    double v;
    std::memcpy(&v, data_ + static_cast<Py_ssize_t>(i) * stride_, sizeof v);
    return v;
  }
  std::vector<double> to_vector() const;  // logical order
  // The elements as one contiguous run (empty arrays always pass); otherwise
  // TypeError "The given array is not contiguous or is misaligned." (no argument note).
  std::span<const double> as_slice() const;
  // The elements as one run of adjacent, aligned doubles for a model that needs
  // one; any other layout is an internal failure, not a TypeError (an empty or
  // one-element array always passes).
  std::span<const double> adjacent_run() const;
  // Byte distance between neighbouring elements, as NumPy reports it.
  Py_ssize_t byte_stride() const { return stride_; }
  // True when as_slice() would succeed.
  bool contiguous() const;
  PyObject* object() const { return ref_.get(); }

 private:
  Obj ref_;
  const char* data_;
  std::size_t n_;
  Py_ssize_t stride_;  // bytes
  int flags_;
};

// 2-D float64 argument [rows, cols], any byte strides.
class ArrayView2 {
 public:
  ArrayView2(Obj ref, const char* data, std::size_t rows, std::size_t cols, Py_ssize_t s0, Py_ssize_t s1, int flags)
      : ref_(std::move(ref)), data_(data), rows_(rows), cols_(cols), s0_(s0), s1_(s1), flags_(flags) {}
  ArrayView2(ArrayView2&&) = default;
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return rows_ * cols_; }
  double operator()(std::size_t i, std::size_t j) const {
    double v;
    std::memcpy(&v, data_ + static_cast<Py_ssize_t>(i) * s0_ + static_cast<Py_ssize_t>(j) * s1_, sizeof v);
    return v;
  }
  std::vector<double> to_vector() const;  // row-major copy in logical order
  // Elements in memory order (C or Fortran contiguous, aligned) or the contiguity TypeError.
  std::span<const double> as_slice() const;
  // Byte distances between neighbouring rows and columns, as NumPy reports them.
  Py_ssize_t row_byte_stride() const { return s0_; }
  Py_ssize_t col_byte_stride() const { return s1_; }
  // True when as_slice() would succeed.
  bool contiguous() const;
  PyObject* object() const { return ref_.get(); }

 private:
  Obj ref_;
  const char* data_;
  std::size_t rows_, cols_;
  Py_ssize_t s0_, s1_;
  int flags_;
};

// complex128 argument of any rank (the caller checks the rank).
class ComplexArrayView {
 public:
  ComplexArrayView(Obj ref, const char* data, std::vector<std::size_t> shape, std::vector<Py_ssize_t> strides)
      : ref_(std::move(ref)), data_(data), shape_(std::move(shape)), strides_(std::move(strides)) {}
  ComplexArrayView(ComplexArrayView&&) = default;
  std::size_t ndim() const { return shape_.size(); }
  const std::vector<std::size_t>& shape() const { return shape_; }
  std::size_t size() const;
  std::vector<std::complex<double>> to_vector() const;  // row-major copy in logical order
  // The elements in place when they already lie in row-major order at complex
  // alignment, else null (read through to_vector()). Valid while the view lives.
  const std::complex<double>* row_major_data() const;

 private:
  Obj ref_;
  const char* data_;
  std::vector<std::size_t> shape_;
  std::vector<Py_ssize_t> strides_;  // bytes
};

// Copied arguments: the view read into an owned row-major buffer at conversion.
struct ArrayCopy1 {
  std::vector<double> values;
};
struct ArrayCopy2 {
  std::vector<double> values;  // row-major
  std::size_t rows = 0, cols = 0;
  dd::View2 view() const { return {values.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1}; }
};

// True for a NumPy array or subclass (never imports NumPy).
bool is_ndarray(PyObject* obj);

// A view of a plain (not subclassed) 1-D float64 NumPy array, else nothing:
// such an array yields exactly its elements when iterated, so a sequence of
// floats can be read from it directly.
std::optional<ArrayView1> plain_float64_array1(PyObject* obj);

// Conversions (throw ErrorSet with the downcast TypeError; the frame adds the note).
ArrayView1 array_arg1(PyObject* obj);
ArrayView2 array_arg2(PyObject* obj);
ComplexArrayView complex_array_arg(PyObject* obj);

// Results: the buffer becomes the array's memory, freed with its base object.
struct NdArray {
  std::vector<double> data;
  std::vector<std::size_t> shape;
  std::vector<Py_ssize_t> strides;  // in elements; empty means row-major
};
struct ComplexNdArray {
  std::vector<std::complex<double>> data;
  std::vector<std::size_t> shape;
  dd::BulkArray<std::complex<double>> bulk;  // adopted instead of data when not empty
};
inline NdArray array1(std::vector<double> v) {
  const std::size_t n = v.size();
  return NdArray{std::move(v), {n}, {}};
}
// A 1-D result in an uninitialised buffer the model filled whole.
struct BufferArray {
  dd::Buffer data;
};
// (A template, so that a braced list still means the vector overload.)
template <class B>
  requires std::same_as<B, dd::Buffer>
BufferArray array1(B b) {
  return BufferArray{std::move(b)};
}
inline NdArray array2(std::vector<double> v, std::size_t rows, std::size_t cols) {
  return NdArray{std::move(v), {rows, cols}, {}};
}
// A model field (moved in, or copied from an lvalue).
inline NdArray array2(dd::Array2 a) { return array2(std::move(a.data), a.rows, a.cols); }
PyObject* make_array(NdArray&& a);
PyObject* make_array(ComplexNdArray&& a);
PyObject* make_array(BufferArray&& a);

}  // namespace dd::py
