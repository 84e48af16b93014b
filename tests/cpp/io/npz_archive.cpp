// Weight-archive reader: NumPy-written archives (embedded below, made with
// numpy.savez and numpy.savez_compressed), hand-built entries for the .npy
// header rules, and damaged or crafted archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "io/npz_archive.hpp"

using dd::npz::Archive;
using dd::npz::Elem;

namespace {

// np.savez(a=arange(6.).reshape(2,3), v=[1.5,-2.0], i8=int64 [7,-3], i4=int32 [-5])
// 1046 bytes
const std::vector<std::uint8_t> kStored = {80,75,3,4,45,0,0,0,0,0,0,0,33,0,240,205,59,70,255,255,255,255,255,255,255,255,5,0,20,0,97,46,110,112,121,1,0,16,0,176,0,0,0,0,0,0,0,176,0,0,0,0,0,0,0,147,78,85,77,80,89,1,0,118,0,123,39,100,101,115,99,114,39,58,32,39,60,102,56,39,44,32,39,102,111,114,116,114,97,110,95,111,114,100,101,114,39,58,32,70,97,108,115,101,44,32,39,115,104,97,112,101,39,58,32,40,50,44,32,51,41,44,32,125,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,10,0,0,0,0,0,0,0,0,0,0,0,0,0,0,240,63,0,0,0,0,0,0,0,64,0,0,0,0,0,0,8,64,0,0,0,0,0,0,16,64,0,0,0,0,0,0,20,64,80,75,3,4,45,0,0,0,0,0,0,0,33,0,176,152,197,65,255,255,255,255,255,255,255,255,5,0,20,0,118,46,110,112,121,1,0,16,0,144,0,0,0,0,0,0,0,144,0,0,0,0,0,0,0,147,78,85,77,80,89,1,0,118,0,123,39,100,101,115,99,114,39,58,32,39,60,102,56,39,44,32,39,102,111,114,116,114,97,110,95,111,114,100,101,114,39,58,32,70,97,108,115,101,44,32,39,115,104,97,112,101,39,58,32,40,50,44,41,44,32,125,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,10,0,0,0,0,0,0,248,63,0,0,0,0,0,0,0,192,80,75,3,4,45,0,0,0,0,0,0,0,33,0,157,149,235,254,255,255,255,255,255,255,255,255,6,0,20,0,105,56,46,110,112,121,1,0,16,0,144,0,0,0,0,0,0,0,144,0,0,0,0,0,0,0,147,78,85,77,80,89,1,0,118,0,123,39,100,101,115,99,114,39,58,32,39,60,105,56,39,44,32,39,102,111,114,116,114,97,110,95,111,114,100,101,114,39,58,32,70,97,108,115,101,44,32,39,115,104,97,112,101,39,58,32,40,50,44,41,44,32,125,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,10,7,0,0,0,0,0,0,0,253,255,255,255,255,255,255,255,80,75,3,4,45,0,0,0,0,0,0,0,33,0,112,200,119,166,255,255,255,255,255,255,255,255,6,0,20,0,105,52,46,110,112,121,1,0,16,0,132,0,0,0,0,0,0,0,132,0,0,0,0,0,0,0,147,78,85,77,80,89,1,0,118,0,123,39,100,101,115,99,114,39,58,32,39,60,105,52,39,44,32,39,102,111,114,116,114,97,110,95,111,114,100,101,114,39,58,32,70,97,108,115,101,44,32,39,115,104,97,112,101,39,58,32,40,49,44,41,44,32,125,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,10,251,255,255,255,80,75,1,2,45,3,45,0,0,0,0,0,0,0,33,0,240,205,59,70,176,0,0,0,176,0,0,0,5,0,0,0,0,0,0,0,0,0,0,0,128,1,0,0,0,0,97,46,110,112,121,80,75,1,2,45,3,45,0,0,0,0,0,0,0,33,0,176,152,197,65,144,0,0,0,144,0,0,0,5,0,0,0,0,0,0,0,0,0,0,0,128,1,231,0,0,0,118,46,110,112,121,80,75,1,2,45,3,45,0,0,0,0,0,0,0,33,0,157,149,235,254,144,0,0,0,144,0,0,0,6,0,0,0,0,0,0,0,0,0,0,0,128,1,174,1,0,0,105,56,46,110,112,121,80,75,1,2,45,3,45,0,0,0,0,0,0,0,33,0,112,200,119,166,132,0,0,0,132,0,0,0,6,0,0,0,0,0,0,0,0,0,0,0,128,1,118,2,0,0,105,52,46,110,112,121,80,75,5,6,0,0,0,0,4,0,4,0,206,0,0,0,50,3,0,0,0,0};
// np.savez_compressed(a=arange(6.).reshape(2,3), f=the same Fortran-ordered, be=the same as '>f8',
//                      c=arange(24.).reshape(2,3,4), fc=the same Fortran-ordered)
// 1092 bytes
const std::vector<std::uint8_t> kDeflated = {80,75,3,4,45,0,0,0,8,0,0,0,33,0,240,205,59,70,255,255,255,255,255,255,255,255,5,0,20,0,97,46,110,112,121,1,0,16,0,176,0,0,0,0,0,0,0,87,0,0,0,0,0,0,0,155,236,23,234,27,16,201,200,80,198,80,173,158,146,90,156,92,164,110,165,160,110,147,102,161,174,163,160,158,150,95,84,82,148,152,23,159,95,148,146,10,18,119,75,204,41,78,5,138,23,103,36,22,164,2,249,26,70,58,10,198,154,58,10,181,10,100,3,46,6,20,240,193,30,202,112,128,80,28,80,90,0,74,139,56,0,0,80,75,3,4,45,0,0,0,8,0,0,0,33,0,228,200,6,96,255,255,255,255,255,255,255,255,5,0,20,0,102,46,110,112,121,1,0,16,0,176,0,0,0,0,0,0,0,87,0,0,0,0,0,0,0,155,236,23,234,27,16,201,200,80,198,80,173,158,146,90,156,92,164,110,165,160,110,147,102,161,174,163,160,158,150,95,84,82,148,152,23,159,95,148,146,10,18,15,41,42,77,5,10,23,103,36,22,164,2,185,26,70,58,10,198,154,58,10,181,10,228,3,46,6,20,192,225,0,161,63,216,67,104,1,40,159,1,74,139,56,0,0,80,75,3,4,45,0,0,0,8,0,0,0,33,0,215,107,150,82,255,255,255,255,255,255,255,255,6,0,20,0,98,101,46,110,112,121,1,0,16,0,176,0,0,0,0,0,0,0,88,0,0,0,0,0,0,0,155,236,23,234,27,16,201,200,80,198,80,173,158,146,90,156,92,164,110,165,160,110,151,102,161,174,163,160,158,150,95,84,82,148,152,23,159,95,148,146,10,18,119,75,204,41,78,5,138,23,103,36,22,164,2,249,26,70,58,10,198,154,58,10,181,10,100,3,46,6,40,176,255,0,161,29,160,124,7,14,40,45,0,165,69,32,52,0,80,75,3,4,45,0,0,0,8,0,0,0,33,0,86,74,91,81,255,255,255,255,255,255,255,255,5,0,20,0,99,46,110,112,121,1,0,16,0,64,1,0,0,0,0,0,0,137,0,0,0,0,0,0,0,155,236,23,234,27,16,201,200,80,198,80,173,158,146,90,156,92,164,110,165,160,110,147,102,161,174,163,160,158,150,95,84,82,148,152,23,159,95,148,146,10,18,119,75,204,41,78,5,138,23,103,36,22,164,2,249,26,70,58,10,198,58,10,38,154,58,10,181,10,228,1,46,6,20,240,193,30,202,112,128,80,28,80,90,0,74,139,64,105,9,40,45,3,165,21,160,180,18,148,86,129,210,106,80,90,3,74,107,65,105,29,40,173,7,165,13,160,180,33,148,54,130,210,198,80,218,4,74,155,66,105,51,40,109,238,0,0,80,75,3,4,45,0,0,0,8,0,0,0,33,0,184,30,88,235,255,255,255,255,255,255,255,255,6,0,20,0,102,99,46,110,112,121,1,0,16,0,64,1,0,0,0,0,0,0,137,0,0,0,0,0,0,0,155,236,23,234,27,16,201,200,80,198,80,173,158,146,90,156,92,164,110,165,160,110,147,102,161,174,163,160,158,150,95,84,82,148,152,23,159,95,148,146,10,18,15,41,42,77,5,10,23,103,36,22,164,2,185,26,70,58,10,198,58,10,38,154,58,10,181,10,100,2,46,6,20,160,225,0,161,5,160,180,1,148,86,128,210,38,80,250,131,61,132,214,130,242,69,160,180,33,148,86,130,210,166,80,154,1,74,235,64,105,9,40,109,4,165,85,160,180,25,148,230,128,210,122,80,90,6,74,27,67,105,53,40,109,238,0,0,80,75,1,2,45,3,45,0,0,0,8,0,0,0,33,0,240,205,59,70,87,0,0,0,176,0,0,0,5,0,0,0,0,0,0,0,0,0,0,0,128,1,0,0,0,0,97,46,110,112,121,80,75,1,2,45,3,45,0,0,0,8,0,0,0,33,0,228,200,6,96,87,0,0,0,176,0,0,0,5,0,0,0,0,0,0,0,0,0,0,0,128,1,142,0,0,0,102,46,110,112,121,80,75,1,2,45,3,45,0,0,0,8,0,0,0,33,0,215,107,150,82,88,0,0,0,176,0,0,0,6,0,0,0,0,0,0,0,0,0,0,0,128,1,28,1,0,0,98,101,46,110,112,121,80,75,1,2,45,3,45,0,0,0,8,0,0,0,33,0,86,74,91,81,137,0,0,0,64,1,0,0,5,0,0,0,0,0,0,0,0,0,0,0,128,1,172,1,0,0,99,46,110,112,121,80,75,1,2,45,3,45,0,0,0,8,0,0,0,33,0,184,30,88,235,137,0,0,0,64,1,0,0,6,0,0,0,0,0,0,0,0,0,0,0,128,1,108,2,0,0,102,99,46,110,112,121,80,75,5,6,0,0,0,0,5,0,5,0,1,1,0,0,45,3,0,0,0,0};
// Unwraps Archive::from_bytes, whose variant holds the archive at index 0 and a reason string at
// index 1. On failure it records a non-fatal failure with that reason, and then std::get<0> throws
// std::bad_variant_access, which ends the test.
Archive archive(std::vector<std::uint8_t> bytes) {
  auto ar = Archive::from_bytes(std::move(bytes));
  if (ar.index() != 0) ADD_FAILURE() << std::get<1>(ar);
  return std::move(std::get<0>(ar));
}

// Collapses a read_entry result into one string, "ok" or the refusal reason, so each case is
// checked with a single EXPECT_EQ. read_entry is given the exact entry name, unlike read.
std::string reason_of(const Archive& ar, const std::string& name, Elem elem, std::size_t rank) {
  auto r = ar.read_entry(name, elem, rank);
  return r ? std::string("ok") : r.reason();
}

// Returns the byte offset of the first match of `needle` at or after `from`. When there is no
// match it records a failure and returns hay.size(). The needle is copied into bytes so that
// embedded NULs and high bytes compare exactly.
std::size_t find(const std::vector<std::uint8_t>& hay, const std::string& needle, std::size_t from = 0) {
  const std::vector<std::uint8_t> n(needle.begin(), needle.end());
  auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), n.begin(), n.end());
  if (it == hay.end()) ADD_FAILURE() << "pattern not found";
  return static_cast<std::size_t>(it - hay.begin());
}

