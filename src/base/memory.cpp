// Memory ceiling of the machine, from sysinfo.
#include "base/memory.hpp"

#include <limits>
#include <new>
#include <sys/sysinfo.h>

namespace dd {

std::uint64_t memory_ceiling() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) + info.totalswap;
  if (total > std::numeric_limits<std::uint64_t>::max() / unit) return std::numeric_limits<std::uint64_t>::max();
  return total * unit;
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
