// The library's one error type, the Result carrier, and internal-failure checks.
#pragma once
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

namespace dd {

// The operating system's text for an error number (strerror).
std::string os_error_description(int err);

// A model failure. Each kind has its own message prefix; the Python-facing
// wrapper decides which exception class carries it.
struct FusionError {
  enum class Kind { SolverDiverged, Config, GridIndexOutOfBounds, PhysicsViolation, Io, Json, LinAlg };
  Kind kind = Kind::Config;
  std::uint64_t iteration = 0;  // SolverDiverged
  std::uint64_t row = 0, col = 0;  // GridIndexOutOfBounds
  std::string text;  // message, or the already formatted I/O / JSON description
  // A failure the operating system reported, and the path it concerned: the
  // frame raises the OSError subclass that matches the number.
  int os_errno = 0;
  std::string path;

  static FusionError solver_diverged(std::uint64_t iteration, std::string msg);
  static FusionError config(std::string msg);
  static FusionError grid_index(std::uint64_t row, std::uint64_t col);
  static FusionError physics(std::string msg);
  static FusionError io_errno(int err, std::string path = {});  // "<strerror> (os error N)"
  static FusionError io(std::string msg);  // an I/O failure of our own making
  static FusionError json(std::string msg);  // reader message, position included
  static FusionError linalg(std::string msg);

  // "Configuration error: ..." and so on.
  std::string message() const;
};

struct Unit {};

// Value or FusionError. Construct from either; check ok() before value().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(FusionError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  FusionError& error() & { return std::get<1>(v_); }
  FusionError&& error() && { return std::get<1>(std::move(v_)); }
  const FusionError& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, FusionError> v_;
};

using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

// A violated internal precondition. Thrown by internal_failure(); the Python
// frame turns it into InternalFailure (a BaseException) after the report
// below has been written to file descriptor 2.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes straight to file descriptor 2 (not through Python's sys.stderr).
void write_stderr(const std::string& text);

// Writes the failure report to stderr and throws InternalError.
[[noreturn]] void internal_failure(std::string text,
                                   std::source_location loc = std::source_location::current());

inline void check(bool cond, const char* text,
                  std::source_location loc = std::source_location::current()) {
  if (!cond) internal_failure(text, loc);
}

// Bounds check for index < len.
void check_index(std::size_t index, std::size_t len,
                 std::source_location loc = std::source_location::current());

}  // namespace dd
