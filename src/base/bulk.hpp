// Storage for large arrays that are written in full before they are read.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace dd {

// Uninitialised storage of n values: no zero fill, which the kernel already
// does for fresh pages. Blocks of 2 MiB and more are mapped on a 2 MiB boundary
// and offered for transparent huge pages, so a fresh 64 MiB array costs 32 page
// faults instead of 16384; smaller ones come from the heap, 64-byte aligned.
template <class T>
class BulkArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  BulkArray() = default;
  explicit BulkArray(std::size_t n) : n_(n) {
    if (n == 0) return;
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) {
      p_ = static_cast<T*>(::operator new(bytes, std::align_val_t{64}));
      return;
    }
    // Map one huge page more than needed and trim to the aligned part.
    const std::size_t len = (bytes + kHuge - 1) / kHuge * kHuge;
    void* raw = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
    if (aligned > start) munmap(raw, aligned - start);
    if (const std::uintptr_t tail = start + len + kHuge - (aligned + len); tail > 0)
      munmap(reinterpret_cast<void*>(aligned + len), tail);
    madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);  // a refusal only costs speed
    p_ = reinterpret_cast<T*>(aligned);
    mapped_ = len;
  }
  BulkArray(BulkArray&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), mapped_(std::exchange(o.mapped_, 0)) {}
  BulkArray& operator=(BulkArray&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
      mapped_ = std::exchange(o.mapped_, 0);
    }
    return *this;
  }
  BulkArray(const BulkArray&) = delete;
  BulkArray& operator=(const BulkArray&) = delete;
  ~BulkArray() { release(); }

  T* data() { return p_; }
  const T* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }

 private:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  void release() {
    if (p_ == nullptr) return;
    if (mapped_ != 0) {
      munmap(p_, mapped_);
    } else {
      ::operator delete(p_, std::align_val_t{64});
    }
    p_ = nullptr;
    n_ = 0;
    mapped_ = 0;
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t mapped_ = 0;  // length of the mapping, 0 for heap blocks
};

}  // namespace dd
