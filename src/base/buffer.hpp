// A float64 buffer that starts uninitialised, for arrays written whole before
// they are read (results handed to NumPy, per-call scratch): no zero-fill.
// Large ones are mappings of their own (with huge pages) that are kept for
// reuse when freed, so a call that comes back with the same sizes finds its
// memory already faulted in.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace dd {

class Buffer {
 public:
  Buffer() noexcept = default;
  // n elements, uninitialised; std::bad_alloc when they cannot be had.
  explicit Buffer(std::size_t n);
  Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_), mapped_(o.mapped_) {
    o.p_ = nullptr;
    o.n_ = 0;
    o.mapped_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  double* data() noexcept { return p_; }
  const double* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  double& operator[](std::size_t i) noexcept { return p_[i]; }
  double operator[](std::size_t i) const noexcept { return p_[i]; }
  double* begin() noexcept { return p_; }
  double* end() noexcept { return p_ + n_; }
  const double* begin() const noexcept { return p_; }
  const double* end() const noexcept { return p_ + n_; }
  operator std::span<double>() noexcept { return {p_, n_}; }
  operator std::span<const double>() const noexcept { return {p_, n_}; }
  // A copy, for code that keeps its values in vectors.
  operator std::vector<double>() const { return std::vector<double>(p_, p_ + n_); }

 private:
  void release() noexcept;
  double* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t mapped_ = 0;  // bytes of its own mapping; 0: from operator new
};

// A buffer holding a copy of v.
Buffer buffer_copy(std::span<const double> v);

}  // namespace dd
