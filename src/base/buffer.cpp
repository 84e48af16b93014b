// Uninitialised float64 buffers. Large ones are mappings of their own, with
// huge pages where they fill them, and a freed one is kept for the next buffer
// of about its size: the same sizes come back call after call, and a buffer
// that is reused needs neither page faults nor the kernel's zero-fill.
#include "base/buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "base/array2.hpp"  // checked_elements

namespace dd {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From here on a buffer is a mapping of its own; smaller ones come from
// operator new, which recycles them well by itself.
constexpr std::size_t kMapMin = std::size_t{256} << 10;
// Freed mappings kept for reuse: a few, and not much memory in all.
constexpr std::size_t kKeptMax = 8;
constexpr std::size_t kKeptBytesMax = std::size_t{64} << 20;

// `bytes` (a multiple of kPage) of fresh memory, or null. From one huge page
// on it starts on a huge-page boundary, and the kernel backs every whole huge
// page in it with one as it is first touched.
void* map_fresh(std::size_t bytes) {
  const std::size_t align = bytes >= kHugePage ? kHugePage : kPage;
  const std::size_t padded = bytes + (align - kPage);
  void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + align - 1) & ~(align - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + bytes, end = start + padded;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  void* p = reinterpret_cast<void*>(aligned);
  if (align == kHugePage) madvise(p, bytes, MADV_HUGEPAGE);  // advice only
  return p;
}

struct Kept {
  void* p;
  std::size_t bytes;
};

// Only ever try-locked: a thread that finds it busy (or a forked child that
// inherited it locked) maps or unmaps directly instead of waiting.
std::mutex g_kept_mutex;
Kept g_kept[kKeptMax];
std::size_t g_kept_count = 0, g_kept_bytes = 0;

// The smallest kept mapping of at least `bytes` and at most twice that.
void* take_kept(std::size_t bytes, std::size_t& got) {
  std::unique_lock lk(g_kept_mutex, std::try_to_lock);
  if (!lk.owns_lock()) return nullptr;
  std::size_t best = kKeptMax;
  for (std::size_t i = 0; i < g_kept_count; ++i)
    if (g_kept[i].bytes >= bytes && g_kept[i].bytes / 2 <= bytes && (best == kKeptMax || g_kept[i].bytes < g_kept[best].bytes))
      best = i;
  if (best == kKeptMax) return nullptr;
  const Kept k = g_kept[best];
  g_kept[best] = g_kept[--g_kept_count];
  g_kept_bytes -= k.bytes;
  got = k.bytes;
  return k.p;
}

// Keeps a freed mapping if there is room, replacing older ones if need be.
bool keep(void* p, std::size_t bytes) {
  if (bytes > kKeptBytesMax) return false;
  std::unique_lock lk(g_kept_mutex, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  // The oldest ones go first (they sit at the front).
  while (g_kept_count > 0 && (g_kept_count == kKeptMax || g_kept_bytes + bytes > kKeptBytesMax)) {
    munmap(g_kept[0].p, g_kept[0].bytes);
    g_kept_bytes -= g_kept[0].bytes;
    std::memmove(g_kept, g_kept + 1, (g_kept_count - 1) * sizeof(Kept));
    --g_kept_count;
  }
  g_kept[g_kept_count++] = {p, bytes};
  g_kept_bytes += bytes;
  return true;
}

}  // namespace

Buffer::Buffer(std::size_t n) : n_(n) {
  if (n == 0) return;
  const std::size_t bytes = checked_elements(n, 1) * sizeof(double);
  if (bytes < kMapMin) {
    p_ = static_cast<double*>(::operator new(bytes));
    return;
  }
  const std::size_t rounded = (bytes + kPage - 1) & ~(kPage - 1);
  void* p = take_kept(rounded, mapped_);
  if (!p) {
    p = map_fresh(rounded);
    if (!p) throw std::bad_alloc();
    mapped_ = rounded;
  }
  p_ = static_cast<double*>(p);
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    n_ = o.n_;
    mapped_ = o.mapped_;
    o.p_ = nullptr;
    o.n_ = 0;
    o.mapped_ = 0;
  }
  return *this;
}

void Buffer::release() noexcept {
  if (!p_) return;
  if (mapped_ == 0)
    ::operator delete(p_);
  else if (!keep(p_, mapped_))
    munmap(p_, mapped_);
  p_ = nullptr;
  n_ = 0;
  mapped_ = 0;
}

Buffer buffer_copy(std::span<const double> v) {
  Buffer b(v.size());
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}

}  // namespace dd
