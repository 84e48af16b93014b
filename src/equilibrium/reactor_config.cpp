// Reading the reactor configuration: file access, size limit, UTF-8 check and
// the mapping of JSON records onto ReactorConfig.
#include "equilibrium/reactor_config.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/numfmt.hpp"
#include "io/json_reader.hpp"

namespace dd {

namespace {

using json::FieldSpec;
using json::Reader;

void read_pedestal(Reader& r, PedestalParams& p) {
  static constexpr FieldSpec fields[] = {
      {"ped_top", true}, {"ped_width", true}, {"ped_height", true}, {"core_alpha", true}};
  // All four are optional, so a positional array never runs short.
  r.read_record("PedestalParams", "struct PedestalParams with 4 elements", fields, [&](std::size_t k) {
    double v = r.read_f64();
    switch (k) {
      case 0: p.ped_top = v; break;
      case 1: p.ped_width = v; break;
      case 2: p.ped_height = v; break;
      default: p.core_alpha = v; break;
    }
  });
}

void read_profiles(Reader& r, ProfileConfig& p) {
  static constexpr FieldSpec fields[] = {{"mode", false}, {"p_prime", true}, {"ff_prime", true}};
  r.read_record("ProfileConfig", "struct ProfileConfig with 3 elements", fields, [&](std::size_t k) {
    switch (k) {
      case 0: p.mode = r.read_string(); break;
      case 1: read_pedestal(r, p.p_prime); break;
      default: read_pedestal(r, p.ff_prime); break;
    }
  });
}

void read_dimensions(Reader& r, GridDimensions& d) {
  static constexpr FieldSpec fields[] = {{"R_min", false}, {"R_max", false}, {"Z_min", false}, {"Z_max", false}};
  r.read_record("GridDimensions", "struct GridDimensions with 4 elements", fields, [&](std::size_t k) {
    double v = r.read_f64();
    switch (k) {
      case 0: d.R_min = v; break;
      case 1: d.R_max = v; break;
      case 2: d.Z_min = v; break;
      default: d.Z_max = v; break;
    }
  });
}

void read_physics(Reader& r, PhysicsParams& p) {
  static constexpr FieldSpec fields[] = {
      {"plasma_current_target", false}, {"vacuum_permeability", false}, {"profiles", true}};
  r.read_record("PhysicsParams", "struct PhysicsParams with 3 elements", fields, [&](std::size_t k) {
    switch (k) {
      case 0: p.plasma_current_target = r.read_f64(); break;
      case 1: p.vacuum_permeability = r.read_f64(); break;
      default:
        if (r.take_null()) {
          p.profiles.reset();
        } else {
          ProfileConfig prof;
          read_profiles(r, prof);
          p.profiles = std::move(prof);
        }
        break;
    }
  });
}

void read_coil(Reader& r, CoilConfig& c) {
  static constexpr FieldSpec fields[] = {{"name", true}, {"r", false}, {"z", false}, {"current", false}};
  r.read_record("CoilConfig", "struct CoilConfig with 4 elements", fields, [&](std::size_t k) {
    switch (k) {
      case 0: c.name = r.read_string(); break;
      case 1: c.r = r.read_f64(); break;
      case 2: c.z = r.read_f64(); break;
      default: c.current = r.read_f64(); break;
    }
  });
}

void read_solver(Reader& r, SolverConfig& s) {
  static constexpr FieldSpec fields[] = {{"max_iterations", false},
                                         {"convergence_threshold", false},
                                         {"relaxation_factor", false},
                                         {"sor_omega", true}};
  r.read_record("SolverConfig", "struct SolverConfig with 4 elements", fields, [&](std::size_t k) {
    switch (k) {
      case 0: s.max_iterations = r.read_u64(); break;
      case 1: s.convergence_threshold = r.read_f64(); break;
      case 2: s.relaxation_factor = r.read_f64(); break;
      default: s.sor_omega = r.read_f64(); break;
    }
  });
}

void read_reactor(Reader& r, ReactorConfig& c) {
  static constexpr FieldSpec fields[] = {{"reactor_name", false}, {"grid_resolution", false},
                                         {"dimensions", false},   {"physics", false},
                                         {"coils", false},        {"solver", false}};
  r.read_record("ReactorConfig", "struct ReactorConfig with 6 elements", fields, [&](std::size_t k) {
    switch (k) {
      case 0: c.reactor_name = r.read_string(); break;
      case 1: r.read_u64_pair(c.grid_resolution.data()); break;
      case 2: read_dimensions(r, c.dimensions); break;
      case 3: read_physics(r, c.physics); break;
      case 4:
        c.coils.clear();
        r.read_sequence([&] {
          CoilConfig coil;
          read_coil(r, coil);
          c.coils.push_back(std::move(coil));
        });
        break;
      default: read_solver(r, c.solver); break;
    }
  });
}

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

FusionError too_large(std::string_view path) {
  return FusionError::config(fmt("configuration file exceeds {} byte limit: {}", kConfigSizeLimit, std::string(path)));
}

}  // namespace

Result<ReactorConfig> parse_reactor_config(std::string_view text) {
  Reader reader(text);
  ReactorConfig config;
  try {
    read_reactor(reader, config);
    reader.finish();
  } catch (const json::ParseError& e) {
    return FusionError::json(json::describe(text, e));
  }
  return config;
}

Result<ReactorConfig> load_reactor_config(std::string_view path_view) {
  // The path goes to the system as a C string: an embedded NUL would silently
  // cut it short.
  if (path_view.find('\0') != std::string_view::npos) {
    return FusionError::io("file name contained an unexpected NUL byte");
  }
  const std::string path(path_view);

  struct stat meta{};
  if (::stat(path.c_str(), &meta) != 0) return FusionError::io_errno(errno);
  if (static_cast<std::uint64_t>(meta.st_size) > kConfigSizeLimit) return too_large(path);

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FusionError::io_errno(errno);

  // The reported size is only a hint: the file may have grown since, and
  // special files report 0. Never read more than one byte past the limit.
  constexpr std::size_t cap = static_cast<std::size_t>(kConfigSizeLimit) + 1;
  std::string bytes;
  std::size_t hint = static_cast<std::size_t>(meta.st_size > 0 ? meta.st_size : 0);
  bytes.resize(std::min(cap, std::max<std::size_t>(hint + 1, 8192)));
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FusionError::io_errno(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kConfigSizeLimit) return too_large(path);
  bytes.resize(filled);

  if (!json::valid_utf8(bytes)) return FusionError::io("stream did not contain valid UTF-8");
  return parse_reactor_config(bytes);
}

}  // namespace dd
