// Weight archives: .npz files (ZIP archives of .npy arrays), read whole into
// memory under a size cap, entries inflated and CRC-checked on demand.
//
// Failure texts follow the archive layer's fixed wording: a reason is either
// "zip file error: ..." or "error reading npy file in npz archive: ...", and
// the loaders wrap it in their own message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace dd::npz {

// Largest archive accepted, in bytes (10 MiB; exactly this size passes).
inline constexpr std::uint64_t kSizeLimit = 10485760;

// Element types a loader may ask for; both byte orders are accepted.
enum class Elem { F64, I64, I32 };

// How many leading values (in stored order) of an entry a loader keeps, given
// the shape its header declares. An entry whose shape already fails its role
// is kept with none: it is still inflated, counted and CRC-checked to its end,
// so it fails reading exactly where a kept one would, but nothing is held.
// An empty Keep keeps every value. A kept count larger than this machine's
// memory throws std::bad_alloc before anything is inflated; room is taken for
// no more values than the entry's stream can deliver.
using Keep = std::function<std::uint64_t(const std::vector<std::uint64_t>& shape)>;

// One array read from an entry. Values keep the stored memory order
// (row-major, or column-major when fortran_order is set).
struct Array {
  Elem elem = Elem::F64;
  std::vector<std::uint64_t> shape;
  bool fortran_order = false;
  std::vector<double> f64;         // Elem::F64: the values kept
  std::vector<std::int64_t> ints;  // Elem::I64 and Elem::I32 (widened): the values kept

  // Values kept, and values the shape declares (all of them read and checked).
  std::size_t size() const { return elem == Elem::F64 ? f64.size() : ints.size(); }
  std::uint64_t count() const;
  bool complete() const { return size() == count(); }
  std::size_t rank() const { return shape.size(); }
  std::uint64_t dim(std::size_t axis) const { return axis < shape.size() ? shape[axis] : 0; }

  // Logical element access of a complete float64 array of rank 1, 2 or 3 (bounds-checked).
  double at(std::size_t i) const;
  double at(std::size_t i, std::size_t j) const;
  double at(std::size_t i, std::size_t j, std::size_t k) const;

  // The values of a complete float64 array in logical row-major order (a
  // copy, or the values themselves when the array is moved from and row-major).
  std::vector<double> row_major() const&;
  std::vector<double> row_major() &&;
};

// An array, or the archive-layer reason why the entry could not be read.
class ReadResult {
 public:
  ReadResult(Array a) : v_(std::move(a)) {}
  ReadResult(std::string reason) : v_(std::move(reason)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Array& value() & { return std::get<0>(v_); }
  Array&& value() && { return std::get<0>(std::move(v_)); }
  const Array& value() const& { return std::get<0>(v_); }
  const std::string& reason() const { return std::get<1>(v_); }

 private:
  std::variant<Array, std::string> v_;
};

class Archive {
 public:
  // The file through io::read_bounded_file (at most kSizeLimit + 1 bytes of
  // a regular file), then the ZIP directory.
  //  - path with a NUL byte, metadata or open failure, not a regular file:
  //    FusionError::Io;
  //  - larger than kSizeLimit (also a file that grows while read):
  //    Config "NPZ archive exceeds 10485760 byte limit: <path>";
  //  - a read error, or not a ZIP archive: Config with open_message(reason),
  //    where reason is e.g. "zip file error: invalid Zip archive: Could not
  //    find EOCD" or "zip file error: i/o error: Is a directory (os error 21)"
  //    (a read error keeps its errno and the path).
  static Result<Archive> open(std::string_view path,
                              const std::function<std::string(std::string_view reason)>& open_message);

  // Directory only, from bytes already in memory (tests, and callers that
  // did their own reading). Failure: the archive-layer reason.
  static std::variant<Archive, std::string> from_bytes(std::vector<std::uint8_t> bytes);

  // The entry named exactly `name`, as an array of `elem` with `rank` axes.
  // A failure found in the .npy header (descriptor and rank included) wins
  // over a damaged stream or checksum further on, which is only seen at the
  // end of the entry.
  ReadResult read_entry(std::string_view name, Elem elem, std::size_t rank, const Keep& keep = {}) const;

  // Key lookup: "<key>.npy" first, then "<key>"; when both fail the second
  // reason is reported.
  ReadResult read(std::string_view key, Elem elem, std::size_t rank, const Keep& keep = {}) const;

 private:
  struct Entry {
    std::uint64_t local_offset = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
  };
  std::vector<std::uint8_t> bytes_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// "(rows, cols)", "(a, b, c)": a shape the way messages write it.
std::string shape_text(const std::vector<std::uint64_t>& shape);

}  // namespace dd::npz
