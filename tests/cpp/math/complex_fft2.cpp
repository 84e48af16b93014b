// ComplexFft2 reuses the plans of the one-off complex transforms on arrays of
// one shape: its results must be theirs bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "math/fft.hpp"

using dd::Complex;
using dd::ComplexArray2;

namespace {

ComplexArray2 random_array(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> d;
  ComplexArray2 a(rows, cols);
  for (auto& x : a.data) x = Complex(d(gen), d(gen));
  return a;
}

bool same_bits(const ComplexArray2& a, const ComplexArray2& b) {
  // An empty array may have no storage at all, and memcmp takes no null pointer.
  return a.data.size() == b.data.size() &&
         (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(Complex)) == 0);
}

}  // namespace

TEST(ComplexFft2, SameBitsAsTheOneOffTransforms) {
  // The gyrokinetic shapes (16 x 16 planes, 1 x 16 columns), odd shapes that
  // leave rows or columns outside the two-by-two copies, column counts beyond
  // one chunk of the column pass with a remainder, and empty arrays.
  const std::pair<std::size_t, std::size_t> shapes[] = {{16, 16}, {1, 16}, {7, 11}, {6, 5}, {3, 40},
                                                        {17, 33}, {2, 2},  {1, 1},  {0, 4}, {5, 0}};
  unsigned seed = 1;
  for (const auto& [rows, cols] : shapes) {
    dd::ComplexFft2 fft(rows, cols);
    for (int pass = 0; pass < 2; ++pass) {  // a second array through the same object
      const ComplexArray2 x = random_array(rows, cols, seed++);
      ComplexArray2 fwd = x, inv = x;
      fft.forward(fwd.data.data());
      fft.inverse(inv.data.data());
      EXPECT_TRUE(same_bits(fwd, dd::fft2_forward_complex(x))) << rows << " x " << cols;
      EXPECT_TRUE(same_bits(inv, dd::fft2_inverse_complex(x))) << rows << " x " << cols;
    }
  }
}
