// Memory ceiling of the machine: RAM and swap from sysinfo on Linux, RAM alone
// from sysconf elsewhere.
#include "base/memory.hpp"

#include <unistd.h>

#include <limits>
#include <new>
#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

namespace dd {

namespace {
constexpr std::uint64_t kNoCeiling = std::numeric_limits<std::uint64_t>::max();

// count * unit, or kNoCeiling when it does not fit.
std::uint64_t bytes_of(std::uint64_t count, std::uint64_t unit) {
  std::uint64_t bytes = 0;
  return __builtin_mul_overflow(count, unit, &bytes) ? kNoCeiling : bytes;
}
}  // namespace

std::uint64_t physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return bytes_of(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
#endif
  return kNoCeiling;
}

std::uint64_t memory_ceiling() {
#if defined(__linux__)
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return kNoCeiling;
  const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) + info.totalswap;
  return bytes_of(total, unit);
#else
  return physical_memory();
#endif
}

namespace {
// Every machine that can run this module has more: the copies of ordinary
// calls skip the system call.
constexpr std::uint64_t kSurelyFits = std::uint64_t{16} << 20;
}  // namespace

void require_fits_in_memory(std::uint64_t count, std::size_t item_size) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(item_size), &bytes)) throw std::bad_alloc();
  if (bytes > kSurelyFits && bytes > memory_ceiling()) throw std::bad_alloc();
}

}  // namespace dd
