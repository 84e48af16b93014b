// Path checks, size limit and a non-blocking open for whole-file reads.
#include "io/bounded_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dd::io {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::vector<std::uint8_t>> read_bounded_file(std::string_view path_view, const BoundedRead& rules) {
  // The path goes to the system as a C string: an embedded NUL would silently
  // cut it short.
  if (path_view.find('\0') != std::string_view::npos) {
    return FusionError::io("file name contained an unexpected NUL byte");
  }
  const std::string path(path_view);

  struct stat meta{};
  if (::stat(path.c_str(), &meta) != 0) return FusionError::io_errno(errno, path);
  if (static_cast<std::uint64_t>(meta.st_size) > rules.limit) return FusionError::config(rules.too_large);

  // A named pipe without a writer would block a plain open (and then the
  // read) forever, with the interpreter lock held. The type is checked on the
  // open descriptor: the path may have been replaced since it was measured.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return FusionError::io_errno(errno, path);
  Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return FusionError::io_errno(errno, path);
  if (S_ISDIR(st.st_mode)) return rules.read_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return FusionError::io("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > rules.limit) return FusionError::config(rules.too_large);

  const std::size_t cap = static_cast<std::size_t>(rules.limit) + 1;
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(cap, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t got = 0;
  while (got < cap) {
    if (got == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rules.read_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > rules.limit) return FusionError::config(rules.too_large);
  bytes.resize(got);
  return bytes;
}

}  // namespace dd::io
