// Uninitialised buffers: they hold what is written, move their memory, and a
// freed large one comes back for the next request of about its size while
// live buffers never share memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "base/buffer.hpp"

TEST(Buffer, HoldsWhatIsWrittenAndMovesItsMemory) {
  // Empty, from operator new, a mapping of small pages, one with huge pages.
  for (std::size_t n : {0u, 5u, 40000u, 700000u}) {
    dd::Buffer a(n);
    ASSERT_EQ(a.size(), n);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<double>(i) * 0.5;
    if (n * sizeof(double) >= (std::size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % (std::size_t{2} << 20), 0u);
    }
    const double* p = a.data();
    dd::Buffer b(std::move(a));
    EXPECT_EQ(b.data(), p);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);
    dd::Buffer c(3);
    c = std::move(b);
    EXPECT_EQ(c.data(), p);
    EXPECT_TRUE(b.empty());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], static_cast<double>(i) * 0.5) << n << " " << i;
    const std::vector<double> v = c;
    EXPECT_EQ(v, std::vector<double>(c.begin(), c.end()));
    const dd::Buffer d = dd::buffer_copy(v);
    EXPECT_EQ(std::vector<double>(d), v);
  }
}

TEST(Buffer, FreedMappingIsReusedOnlyWhenFreeAndOfAboutTheSize) {
  const std::size_t n = 123457;  // a size no other test here uses
  const double* p;
  {
    dd::Buffer a(n);
    p = a.data();
  }
  dd::Buffer quarter(n / 4);  // would waste three quarters of it
  EXPECT_NE(quarter.data(), p);
  dd::Buffer b(n - 1000);
  EXPECT_EQ(b.data(), p);
  dd::Buffer c(n);  // b still holds it
  EXPECT_NE(c.data(), p);
  b[0] = 1.0;
  c[0] = 2.0;
  EXPECT_EQ(b[0], 1.0);
}

TEST(Buffer, SizesThatCannotBeHadAreMemoryErrors) {
  EXPECT_THROW(dd::Buffer(SIZE_MAX / 4), std::bad_alloc);          // byte count overflows
  EXPECT_THROW(dd::Buffer(std::size_t{1} << 58), std::bad_alloc);  // 2 EiB: no mapping
}