// Appends x in little-endian order, as ZIP fields require: 0x1234 pushes 0x34 and then 0x12.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
// Low half first, so 0x04034b50 becomes the bytes 50 4b 03 04.
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, static_cast<std::uint16_t>(x));
  put16(v, static_cast<std::uint16_t>(x >> 16));
}

// A one-entry stored ZIP with a correct CRC.
std::vector<std::uint8_t> zip_one(const std::string& name, const std::vector<std::uint8_t>& payload,
                                  std::uint16_t method = 0, std::uint16_t flags = 0) {
  // The CRC covers `payload` as given. With method 8 the payload is taken as the compressed bytes,
  // so callers that want a valid deflate entry must rewrite the CRC and the uncompressed size, as
  // zip_deflated does.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, payload.data(), static_cast<uInt>(payload.size())));
  std::vector<std::uint8_t> z;
  // Local header: signature, version needed 20, flags, method, and a zero time/date word. The CRC
  // therefore sits at offset 14 and the uncompressed size at offset 22, which the patching code
  // relies on.
  put32(z, 0x04034b50); put16(z, 20); put16(z, flags); put16(z, method); put32(z, 0);
  // Both sizes are the payload length, because the entry is treated as stored.
  put32(z, crc); put32(z, static_cast<std::uint32_t>(payload.size())); put32(z, static_cast<std::uint32_t>(payload.size()));
  // No extra field, so the entry data starts at 30 + name length. For "x" that is offset 31.
  put16(z, static_cast<std::uint16_t>(name.size())); put16(z, 0);
  z.insert(z.end(), name.begin(), name.end());
  z.insert(z.end(), payload.begin(), payload.end());
  // The central directory begins right after the single entry's data. This value is also the
  // directory offset written into the end record.
  const std::uint32_t cd = static_cast<std::uint32_t>(z.size());
  // Central header: version made by and version needed are both 20, followed by flags, method and
  // a zero time/date. The CRC lands at cd+16, the compressed size at cd+20 and the uncompressed
  // size at cd+24.
  put32(z, 0x02014b50); put16(z, 20); put16(z, 20); put16(z, flags); put16(z, method); put32(z, 0);
  put32(z, crc); put32(z, static_cast<std::uint32_t>(payload.size())); put32(z, static_cast<std::uint32_t>(payload.size()));
  // Extra, comment, disk-number and internal-attribute fields are all zero, so this header is 46
  // bytes plus the name.
  put16(z, static_cast<std::uint16_t>(name.size())); put16(z, 0); put16(z, 0); put16(z, 0); put16(z, 0);
  // External attributes are zero. The local header offset, at cd+42, is zero because the only
  // entry starts the file.
  put32(z, 0); put32(z, 0);
  z.insert(z.end(), name.begin(), name.end());
  // For a one-letter name this is 47, the "22 - 47" used by the tests to locate the directory.
  const std::uint32_t cd_size = static_cast<std::uint32_t>(z.size()) - cd;
  // End record: disk numbers are zero and the entry counts are one. The total count sits at
  // eocd+10, the directory size at eocd+12 and the directory offset at eocd+16.
  put32(z, 0x06054b50); put16(z, 0); put16(z, 0); put16(z, 1); put16(z, 1);
  // The comment length is zero, so the end record is exactly the last 22 bytes. Every `size() -
  // 22` in the tests depends on this.
  put32(z, cd_size); put32(z, cd); put16(z, 0);
  return z;
}

