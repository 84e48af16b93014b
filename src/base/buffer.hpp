// Uninitialised storage for arrays that are written whole before they are
// read (results handed to NumPy, per-call scratch, working distributions): no
// zero fill. Large blocks are mappings of their own, on a huge-page boundary
// from 2 MiB with huge pages offered, and a freed one is kept for the next
// block of about its size: the same sizes come back call after call, and a
// reused block needs neither page faults nor the kernel's zero fill.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace dd {

namespace bulk {
// `bytes` of storage aligned to 64 bytes (std::bad_alloc when it cannot be
// had); `mapped` gets the length of its own mapping, or 0 for a heap block.
void* acquire(std::size_t bytes, std::size_t& mapped);
void release(void* p, std::size_t mapped) noexcept;
}  // namespace bulk

template <class T>
class BulkArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  BulkArray() noexcept = default;
  // n values, uninitialised.
  explicit BulkArray(std::size_t n) : n_(n) {
    if (n == 0) return;
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    p_ = static_cast<T*>(bulk::acquire(n * sizeof(T), mapped_));
  }
  BulkArray(BulkArray&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), mapped_(std::exchange(o.mapped_, 0)) {}
  BulkArray& operator=(BulkArray&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
      mapped_ = std::exchange(o.mapped_, 0);
    }
    return *this;
  }
  BulkArray(const BulkArray&) = delete;
  BulkArray& operator=(const BulkArray&) = delete;
  ~BulkArray() { reset(); }

  T* data() noexcept { return p_; }
  const T* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  T* begin() noexcept { return p_; }
  T* end() noexcept { return p_ + n_; }
  const T* begin() const noexcept { return p_; }
  const T* end() const noexcept { return p_ + n_; }
  operator std::span<T>() noexcept { return {p_, n_}; }
  operator std::span<const T>() const noexcept { return {p_, n_}; }
  // A copy, for code that keeps its values in vectors.
  operator std::vector<T>() const { return std::vector<T>(p_, p_ + n_); }

 private:
  void reset() noexcept {
    if (p_) bulk::release(p_, mapped_);
    p_ = nullptr;
    n_ = 0;
    mapped_ = 0;
  }
  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t mapped_ = 0;
};

using Buffer = BulkArray<double>;

// A buffer holding a copy of v.
inline Buffer buffer_copy(std::span<const double> v) {
  Buffer b(v.size());
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}

}  // namespace dd
