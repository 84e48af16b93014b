/*
 * Checks the two-dimensional transforms against fixed reference spectra, against themselves on
 * strided and transposed inputs, through round trips, Parseval's identity, degenerate shapes and
 * concurrent calls from several threads. The Fft2Passes tests rebuild whole-array results from a
 * row pass followed by column chunks, done either in place or read back out of lanes, and require
 * exactly the bits of fft2_forward_complex and fft2_inverse_real. Further tests run every
 * transform once per path from lane_paths and demand identical bytes. They also compare
 * copy_to_lane and copy_from_lane with plain element loops, including NaN, infinities, signed
 * zeros and the smallest subnormal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/cpu.hpp"
#include "math/fft.hpp"
#include "lane_paths.hpp"

using dd::Array2;
using dd::Complex;
using dd::ComplexArray2;

namespace {

// numpy.fft.fft2 / ifft2 of the inputs below (NumPy 2, pocketfft), row-major.
const double kRealInput[3][5] = {{0.5, -1.25, 2.0, 3.5, -0.75},
                                 {1.0, 0.0, -2.5, 4.25, 0.125},
                                 {-3.0, 2.75, 1.5, -0.5, 2.0}};
// Fifteen entries are the 3 x 5 spectrum flattened row by row. Entry 0 is the plain sum of the
// inputs: 4.0 + 2.875 + 2.75 = 9.625. Because the input is real, the spectrum is conjugate
// symmetric, so entries 1 and 4 of row 0 are conjugates, and so are (1,0) and (2,0).
const double kNumpyFft2Real[15][2] = {
    {9.625, 0.0},
    {-7.285966344765343, 3.5547757622910625},
    {-1.2765336552346578, -6.017576383381269},
    {-1.2765336552346578, 6.017576383381269},
    {-7.285966344765343, -3.5547757622910625},
    {1.1875, -0.10825317547305482},
    {1.966299605249914, -1.4424817155869225},
    {-0.3967268012966798, -5.595474441541144},
    {13.126142829967655, -8.214974380032931},
    {-8.38321563392089, -1.9593243630547192},
    {1.1875, 0.10825317547305482},
    {-8.38321563392089, 1.9593243630547192},
    {13.126142829967655, 8.214974380032931},
    {-0.3967268012966798, 5.595474441541144},
    {1.966299605249914, 1.4424817155869225}};

// A 2 x 3 complex input, so the transform runs along rows of length 3 and columns of length 2.
const Complex kComplexInput[2][3] = {{{1, 2}, {-0.5, 0.25}, {3, -1}}, {{0.75, -2}, {-1.5, 0.5}, {2, 0}}};
// Entry 0 is the sum of all six inputs: the real parts give 4.75 and the imaginary parts give
// -0.25.
const double kNumpyFft2Complex[6][2] = {{4.75, -0.25},
                                        {1.7655444566227674, 6.1871778264910695},
                                        {-1.2655444566227674, -5.9371778264910695},
                                        {2.25, 2.75},
                                        {-0.10048094716167111, 4.625},
                                        {-1.399519052838329, 4.625}};
// The inverse carries the 1/6 scale, so entry 0 is the forward entry 0 divided by 6: 4.75 / 6 =
// 0.7916... and -0.25 / 6 = -0.0416...
const double kNumpyIfft2Complex[6][2] = {{0.7916666666666665, -0.041666666666666685},
                                         {-0.21092407610379457, -0.9895296377485117},
                                         {0.29425740943712786, 1.0311963044151782},
                                         {0.37499999999999994, 0.4583333333333333},
                                         {-0.23325317547305482, 0.7708333333333333},
                                         {-0.016746824526945175, 0.7708333333333333}};

Array2 real_input() {
  Array2 x(3, 5);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 5; ++j) x(i, j) = kRealInput[i][j];
  return x;
}

ComplexArray2 complex_input() {
  ComplexArray2 z(2, 3);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j) z(i, j) = kComplexInput[i][j];
  return z;
}

// Compares the flattened row-major data element by element. A size mismatch stops only this
// helper, not the calling test.
void expect_matches(const ComplexArray2& got, const double (*ref)[2], std::size_t n, double tol) {
  ASSERT_EQ(got.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(got.data[k].real(), ref[k][0], tol) << k;
    EXPECT_NEAR(got.data[k].imag(), ref[k][1], tol) << k;
  }
}

// A fixed seed makes each input repeatable, so the same seed always rebuilds the same array.
Array2 random_real(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  Array2 x(rows, cols);
  for (double& v : x.data) v = n(gen);
  return x;
}

ComplexArray2 random_complex(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  ComplexArray2 z(rows, cols);
  for (Complex& v : z.data) v = Complex(n(gen), n(gen));
  return z;
}

}  // namespace

// The tolerances follow the size of the values: the real spectrum reaches about 13, while the
// inverse values are divided by 6 and stay below about 1.1.
TEST(Fft2, MatchesNumpyFixtures) {
  expect_matches(dd::fft2_forward(real_input()), kNumpyFft2Real, 15, 1e-13);
  expect_matches(dd::fft2_forward_complex(complex_input()), kNumpyFft2Complex, 6, 1e-14);
  expect_matches(dd::fft2_inverse_complex(complex_input()), kNumpyIfft2Complex, 6, 1e-15);
  // The real inverse keeps only the real parts of the complex inverse.
  const Array2 re = dd::fft2_inverse_real(complex_input());
  // Six entries, one per element of the 2 x 3 input, each checked against the real column of the
  // complex inverse fixture.
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(re.data[k], kNumpyIfft2Complex[k][0], 1e-15);
}

TEST(Fft2, AnyInputLayoutTransformsLikeItsRowMajorCopy) {
  const Array2 x = real_input();
  const ComplexArray2 ref = dd::fft2_forward(x);

  // Column-major storage of the same logical array.
  std::vector<double> col_major(15);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 5; ++j) col_major[j * 3 + i] = x(i, j);
  // From the two layouts here, the View2 fields after the pointer are rows, columns, row stride
  // and column stride. EXPECT_EQ demands exact equality, so reading through strides must not
  // change the arithmetic at all.
  EXPECT_EQ(dd::fft2_forward(dd::View2{col_major.data(), 3, 5, 1, 3}).data, ref.data);

  // Every other column of a wider array.
  std::vector<double> wide(30, 99.0);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 5; ++j) wide[i * 10 + 2 * j] = x(i, j);
  // The skipped columns hold 99.0, so any read outside the view would show up in the result.
  EXPECT_EQ(dd::fft2_forward(dd::View2{wide.data(), 3, 5, 10, 2}).data, ref.data);

  // A complex array handed in transposed.
  const ComplexArray2 z = complex_input();
  ComplexArray2 zt(3, 2);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j) zt(j, i) = z(i, j);
  // Transposing the 3 x 2 view gives a logical 2 x 3 array equal to z, but with a column stride
  // larger than its row stride.
  EXPECT_EQ(dd::fft2_forward_complex(zt.view().transposed()).data, dd::fft2_forward_complex(z).data);
}

TEST(Fft2, RoundTripsIncludingPrimeSizes) {
  // The shapes cover prime lengths (7, 11, 13, 17), a single row, a single column, a power of two,
  // and a composite shape of 30 x 45.
  for (auto [rows, cols] : {std::pair{7, 11}, std::pair{1, 13}, std::pair{17, 1}, std::pair{64, 64}, std::pair{30, 45}}) {
    const Array2 x = random_real(rows, cols, rows * 100 + cols);
    const Array2 back = dd::fft2_inverse_real(dd::fft2_forward(x));
    ASSERT_TRUE(back.has_shape(rows, cols));
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(back.data[k], x.data[k], 1e-13) << rows << "x" << cols;

    const ComplexArray2 z = random_complex(rows, cols, rows + cols);
    const ComplexArray2 zb = dd::fft2_inverse_complex(dd::fft2_forward_complex(z));
    // Complex round trips are checked by the modulus of the difference, which bounds both parts at
    // once.
    for (std::size_t k = 0; k < z.size(); ++k) EXPECT_LT(std::abs(zb.data[k] - z.data[k]), 1e-13);
  }
}

TEST(Fft2, ParsevalAndConstantField) {
  const Array2 x = random_real(12, 9, 5);
  const ComplexArray2 f = dd::fft2_forward(x);
  double energy = 0.0, spectral = 0.0;
  for (double v : x.data) energy += v * v;
  for (const Complex& v : f.data) spectral += std::norm(v);
  // The forward transform is unscaled, so the sum of |F|^2 equals N times the sum of x^2. Here N =
  // 12 * 9 = 108, which is why the spectral sum is divided by 108.
  EXPECT_NEAR(spectral / (12.0 * 9.0), energy, 1e-12 * energy);

  // A constant 2.5 over 6 x 10 = 60 cells puts 150 in the zero-frequency entry, with an imaginary
  // part of exactly zero. Every other entry must vanish to rounding.
  const ComplexArray2 c = dd::fft2_forward(Array2(6, 10, 2.5));
  EXPECT_NEAR(c.data[0].real(), 2.5 * 60.0, 1e-12);
  EXPECT_EQ(c.data[0].imag(), 0.0);
  for (std::size_t k = 1; k < c.size(); ++k) EXPECT_LT(std::abs(c.data[k]), 1e-12);
}

TEST(Fft2, DegenerateShapes) {
  for (auto [rows, cols] : {std::pair{0, 0}, std::pair{0, 4}, std::pair{3, 0}}) {
    // Each empty shape must come back with the same shape from all four routines, without
    // throwing.
    EXPECT_TRUE(dd::fft2_forward(Array2(rows, cols)).has_shape(rows, cols));
    EXPECT_TRUE(dd::fft2_inverse_real(ComplexArray2(rows, cols)).has_shape(rows, cols));
    EXPECT_TRUE(dd::fft2_inverse_complex(ComplexArray2(rows, cols)).has_shape(rows, cols));
    EXPECT_TRUE(dd::fft2_forward_complex(ComplexArray2(rows, cols)).has_shape(rows, cols));
  }
  const ComplexArray2 one = dd::fft2_forward(Array2(1, 1, -3.25));
  EXPECT_EQ(one.data[0], Complex(-3.25, 0.0));
  // For a single element the inverse scale is 1, so only the imaginary 7.0 is discarded.
  EXPECT_EQ(dd::fft2_inverse_real(ComplexArray2(1, 1, Complex(1.5, 7.0))).data[0], 1.5);
}

TEST(Fft2, InverseRealDropsImaginaryPartsAfterBothPasses) {
  // A single spectral line e^{+2 pi i c/4} / 4: its inverse has real part cos.
  ComplexArray2 f(1, 4);
  // With one row the column transforms have length 1. The inverse of this single line is (1/4) * 4
  // * e^{i pi c/2}, whose real parts for c = 0..3 are 1, 0, -1, 0.
  f(0, 1) = Complex(4.0, 0.0);
  const Array2 re = dd::fft2_inverse_real(f);
  const double expect[4] = {1.0, 0.0, -1.0, 0.0};
  for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(re.data[c], expect[c], 1e-15);
}

TEST(Fft2, ConcurrentCallsOnNewShapesAgree) {
  // Planning is serialised; execution runs in parallel on separate arrays.
  std::vector<Array2> inputs;
  // There are six distinct shapes, from 20 x 31 to 25 x 26. Each thread writes only its own slot
  // of `parallel`, and every result is then compared bit for bit with a serial call.
  for (unsigned t = 0; t < 6; ++t) inputs.push_back(random_real(20 + t, 31 - t, t));
  std::vector<ComplexArray2> parallel(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep) parallel[t] = dd::fft2_forward(inputs[t]);
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < inputs.size(); ++t) EXPECT_EQ(parallel[t].data, dd::fft2_forward(inputs[t]).data);
}

TEST(Fft2, ManyShapesAcrossThreadsSurvivePlanEviction) {
  // More distinct shapes than the plan cache keeps, from four threads at once:
  // plans evicted while another thread runs them must stay valid.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Columns run from 2 to 119 and rows from 3 to 6, one row count per thread, giving 472
      // distinct shapes in all. Each thread counts failures in its own slot instead of asserting.
      for (std::size_t cols = 2; cols < 120; ++cols) {
        const Array2 x = random_real(3 + t, cols, static_cast<unsigned>(cols));
        const Array2 back = dd::fft2_inverse_real(dd::fft2_forward(x));
        for (std::size_t k = 0; k < x.size(); ++k) {
          if (std::fabs(back.data[k] - x.data[k]) > 1e-12) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

namespace {

// The passes on a caller-held array: rows, then every column chunk through
// its own lane (as the spectral models read them) or in place.
ComplexArray2 by_passes(const ComplexArray2& x, dd::FftDirection dir, bool in_place) {
  ComplexArray2 work = x;
  // The k passed to transform_columns below cycles through 0, 1 and 2, matching the 3 given here.
  dd::Fft2Passes passes(x.rows, x.cols, dir, 3);
  passes.transform_rows(work.data.data());
  if (in_place) {
    passes.transform_columns(work.data.data());
    return work;
  }
  ComplexArray2 out(x.rows, x.cols);
  // Chunks start every kChunk columns, and chunk_width gives the narrower last one. With 17
  // columns and 16-column chunks, that is a 16-wide chunk at column 0 and a 1-wide chunk at column
  // 16.
  for (std::size_t c0 = 0, k = 0; c0 < x.cols; c0 += dd::Fft2Passes::kChunk, k = (k + 1) % 3) {
    // Within a lane, column c of the chunk starts at c * lane_stride(), and its rows follow one
    // after another. The loop below transposes the lane back into the output array.
    const Complex* lane = passes.transform_columns(work.data.data(), c0, k);
    for (std::size_t r = 0; r < x.rows; ++r)
      for (std::size_t c = 0; c < passes.chunk_width(c0); ++c) out(r, c0 + c) = lane[c * passes.lane_stride() + r];
  }
  return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(Fft2Passes, AgreeWithTheWholeArrayRoutinesToTheBit) {
  // Shapes around the 16-column chunk, odd and prime sizes, single rows and columns.
  for (auto [rows, cols] : {std::pair{1, 1}, std::pair{1, 7}, std::pair{9, 1}, std::pair{3, 5}, std::pair{16, 16},
                            std::pair{17, 33}, std::pair{33, 17}, std::pair{64, 64}, std::pair{100, 30},
                            std::pair{128, 128}}) {
    const ComplexArray2 z = random_complex(rows, cols, rows * 7 + cols);
    const ComplexArray2 fwd = dd::fft2_forward_complex(z);
    const Array2 inv = dd::fft2_inverse_real(z);
    // Passes leave the inverse unscaled. The test requires the whole-array real inverse to equal
    // the real part of the pass output times this reciprocal to the bit, so both must scale by
    // multiplying with 1/(rows*cols).
    const double s = 1.0 / static_cast<double>(rows * cols);
    for (bool in_place : {false, true}) {
      const ComplexArray2 f = by_passes(z, dd::FftDirection::forward, in_place);
      const ComplexArray2 b = by_passes(z, dd::FftDirection::inverse, in_place);
      for (std::size_t k = 0; k < z.size(); ++k) {
        ASSERT_TRUE(same_bits(f.data[k].real(), fwd.data[k].real()) && same_bits(f.data[k].imag(), fwd.data[k].imag()))
            << rows << "x" << cols << " element " << k;
        ASSERT_TRUE(same_bits(b.data[k].real() * s, inv.data[k])) << rows << "x" << cols << " element " << k;
      }
    }
  }
}

TEST(Fft2Passes, EmptyShapesDoNothingAndMisalignedRowsStop) {
  ComplexArray2 empty(0, 5);
  // A 0 x 5 shape must return from both passes without touching the buffer or throwing.
  dd::Fft2Passes none(0, 5, dd::FftDirection::forward, 1);
  none.transform_rows(empty.data.data());
  none.transform_columns(empty.data.data());
  // The cached plans were made for 64-byte aligned arrays.
  ComplexArray2 z = random_complex(5, 4, 1);
  // z has an extra row, so a 4 x 4 array starting one Complex (16 bytes) in still fits in the
  // buffer. That start is off 64-byte alignment, so the row pass must throw InternalError.
  dd::Fft2Passes passes(4, 4, dd::FftDirection::forward, 1);
  EXPECT_THROW(passes.transform_rows(z.data.data() + 1), dd::InternalError);
}

namespace {

// Every value the transforms produce for z, laid end to end: the whole-array
// routines (the real one on the real parts) and the passes read through lanes.
std::vector<double> every_output(const ComplexArray2& z) {
  // The real forward transform gets the real parts of z, so one complex input feeds all six
  // routines.
  Array2 re(z.rows, z.cols);
  for (std::size_t k = 0; k < z.size(); ++k) re.data[k] = z.data[k].real();
  std::vector<double> out;
  const auto add = [&out](const ComplexArray2& a) {
    for (const Complex& v : a.data) out.insert(out.end(), {v.real(), v.imag()});
  };
  add(dd::fft2_forward(re));
  add(dd::fft2_forward_complex(z));
  add(dd::fft2_inverse_complex(z));
  const Array2 inv = dd::fft2_inverse_real(z);
  out.insert(out.end(), inv.data.begin(), inv.data.end());
  add(by_passes(z, dd::FftDirection::forward, false));
  add(by_passes(z, dd::FftDirection::inverse, false));
  return out;
}

}  // namespace

TEST(Fft2Passes, EveryTierMovesTheSameBits) {
  // The copies move blocks of two rows by two columns at the avx2 tier:
  // row counts odd and even, and chunk widths of every parity (17 and 33
  // columns end in a one-column chunk).
  for (std::size_t rows : {1, 2, 3, 4, 5, 8, 9}) {
    for (std::size_t cols : {1, 2, 3, 6, 7, 16, 17, 33}) {
      const ComplexArray2 z = random_complex(rows, cols, static_cast<unsigned>(rows * 41 + cols));
      std::vector<std::vector<double>> at;
      // at[0] holds the baseline path, and every other path must match it byte for byte.
      for (const LanePath& t : lane_paths()) {
        // The guard holds the tier cap only for this iteration; its destructor restores the top
        // tier before the next path is set.
        const UseLanePath use(t);
        at.push_back(every_output(z));
      }
      for (const std::vector<double>& got : at) {
        ASSERT_EQ(got.size(), at[0].size());
        // memcmp compares raw bytes, so NaN outputs must match in their bits instead of failing as
        // they would under ==.
        EXPECT_EQ(std::memcmp(got.data(), at[0].data(), got.size() * sizeof(double)), 0) << rows << "x" << cols;
      }
    }
  }
}

namespace {

bool same_bits(const Complex& a, const Complex& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(Fft2Passes, LaneCopiesMoveWhatThePlainCopiesMoveOnEveryPath) {
  // Rows and widths around every block and run size (1, 2, 4 and 8 values),
  // rows past the height where the way back stops using blocks, a chunk that
  // starts inside the array, lane rows an odd number of values apart, and the
  // special values a multiply could turn (NaN, infinities, signed zeros).
  const double specials[] = {NAN, -INFINITY, INFINITY, -0.0, 0.0, 5e-324};
  for (std::size_t rows : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 32, 33, 40}) {
    for (std::size_t width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16}) {
      // The chunk starts at column 3 and leaves 2 columns after it, so writes outside the chunk
      // show up as a changed sentinel. ld = rows + 3 leaves 3 unused slots after each lane column,
      // and these must keep the sentinel.
      const std::size_t cols = width + 5, c0 = 3, ld = rows + 3;
      ComplexArray2 data = random_complex(rows, cols, static_cast<unsigned>(rows * 31 + width));
      // Special values land at flat indices 7k mod size, with the imaginary part negated. In a 1 x
      // 6 array, for example, 7k mod 6 = k, so they fill all six elements.
      for (std::size_t k = 0; k < std::size(specials); ++k) data.data[(7 * k) % data.size()] = Complex(specials[k], -specials[k]);
      const Complex sentinel(-7.0, 7.0);
      std::vector<Complex> want_lane(width * ld, sentinel);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < width; ++c) want_lane[c * ld + r] = data(r, c0 + c);
      for (const LanePath& path : lane_paths()) {
        const UseLanePath use(path);
        std::vector<Complex> lane(width * ld, sentinel);
        dd::copy_to_lane(data.row(0) + c0, cols, lane.data(), ld, rows, width);
        for (std::size_t k = 0; k < lane.size(); ++k)
          ASSERT_TRUE(same_bits(lane[k], want_lane[k])) << path.name() << ", " << rows << " x " << width << ", " << k;
        for (double scale : {1.0, 0.0625}) {
          ComplexArray2 back(rows, cols, sentinel);
          dd::copy_from_lane(back.row(0) + c0, cols, lane.data(), ld, rows, width, scale);
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
              const Complex v = data(r, c);
              const bool inside = c >= c0 && c < c0 + width;
              // With scale 0.0625 the expectation is a plain per-part multiply. NaN and infinities
              // keep their class and signed zeros keep their sign. 5e-324 * 0.0625 rounds to +0.0,
              // and its negation rounds to -0.0, so the lane path must give those same bits.
              const Complex want = !inside ? sentinel : scale == 1.0 ? v : Complex(v.real() * scale, v.imag() * scale);
              ASSERT_TRUE(same_bits(back(r, c), want))
                  << path.name() << ", " << rows << " x " << width << ", scale " << scale << ", (" << r << ", " << c << ")";
            }
        }
      }
    }
  }
}