// A version 1.0 .npy with the given header text (padding and newline added
// unless raw) followed by `values` little-endian doubles and `extra` bytes.
std::vector<std::uint8_t> npy(const std::string& header, std::vector<double> values, std::size_t extra = 0,
                              bool raw = false) {
  // The header text is sent as given when raw is true. The caller must then supply the newline, or
  // deliberately leave it out.
  std::string h = header;
  if (!raw) {
    while ((10 + h.size() + 1) % 64 != 0) h += ' ';
    h += '\n';
  }
  // Magic byte 0x93, then "NUMPY", then major version 1 and minor version 0. Tests corrupt index 1
  // (the magic) and index 6 (the major version).
  std::vector<std::uint8_t> v = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  // Version 1.0 stores the header length in two little-endian bytes.
  put16(v, static_cast<std::uint16_t>(h.size()));
  v.insert(v.end(), h.begin(), h.end());
  for (double d : values) {
    std::uint8_t b[8];
    // The bytes of each double are copied in host order.
    std::memcpy(b, &d, 8);
    v.insert(v.end(), b, b + 8);
  }
  // Trailing zero bytes past the declared data, used to provoke the extra-bytes refusal.
  v.insert(v.end(), extra, 0);
  return v;
}

// Prefixes that the reader puts on .npy-level and ZIP-level refusals. The tests append the
// specific reason to them.
const std::string kNpyErr = "error reading npy file in npz archive: ";
const std::string kZipErr = "zip file error: ";

}  // namespace

