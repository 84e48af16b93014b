// Error messages and the internal-failure report.
#include "base/error.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <pthread.h>
#else
#include <functional>
#include <thread>
#endif

#include "base/numfmt.hpp"

namespace dd {

namespace {

// Every factory below starts from this, then sets only the fields its kind uses: iteration, row
// and col, or os_errno and path.
FusionError make(FusionError::Kind kind, std::string text) {
  FusionError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// strerror_r's two forms: GNU's returns the description (possibly not in buf),
// POSIX's fills buf and returns 0.
[[maybe_unused]] const char* description(const char* gnu, const char*) { return gnu; }
// Overload resolution on strerror_r's return type picks this one or the one above; a nonzero POSIX
// result means buf was not filled, so a fixed text stands in.
[[maybe_unused]] const char* description(int posix, const char* buf) { return posix == 0 ? buf : "Unknown error"; }

// The calling thread's number for the failure report: the kernel's thread id
// where there is one, else a hash of the thread's identity.
std::int64_t thread_number() {
#if defined(__linux__)
  return static_cast<std::int64_t>(::syscall(SYS_gettid));
#elif defined(__APPLE__)
  std::uint64_t id = 0;
  ::pthread_threadid_np(nullptr, &id);
  return static_cast<std::int64_t>(id);
#else
  // Neither Linux nor Apple: a hash of the thread's identity, so the number is not a kernel id and
  // two threads may share one.
  return static_cast<std::int64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
#endif
}

}  // namespace

FusionError FusionError::solver_diverged(std::uint64_t iteration, std::string msg) {
  FusionError e = make(Kind::SolverDiverged, std::move(msg));
  e.iteration = iteration;
  return e;
}
FusionError FusionError::config(std::string msg) { return make(Kind::Config, std::move(msg)); }
FusionError FusionError::grid_index(std::uint64_t row, std::uint64_t col) {
  // No text: message() builds this kind's wording from row and col alone.
  FusionError e = make(Kind::GridIndexOutOfBounds, {});
  e.row = row;
  e.col = col;
  return e;
}
FusionError FusionError::physics(std::string msg) { return make(Kind::PhysicsViolation, std::move(msg)); }
std::string os_error_description(int err) {
  char buf[256];
  // GNU's form may return a static string rather than buf; either pointer is copied into the
  // returned std::string before buf goes out of scope.
  return description(strerror_r(err, buf, sizeof buf), buf);
}

FusionError FusionError::io_errno(int err, std::string path) {
  // For err 2 the text is the system's description followed by " (os error 2)", and message() then
  // puts "IO error: " in front.
  FusionError e = make(Kind::Io, os_error_description(err) + " (os error " + fmt_num(static_cast<std::int64_t>(err)) + ")");
  e.os_errno = err;
  e.path = std::move(path);
  return e;
}
FusionError FusionError::io(std::string msg) { return make(Kind::Io, std::move(msg)); }
FusionError FusionError::json(std::string msg) { return make(Kind::Json, std::move(msg)); }
FusionError FusionError::linalg(std::string msg) { return make(Kind::LinAlg, std::move(msg)); }

std::string FusionError::message() const {
  switch (kind) {
    case Kind::SolverDiverged: return "Solver diverged at iteration " + fmt_num(iteration) + ": " + text;
    case Kind::Config: return "Configuration error: " + text;
    case Kind::GridIndexOutOfBounds: return "Grid index out of bounds: row=" + fmt_num(row) + ", col=" + fmt_num(col);
    case Kind::PhysicsViolation: return "Physics constraint violated: " + text;
    case Kind::Io: return "IO error: " + text;
    case Kind::Json: return "JSON error: " + text;
    case Kind::LinAlg: return "Linear algebra error: " + text;
  }
  // Reached only when kind holds a value outside the enumerators; the bare text is returned.
  return text;
}

void write_stderr(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  // write may take only part of the buffer, so the loop resumes after what went out; any zero or
  // negative return ends it and drops the rest.
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void internal_failure(std::string text, std::source_location loc) {
  static std::atomic<bool> hinted{false};
  std::string report = "\nthread '<unnamed>' (" + fmt_num(thread_number()) +
                       ") failed at " + loc.file_name() + ":" + fmt_num(static_cast<std::uint64_t>(loc.line())) + ":" +
                       fmt_num(static_cast<std::uint64_t>(loc.column())) + ":\n" + text + "\n";
  // exchange sets the flag and returns the old value, so the note is added to the first report in
  // the process only, even across threads.
  if (!hinted.exchange(true))
    report += "note: this module prints no backtrace; the Python traceback shows the calling code\n";
  write_stderr(report);
  // The thrown InternalError carries just the text; thread and location appear only in the stderr
  // report.
  throw InternalError(std::move(text));
}

void check_index(std::size_t index, std::size_t len, std::source_location loc) {
  // The valid range is 0 to len - 1: with len 3, index 3 fails, and with len 0 every index fails.
  if (index >= len)
    internal_failure("index out of bounds: the len is " + fmt_num(static_cast<std::uint64_t>(len)) + " but the index is " +
                         fmt_num(static_cast<std::uint64_t>(index)),
                     loc);
}

}  // namespace dd
