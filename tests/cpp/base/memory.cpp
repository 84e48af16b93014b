// The memory ceiling: RAM and swap where the system tells both, RAM by its
// page counts elsewhere; sizes beyond it, or whose byte count overflows, are
// refused before anything is allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "base/memory.hpp"

TEST(Memory, CeilingHoldsAtLeastTheRam) {
  const std::uint64_t ram = dd::physical_memory(), ceiling = dd::memory_ceiling();
  EXPECT_GT(ram, std::uint64_t{64} << 20);
  EXPECT_LT(ram, UINT64_MAX);
  EXPECT_GE(ceiling, ram);
}

TEST(Memory, RefusesWhatCannotFit) {
  const std::uint64_t ceiling = dd::memory_ceiling();
  ASSERT_LT(ceiling, UINT64_MAX / 2);
  struct Case {
    std::uint64_t count;
    std::size_t item_size;
    bool fits;
  };
  const Case cases[] = {
      {0, 8, true},
      {1 << 20, 8, true},                 // 8 MiB: below the check
      {ceiling / 16, 8, true},            // half the ceiling
      {ceiling / 8 + 1, 8, false},        // just past it
      {UINT64_MAX / 4 + 1, 8, false},     // byte count overflows
      {UINT64_MAX, 1, false},
  };
  for (const Case& c : cases) {
    if (c.fits)
      EXPECT_NO_THROW(dd::require_fits_in_memory(c.count, c.item_size)) << c.count;
    else
      EXPECT_THROW(dd::require_fits_in_memory(c.count, c.item_size), std::bad_alloc) << c.count;
  }
}