// kStored holds stored (uncompressed) entries. read is given names without ".npy" and still finds
// them, and integer types of both widths land in the int64 `ints` vector.
TEST(NpzArchive, ReadsStoredNumpyArchive) {
  Archive ar = archive(kStored);
  auto a = ar.read("a", Elem::F64, 2);
  ASSERT_TRUE(a) << a.reason();
  EXPECT_EQ(a.value().shape, (std::vector<std::uint64_t>{2, 3}));
  // at(i, j) indexes row-major for a C-ordered array, so at(1, 2) is 1*3 + 2 = 5.
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(a.value().at(i, j), static_cast<double>(i * 3 + j));
  auto v = ar.read("v", Elem::F64, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v.value().f64, (std::vector<double>{1.5, -2.0}));
  auto i8 = ar.read("i8", Elem::I64, 1);
  ASSERT_TRUE(i8);
  EXPECT_EQ(i8.value().ints, (std::vector<std::int64_t>{7, -3}));
  auto i4 = ar.read("i4", Elem::I32, 1);
  ASSERT_TRUE(i4);
  EXPECT_EQ(i4.value().ints, (std::vector<std::int64_t>{-5}));
}

// "f" and "be" hold the same values as "a", in Fortran order and in big-endian respectively. Both
// must decode to a's row-major sequence and agree on indexed access.
TEST(NpzArchive, DeflatedFortranAndBigEndianMatchRowMajor) {
  Archive ar = archive(kDeflated);
  auto a = ar.read("a", Elem::F64, 2);
  ASSERT_TRUE(a) << a.reason();
  for (const char* key : {"f", "be"}) {
    auto b = ar.read(key, Elem::F64, 2);
    ASSERT_TRUE(b) << key << ": " << b.reason();
    // row_major() reorders the stored values into C order. It is compared against a's raw storage,
    // which is already C-ordered.
    EXPECT_EQ(b.value().row_major(), a.value().f64) << key;
    EXPECT_EQ(b.value().at(1, 2), 5.0) << key;
  }
  auto c = ar.read("c", Elem::F64, 3);
  auto fc = ar.read("fc", Elem::F64, 3);
  ASSERT_TRUE(c && fc);
  EXPECT_TRUE(fc.value().fortran_order);
  EXPECT_EQ(fc.value().row_major(), c.value().f64);
  // at() follows the array's own order. In a 2x3x4 C-ordered array (1,2,3) is 1*12 + 2*4 + 3 = 23,
  // and the Fortran copy must give the same value.
  EXPECT_EQ(fc.value().at(1, 2, 3), 23.0);
  // 1*12 + 0*4 + 2 = 14.
  EXPECT_EQ(c.value().at(1, 0, 2), 14.0);
}

TEST(NpzArchive, LookupPrefersSuffixedNameAndReportsSecondReason) {
  // The entry is named "w" with no suffix. read("w") first misses "w.npy" and then falls back to
  // the plain name.
  Archive plain = archive(zip_one("w", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }", {4.0})));
  auto r = plain.read("w", Elem::F64, 1);
  ASSERT_TRUE(r) << r.reason();
  EXPECT_EQ(r.value().f64, std::vector<double>{4.0});

  Archive ar = archive(kStored);
  // "i8.npy" refuses float64, then plain "i8" does not exist: the second reason wins.
  EXPECT_EQ(ar.read("i8", Elem::F64, 1).reason(), kZipErr + "specified file not found in archive");
  // Through read_entry the exact name is used, so the descriptor refusal itself is visible.
  EXPECT_EQ(reason_of(ar, "i8.npy", Elem::F64, 1), kNpyErr + "incorrect descriptor ('<i8') for this type");
  // A rank mismatch is refused even when the element type matches.
  EXPECT_EQ(reason_of(ar, "a.npy", Elem::F64, 1),
            kNpyErr + "ndim 2 of array did not match Dimension type with NDIM = Some(1)");
  EXPECT_EQ(reason_of(ar, "v.npy", Elem::I64, 1), kNpyErr + "incorrect descriptor ('<f8') for this type");
}

// Each payload is wrapped alone in a stored ZIP and read as F64 rank 1. Only the first rule a
// payload breaks is expected to be reported.
TEST(NpzArchive, HeaderAndDataRules) {
  const std::string ok = "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }";
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string reason;
  };
  std::vector<std::uint8_t> bad_magic = npy(ok, {1, 2});
  // Index 1 is the 'N' of the magic.
  bad_magic[1] = 'X';
  std::vector<std::uint8_t> bad_version = npy(ok, {1, 2});
  // Index 6 is the major version byte. The reason reports it as "4.0".
  bad_version[6] = 4;
  std::vector<std::uint8_t> non_ascii = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), '\xc3\xa9': 1}", {1, 2});
  const std::string h = "error parsing header: ";
  const std::vector<Case> cases = {
      {npy(ok, {1, 2}), "ok"},
      {npy("{'descr': '>f8', 'fortran_order': True, 'shape': [2], }", {1, 2}), "ok"},
      {bad_magic, kNpyErr + h + "start does not match magic string"},
      {bad_version, kNpyErr + h + "unknown version number: 4.0"},
      {non_ascii, kNpyErr + h + "non-ascii in array format string; this is not supported in .npy format versions 1.0 and 2.0"},
      {npy(ok, {1, 2}, 0, true), kNpyErr + h + "newline missing at end of header"},
      {npy("{'descr': '<f8', 'fortran_order': False}", {}), kNpyErr + h + "missing key: shape"},
      {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'x': 1}", {1, 2}), kNpyErr + h + "unknown key: 'x'"},
      {npy("{'descr': '<f8', 'fortran_order': 0, 'shape': (2,)}", {1, 2}), kNpyErr + h + "illegal value for key fortran_order: 0"},
      {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (-2,)}", {1, 2}), kNpyErr + h + "illegal value for key shape: (-2,)"},
      {npy("[1, 2]", {}), kNpyErr + h + "metadata is not a dict: [1, 2]"},
      {npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2,)}", {1}), kNpyErr + "incorrect descriptor ('<f4') for this type"},
      {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296)}", {}),
       kNpyErr + "ndim 2 of array did not match Dimension type with NDIM = Some(1)"},
      {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", {1}), kNpyErr + "reached EOF before reading all data"},
      {npy(ok, {1, 2}, 5), kNpyErr + "file had 5 extra bytes before EOF"},
      {{0x93, 'N', 'U'}, kNpyErr + "I/O error: failed to fill whole buffer"},
  };
  // A fresh archive per case keeps every payload at the same entry name and offset.
  for (const Case& c : cases) {
    Archive ar = archive(zip_one("x.npy", c.payload));
    EXPECT_EQ(reason_of(ar, "x.npy", Elem::F64, 1), c.reason);
  }
  Archive big = archive(zip_one("x.npy", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296)}", {})));
  EXPECT_EQ(reason_of(big, "x.npy", Elem::F64, 2), kNpyErr + "overflow computing length from shape");
  // The header is cut off inside the dict. Only the prefix is compared, because the parser's
  // detail text follows it.
  auto header_parse = reason_of(archive(zip_one("x.npy", npy("{'descr': '<f8'", {}))), "x.npy", Elem::F64, 1);
  EXPECT_EQ(header_parse.rfind(kNpyErr + h + "error parsing metadata dict: ", 0), 0u) << header_parse;
}

