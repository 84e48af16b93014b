// Whole-file reads under a byte limit: the one way the configuration and the
// weight-archive readers get at a file.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace dd::io {

struct BoundedRead {
  std::uint64_t limit;  // largest size accepted; exactly this many bytes pass
  std::string too_large;  // Config text for a larger file
  // A failing read of the open file (also a directory, which cannot be read).
  std::function<FusionError(int err)> read_error;
};

// The whole file at `path`, in this order:
//  - a NUL byte in the path: Io "file name contained an unexpected NUL byte";
//  - metadata by path (links followed): Io with the errno and the path;
//  - size above the limit: Config `too_large`;
//  - open without blocking: Io with the errno and the path;
//  - a directory: `read_error(EISDIR)`; anything else that is not a regular
//    file (a pipe, a device, a socket): Io "not a regular file", before any
//    byte is read, so nothing waits for a writer that never comes;
//  - at most limit + 1 bytes are read through that one descriptor, so a file
//    that grew since it was measured fails with `too_large` as well.
Result<std::vector<std::uint8_t>> read_bounded_file(std::string_view path, const BoundedRead& rules);

}  // namespace dd::io
