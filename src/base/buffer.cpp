// Blocks of uninitialised storage: heap blocks for small sizes, mappings of
// their own (kept for reuse when freed) for large ones.
#include "base/buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

// The older name of the flag on some systems.
#if !defined(MAP_ANONYMOUS) && defined(MAP_ANON)
#define MAP_ANONYMOUS MAP_ANON
#endif

namespace dd {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From here on a buffer is a mapping of its own; smaller ones come from
// operator new, which recycles them well by itself.
constexpr std::size_t kMapMin = std::size_t{256} << 10;
// Freed mappings kept for reuse: a few, and not much memory in all.
constexpr std::size_t kKeptMax = 8;
constexpr std::size_t kKeptBytesMax = std::size_t{64} << 20;

// The system's page size: 4 KiB on x86-64, 16 or 64 KiB on some aarch64 systems.
std::size_t page_size() {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

// `bytes` (a multiple of the page size) of fresh memory, or null. From one
// huge page on it starts on a huge-page boundary, and where the system has
// transparent huge pages, every whole huge page in it is backed by one as it
// is first touched.
void* map_fresh(std::size_t bytes) {
  const std::size_t page = page_size();
  const std::size_t align = bytes >= kHugePage && kHugePage > page ? kHugePage : page;
  const std::size_t padded = bytes + (align - page);
  void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + align - 1) & ~(align - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + bytes, end = start + padded;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  void* p = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  if (align == kHugePage) (void)madvise(p, bytes, MADV_HUGEPAGE);  // advice only
#endif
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

namespace bulk {

void* acquire(std::size_t bytes, std::size_t& mapped) {
  mapped = 0;
  if (bytes < kMapMin) return ::operator new(bytes, std::align_val_t{64});
  const std::size_t page = page_size();
  const std::size_t rounded = (bytes + page - 1) & ~(page - 1);
  if (void* p = take_kept(rounded, mapped)) return p;
  void* p = map_fresh(rounded);
  if (!p) throw std::bad_alloc();
  mapped = rounded;
  return p;
}

void release(void* p, std::size_t mapped) noexcept {
  if (mapped == 0)
    ::operator delete(p, std::align_val_t{64});
  else if (!keep(p, mapped))
    munmap(p, mapped);
}

}  // namespace bulk
}  // namespace dd