// The method field and the encryption flag are each checked before any data is read.
TEST(NpzArchive, EntryMethodsAndEncryption) {
  const auto payload = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1,)}", {1});
  // Method 12 is not one the reader supports.
  EXPECT_EQ(reason_of(archive(zip_one("x", payload, 12)), "x", Elem::F64, 1),
            kZipErr + "unsupported Zip archive: Compression method not supported");
  // Bit 0 of the ZIP general-purpose flags marks an encrypted entry.
  EXPECT_EQ(reason_of(archive(zip_one("x", payload, 0, 1)), "x", Elem::F64, 1),
            kZipErr + "unsupported Zip archive: Password required to decrypt file");
}

TEST(NpzArchive, DamagedDataFailsChecksumOrInflate) {
  // Stored: change the value 1.5 of v (bytes 00 00 00 00 00 00 f8 3f).
  std::vector<std::uint8_t> stored = kStored;
  const std::size_t at = find(stored, std::string("\x00\x00\x00\x00\x00\x00\xf8\x3f", 8));
  // One changed bit inside v's data leaves its header intact, so only the CRC check at the end of
  // the entry can catch it.
  stored[at + 6] ^= 0x01;
  EXPECT_EQ(reason_of(archive(stored), "v.npy", Elem::F64, 1), kNpyErr + "I/O error: Invalid checksum");
  // The same damaged archive still reads "a". The checksum is checked per entry.
  EXPECT_EQ(reason_of(archive(stored), "a.npy", Elem::F64, 2), "ok");

  // Deflated: scribble over the middle of the first entry's stream.
  std::vector<std::uint8_t> deflated = kDeflated;
  // The first match of "a.npy" is the name in the first local header. The 5 name bytes and the
  // 20-byte extra field follow, so `start` is the first byte of the deflate stream.
  const std::size_t start = find(deflated, "a.npy") + 5 + 20;  // past the name and its ZIP64 extra field
  // Twenty bytes of the stream are XORed, starting ten bytes in.
  for (std::size_t k = start + 10; k < start + 30; ++k) deflated[k] ^= 0x5a;
  const std::string r = reason_of(archive(deflated), "a.npy", Elem::F64, 2);
  // Scrambled deflate data may be refused while inflating, or may still inflate to wrong bytes
  // that then fail the CRC. Either reason is accepted.
  EXPECT_TRUE(r == kNpyErr + "I/O error: corrupt deflate stream" || r == kNpyErr + "I/O error: Invalid checksum") << r;
  // The next entry is untouched and still reads.
  EXPECT_EQ(reason_of(archive(deflated), "c.npy", Elem::F64, 3), "ok");
}

TEST(NpzArchive, LongPaddedVersion2HeaderIsRead) {
  // A valid header padded to 3 MiB: only the archive size limits it.
  std::string h = "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }";
  // The 12 covers the 8 magic/version bytes and the 4-byte length used by version 2.0, and the 1
  // is the newline. Together with the header this makes 3 << 20 = 3145728 bytes before the data.
  h.append((3u << 20) - h.size() - 12 - 1, ' ');
  h += '\n';
  // Major version 2 switches the header length field to four bytes.
  std::vector<std::uint8_t> v = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0};
  put32(v, static_cast<std::uint32_t>(h.size()));
  v.insert(v.end(), h.begin(), h.end());
  for (double d : {2.5, -1.0}) {
    std::uint8_t b[8];
    std::memcpy(b, &d, 8);
    v.insert(v.end(), b, b + 8);
  }
  // The entry is named "x", so read_entry is given the exact name.
  auto r = archive(zip_one("x", v)).read_entry("x", Elem::F64, 1);
  ASSERT_TRUE(r) << r.reason();
  EXPECT_EQ(r.value().f64, (std::vector<double>{2.5, -1.0}));
}

