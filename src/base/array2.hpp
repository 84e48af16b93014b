// Dense row-major 2-D float64 array [rows][cols] and a read-only strided view.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "base/error.hpp"

namespace dd {

// rows * cols, or std::bad_alloc when the product cannot be a count of T.
template <class T = double>
inline std::size_t checked_elements(std::size_t rows, std::size_t cols) {
  if (cols != 0 && rows > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T) / cols) {
    throw std::bad_alloc();
  }
  return rows * cols;
}

// Read-only view with element strides (either may be negative or zero-length).
struct View2 {
  const double* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 1;

  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  // The same elements with rows and columns swapped.
  View2 transposed() const { return {data, cols, rows, col_stride, row_stride}; }
};

// Owning row-major array; element (i, j) is data[i * cols + j].
struct Array2 {
  std::size_t rows = 0, cols = 0;
  std::vector<double> data;

  Array2() = default;
  Array2(std::size_t rows_, std::size_t cols_, double fill = 0.0)
      : rows(rows_), cols(cols_), data(checked_elements(rows_, cols_), fill) {}

  double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  const double& operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }

  // Bounds-checked access (internal failure when out of range).
  double& at(std::size_t i, std::size_t j) {
    check_index(i, rows);
    check_index(j, cols);
    return data[i * cols + j];
  }
  double at(std::size_t i, std::size_t j) const {
    check_index(i, rows);
    check_index(j, cols);
    return data[i * cols + j];
  }

  double* row(std::size_t i) { return data.data() + i * cols; }
  const double* row(std::size_t i) const { return data.data() + i * cols; }
  std::size_t size() const { return data.size(); }
  bool empty() const { return data.empty(); }
  bool has_shape(std::size_t r, std::size_t c) const { return rows == r && cols == c; }
  bool same_shape(const Array2& o) const { return rows == o.rows && cols == o.cols; }

  View2 view() const {
    return {data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
};

}  // namespace dd