TEST(NpzArchive, HeaderFailureWinsOverDamageFurtherOn) {
  // The reader stops at a refused descriptor or rank and never reaches the
  // end of the entry, where a bad checksum or a broken stream would show.
  std::vector<std::uint8_t> stored = kStored;
  // The first 8-byte little-endian 7 in kStored is i8's first value. Flipping its low bit corrupts
  // data without touching any header.
  const std::size_t at = find(stored, std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8));
  stored[at] ^= 0x01;
  // Reading with the matching type and rank reaches the end of the entry, so the CRC mismatch is
  // reported.
  EXPECT_EQ(reason_of(archive(stored), "i8.npy", Elem::I64, 1), kNpyErr + "I/O error: Invalid checksum");
  // A refused descriptor is reported instead of the damage.
  EXPECT_EQ(reason_of(archive(stored), "i8.npy", Elem::F64, 1), kNpyErr + "incorrect descriptor ('<i8') for this type");
  // A refused rank is likewise reported instead of the damage.
  EXPECT_EQ(reason_of(archive(stored), "i8.npy", Elem::I64, 2),
            kNpyErr + "ndim 1 of array did not match Dimension type with NDIM = Some(2)");

  // Deflated c.npy (rank 3): scribble over the tail of its stream.
  std::vector<std::uint8_t> deflated = kDeflated;
  const std::size_t c_data = find(deflated, "c.npy") + 5 + 20;
  // Bytes 127 through 136 of that stream are XORed.
  for (std::size_t k = c_data + 127; k < c_data + 137; ++k) deflated[k] ^= 0x5a;
  // Only failure is asserted, since the damage may show up either as a broken stream or as a bad
  // checksum.
  EXPECT_NE(reason_of(archive(deflated), "c.npy", Elem::F64, 3), "ok");
  // At the wrong rank, the header refusal comes before any damaged bytes are reached.
  EXPECT_EQ(reason_of(archive(deflated), "c.npy", Elem::F64, 2),
            kNpyErr + "ndim 3 of array did not match Dimension type with NDIM = Some(2)");
}

TEST(NpzArchive, TruncatedAndCraftedDirectoriesStayInBounds) {
  // The end record occupies the last 22 bytes, so cutting even one byte loses it. Keeping 21 bytes
  // is one short of a bare end record.
  for (std::size_t keep : {std::size_t{0}, std::size_t{21}, std::size_t{100}, kStored.size() - 1}) {
    std::vector<std::uint8_t> cut(kStored.begin(), kStored.begin() + static_cast<std::ptrdiff_t>(keep));
    auto ar = Archive::from_bytes(cut);
    ASSERT_EQ(ar.index(), 1u) << keep;
    EXPECT_EQ(std::get<1>(ar), kZipErr + "invalid Zip archive: Could not find EOCD");
  }
  const auto base = zip_one("x", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1,)}", {1}));
  // Both offsets follow from zip_one with a one-letter name: a 22-byte end record, preceded by a
  // 47-byte directory header.
  const std::size_t eocd = base.size() - 22;
  const std::size_t cd = base.size() - 22 - 47;
  // v is taken by value, so each call patches a fresh copy and base stays intact.
  auto patch32 = [](std::vector<std::uint8_t> v, std::size_t off, std::uint32_t x) {
    for (int k = 0; k < 4; ++k) v[off + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(x >> (8 * k));
    return v;
  };
  // Directory offset or size out of range.
  for (auto bad : {patch32(base, eocd + 16, 0xFFFFFF00u), patch32(base, eocd + 12, 0x7FFFFFFFu)}) {
    auto ar = Archive::from_bytes(bad);
    ASSERT_EQ(ar.index(), 1u);
    EXPECT_EQ(std::get<1>(ar).rfind(kZipErr + "invalid Zip archive: ", 0), 0u) << std::get<1>(ar);
  }
  // Entry count larger than the directory holds.
  {
    auto bad = base;
    // The total entry count, at eocd+10, claims 200 entries where only one directory header
    // exists.
    bad[eocd + 10] = 200;
    auto ar = Archive::from_bytes(bad);
    ASSERT_EQ(ar.index(), 1u);
    EXPECT_EQ(std::get<1>(ar), kZipErr + "invalid Zip archive: Invalid Central Directory header");
  }
  // Local header offset and entry size pointing outside the file.
  EXPECT_EQ(reason_of(archive(patch32(base, cd + 42, 0xFFFFFFF0u)), "x", Elem::F64, 1),
            kZipErr + "invalid Zip archive: Invalid local file header");
  // Offset 5 falls inside the real local header, so no header signature is found there.
  EXPECT_EQ(reason_of(archive(patch32(base, cd + 42, 5)), "x", Elem::F64, 1),
            kZipErr + "invalid Zip archive: Invalid local file header");
  // The compressed size, at cd+20, is made larger than the file.
  EXPECT_EQ(reason_of(archive(patch32(base, cd + 20, 0xFFFFFFFEu)), "x", Elem::F64, 1).rfind(kZipErr + "invalid Zip archive: ", 0),
            0u);
  // Deflate entries with garbage or sizes past the end of the file.
  const auto tiny = zip_one("x", {1, 2, 3}, 8);
  // This is also given an enormous compressed size. Any refusal is accepted.
  EXPECT_NE(reason_of(archive(patch32(tiny, tiny.size() - 22 - 47 + 20, 0xFFFFFFFEu)), "x", Elem::F64, 1), "ok");
  EXPECT_EQ(reason_of(archive(tiny), "x", Elem::F64, 1), kNpyErr + "I/O error: corrupt deflate stream");
}

TEST(NpzArchive, DeflateBombKeepsOnlyDeclaredValues) {
  // 64 << 20 zero bytes follow the two declared values. They compress to a tiny stream but inflate
  // to 64 MiB.
  std::vector<std::uint8_t> raw = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", {1, 2}, 64u << 20);
  z_stream zs{};
  // Negative window bits give a raw deflate stream with no zlib wrapper, which is the form ZIP
  // entries use.
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound sizes the buffer so that a single Z_FINISH call completes.
  std::vector<std::uint8_t> out(deflateBound(&zs, raw.size()));
  zs.next_in = raw.data();
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Rewrite as a deflate entry: sizes and CRC of the raw bytes.
  auto z = zip_one("x", out, 8);
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, raw.data(), static_cast<uInt>(raw.size())));
  const std::size_t cd = z.size() - 22 - 47;
  // Offset 14 is the local header's CRC and cd+16 is the central header's.
  for (std::size_t off : {std::size_t{14}, cd + 16})
    for (int k = 0; k < 4; ++k) z[off + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc >> (8 * k));
  // The reader inflates the entire stream and counts everything past the two declared values: 64
  // << 20 = 67108864 bytes.
  EXPECT_EQ(reason_of(archive(z), "x", Elem::F64, 1), kNpyErr + "file had 67108864 extra bytes before EOF");
}

namespace {
// The process id in the name keeps parallel test runs from sharing a file. The stream is flushed
// and closed when `f` goes out of scope, before the path is returned.
std::string temp_file(const std::string& tag, std::size_t bytes) {
  std::string path = ::testing::TempDir() + "npz_" + tag + "_" + std::to_string(::getpid());
  std::ofstream f(path, std::ios::binary);
  std::vector<char> buf(bytes, 'z');
  f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  return path;
}
// A callback that formats an open failure from the archive's reason. Where it appears in a
// message, open has put "Configuration error: " in front of it.
std::string open_msg(std::string_view reason) { return "Failed to open npz 'p': " + std::string(reason); }
}  // namespace

TEST(NpzArchive, OpenChecksPathSizeAndFormat) {
  // A three-byte name with a NUL in the middle is passed through string_view so that it is not cut
  // short at the NUL.
  auto nul = Archive::open(std::string_view("a\0b", 3), open_msg);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "IO error: file name contained an unexpected NUL byte");

  auto missing = Archive::open("/nonexistent/dir/w.npz", open_msg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory (os error 2)");

  // The failure records the OS errno and the path as given, alongside the message.
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  EXPECT_EQ(missing.error().path, "/nonexistent/dir/w.npz");

  // /dev/zero reports size 0 and never ends: no regular file is read.
  auto zero = Archive::open("/dev/zero", open_msg);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "IO error: not a regular file");
  // No OS error lies behind the non-regular-file refusal, so errno is 0.
  EXPECT_EQ(zero.error().os_errno, 0);

  // A file of exactly kSizeLimit bytes passes the size check and then fails as a ZIP, since it is
  // filled with 'z'.
  const std::string at_limit = temp_file("limit", dd::npz::kSizeLimit);
  auto a = Archive::open(at_limit, open_msg);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "Configuration error: Failed to open npz 'p': zip file error: invalid Zip archive: Could not find EOCD");
  const std::string over = temp_file("over", dd::npz::kSizeLimit + 1);
  // One byte more is refused by size before any parsing. 10485760 is the limit in bytes.
  auto b = Archive::open(over, open_msg);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Configuration error: NPZ archive exceeds 10485760 byte limit: " + over);
  std::remove(at_limit.c_str());
  std::remove(over.c_str());

  const std::string good = ::testing::TempDir() + "npz_good_" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, so the file is complete before open reads it.
    std::ofstream f(good, std::ios::binary);
    f.write(reinterpret_cast<const char*>(kStored.data()), static_cast<std::streamsize>(kStored.size()));
  }
  auto ok = Archive::open(good, open_msg);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value().read("v", Elem::F64, 1));
  std::remove(good.c_str());

  // A directory opens but cannot be read: that is the archive's open failure.
  auto dir = Archive::open(::testing::TempDir(), open_msg);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "Configuration error: Failed to open npz 'p': zip file error: i/o error: Is a directory (os error 21)");
  EXPECT_EQ(dir.error().os_errno, EISDIR);
  EXPECT_EQ(dir.error().path, ::testing::TempDir());
}

namespace {
// One deflated entry holding `raw`, with the sizes and CRC of the raw bytes.
std::vector<std::uint8_t> zip_deflated(const std::string& name, const std::vector<std::uint8_t>& raw) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&zs, raw.size()));
  zs.next_in = const_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  auto z = zip_one(name, out, 8);
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, raw.data(), static_cast<uInt>(raw.size())));
  // This is the general form of the "- 22 - 47" offset: a 22-byte end record and a 46-byte header
  // plus the name.
  const std::size_t cd = z.size() - 22 - 46 - name.size();
  // Offset 14 is the local header's CRC and cd+16 is the central header's.
  for (std::size_t off : {std::size_t{14}, cd + 16})
    for (int k = 0; k < 4; ++k) z[off + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc >> (8 * k));
  // Offset 22 is the local header's uncompressed size and cd+24 is the central header's.
  for (std::size_t off : {std::size_t{22}, cd + 24})
    for (int k = 0; k < 4; ++k) z[off + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(raw.size() >> (8 * k));
  return z;
}

// A Keep is given the entry's shape and returns how many values to hold. These two keep none and
// one.
const dd::npz::Keep kKeepNone = [](const std::vector<std::uint64_t>&) -> std::uint64_t { return 0; };
const dd::npz::Keep kKeepOne = [](const std::vector<std::uint64_t>&) -> std::uint64_t { return 1; };
}  // namespace

// A header of 60 bytes puts the values at offset 70, so the inflater's 64 KiB
// pieces split values of either width; every value still arrives whole.
TEST(NpzArchive, ValuesSplitBetweenInflatedPiecesDecodeWhole) {
  // 8 * 20000 = 160000 bytes of data, so the stream spans several 64 KiB pieces.
  const std::size_t n = 20000;
  std::vector<double> values(n);
  for (std::size_t k = 0; k < n; ++k) values[k] = 0.5 + static_cast<double>(k) * 1.25e-3 - static_cast<double>(k % 7);
  // The newline is included in the 60 characters. With 8 magic/version bytes and the 2-byte
  // length, the data starts at offset 70.
  const auto f8 = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (20000,)}\n", values, 0, true);
  // This pins the offset. 65536 - 70 = 65466 bytes of the first piece hold 8183.25 doubles or
  // 16366.5 int32 values, so one value of each width straddles the boundary.
  ASSERT_EQ(f8.size() - 8 * n, 70u);
  auto a = archive(zip_deflated("f8", f8)).read_entry("f8", Elem::F64, 1);
  ASSERT_TRUE(a) << a.reason();
  EXPECT_EQ(a.value().f64, values);

  // This header is also 60 characters, so the data again starts at 70. The '>' means each value is
  // written most significant byte first below.
  std::vector<std::uint8_t> i4 = npy("{'descr': '>i4', 'fortran_order': False, 'shape': (40000,)}\n", {}, 0, true);
  std::vector<std::int64_t> ints(2 * n);
  for (std::size_t k = 0; k < ints.size(); ++k) {
    // The multiplier and modulus spread values across the int32 range. k * 2654435761 fits 64
    // bits, and the result minus 2000000000 stays within [-2000000000, 2000000006].
    ints[k] = static_cast<std::int64_t>(k * 2654435761u % 4000000007u) - 2000000000;
    const std::uint32_t u = static_cast<std::uint32_t>(static_cast<std::int32_t>(ints[k]));
    // Big-endian order: the byte shifted by 24 is written first.
    for (int b = 3; b >= 0; --b) i4.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
  }
  auto b = archive(zip_deflated("i4", i4)).read_entry("i4", Elem::I32, 1);
  ASSERT_TRUE(b) << b.reason();
  EXPECT_EQ(b.value().ints, ints);
}

TEST(NpzArchive, KeepLimitsTheValuesHeldNotTheChecks) {
  // A Fortran-ordered 3x2 array, tried both stored and deflated.
  const auto raw = npy("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 2), }", {1, 2, 3, 4, 5, 6});
  for (const auto& z : {zip_one("x", raw), zip_deflated("x", raw)}) {
    Archive ar = archive(z);
    auto one = ar.read_entry("x", Elem::F64, 2, kKeepOne);
    ASSERT_TRUE(one) << one.reason();
    // Only the first value in storage order is held. The shape and count still describe all six
    // values.
    EXPECT_EQ(one.value().f64, std::vector<double>{1});
    EXPECT_EQ(one.value().shape, (std::vector<std::uint64_t>{3, 2}));
    EXPECT_EQ(one.value().count(), 6u);
    // complete() is false once fewer values are held than count().
    EXPECT_FALSE(one.value().complete());
    auto none = ar.read_entry("x", Elem::F64, 2, kKeepNone);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.value().f64.empty());
    EXPECT_EQ(none.value().shape, (std::vector<std::uint64_t>{3, 2}));
    // Without a Keep, every value is held.
    EXPECT_TRUE(ar.read_entry("x", Elem::F64, 2).value().complete());
  }
  // An entry kept with none fails exactly where a kept one does.
  const std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (4,), }";
  const auto values = npy(header, {1, 2, 3, 4});
  std::vector<std::uint8_t> damaged = zip_one("x", values);
  // The local header is 30 bytes and the name 1, so this is the final byte of the payload.
  damaged[30 + 1 + values.size() - 1] ^= 0x10;  // the last value's last byte
  for (const auto& [z, reason] : std::vector<std::pair<std::vector<std::uint8_t>, std::string>>{
           {zip_one("x", npy(header, {1, 2, 3})), kNpyErr + "reached EOF before reading all data"},
           {zip_deflated("x", npy(header, {1, 2, 3, 4}, 3)), kNpyErr + "file had 3 extra bytes before EOF"},
           {damaged, kNpyErr + "I/O error: Invalid checksum"},
       }) {
    // Each damaged entry gets the same refusal with or without kKeepNone. Holding no values does
    // not skip reading and checking the rest of the entry.
    EXPECT_EQ(reason_of(archive(z), "x", Elem::F64, 1), reason);
    auto r = archive(z).read_entry("x", Elem::F64, 1, kKeepNone);
    EXPECT_EQ(r ? std::string("ok") : r.reason(), reason);
  }
}

TEST(NpzArchive, RoomForKeptValuesIsTakenBeforeInflating) {
  // 2^59 values fit the length arithmetic but no address space.
  const auto z = zip_one("x", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (576460752303423488,), }", {1}));
  Archive ar = archive(z);
  // Room for the held values is requested up front, so the allocation throws before the single
  // stored value is inflated.
  EXPECT_THROW((void)ar.read_entry("x", Elem::F64, 1), std::bad_alloc);
  auto none = ar.read_entry("x", Elem::F64, 1, kKeepNone);
  // With nothing held, no allocation happens. The one value present runs out long before 2^59,
  // which gives the EOF refusal.
  EXPECT_EQ(none ? std::string("ok") : none.reason(), kNpyErr + "reached EOF before reading all data");
}

TEST(NpzArchive, DirectorySizeOfADeflatedEntryOnlyBoundsTheRoomTakenFirst) {
  // A directory that understates the inflated size still yields every value.
  std::vector<double> values(5000);
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k) * 0.75 - 7.0;
  // The directory claims an uncompressed size of 0, 16 or 4000 bytes. The real entry is 5000 * 8
  // bytes plus its header.
  for (std::uint32_t claimed : {0u, 16u, 4000u}) {
    auto z = zip_deflated("x", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (5000,), }", values));
    // The directory header for the one-letter name starts 22 + 46 + 1 bytes before the end.
    const std::size_t cd = z.size() - 22 - 46 - 1;
    // Only the central directory's uncompressed size, at cd+24, is changed. The local header still
    // records the true size.
    for (int k = 0; k < 4; ++k) z[cd + 24 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(claimed >> (8 * k));
    auto r = archive(z).read_entry("x", Elem::F64, 1);
    // Every one of the 5000 values must still arrive, whatever size the directory claims.
    ASSERT_TRUE(r) << claimed << ": " << r.reason();
    EXPECT_EQ(r.value().f64, values) << claimed;
  }
}
