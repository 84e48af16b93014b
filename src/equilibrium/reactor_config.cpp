// Reading the reactor configuration: file access, size limit, UTF-8 check and
// the mapping of JSON records onto ReactorConfig.
#include "equilibrium/reactor_config.hpp"

#include <cstdint>
#include <vector>

#include "base/numfmt.hpp"
#include "io/bounded_file.hpp"
#include "io/json_reader.hpp"

namespace dd {

namespace {

using json::RecordField;
using json::Reader;

// Reads one PedestalParams record. The callback gets the index k of a field in the order of the
// fields table, so each case label must match that order. Every flag here is true, so any of the
// four may be absent.
void read_pedestal(Reader& r, PedestalParams& p) {
  static constexpr RecordField fields[] = {
      {"ped_top", true}, {"ped_width", true}, {"ped_height", true}, {"core_alpha", true}};
  // All four are optional, so a positional array never runs short.
  r.read_record("PedestalParams", "struct PedestalParams with 4 elements", fields, [&](std::size_t k) {
    // Every field of this record is a number, so the value is read once before the switch picks
    // its destination.
    double v = r.read_f64();
    switch (k) {
      case 0: p.ped_top = v; break;
      case 1: p.ped_width = v; break;
      case 2: p.ped_height = v; break;
      // Index 3 (core_alpha) lands here, as would any index past the table.
      default: p.core_alpha = v; break;
    }
  });
}

void read_profiles(Reader& r, ProfileConfig& p) {
  // Only mode is required. Each pedestal is parsed straight into its member of p by the nested
  // reader.
  static constexpr RecordField fields[] = {{"mode", false}, {"p_prime", true}, {"ff_prime", true}};
  r.read_record("ProfileConfig", "struct ProfileConfig with 3 elements", fields, [&](std::size_t k) {
    switch (k) {
      case 0: p.mode = r.read_string(); break;
      case 1: read_pedestal(r, p.p_prime); break;
      default: read_pedestal(r, p.ff_prime); break;
    }
  });
}

void read_dimensions(Reader& r, GridDimensions& d) {
  static constexpr RecordField fields[] = {{"R_min", false}, {"R_max", false}, {"Z_min", false}, {"Z_max", false}};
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
  static constexpr RecordField fields[] = {
      {"plasma_current_target", false}, {"vacuum_permeability", false}, {"profiles", true}};
  r.read_record("PhysicsParams", "struct PhysicsParams with 3 elements", fields, [&](std::size_t k) {
    switch (k) {
      case 0: p.plasma_current_target = r.read_f64(); break;
      case 1: p.vacuum_permeability = r.read_f64(); break;
      default:
        // A JSON null clears profiles. Otherwise the record is built in a local and assigned only
        // after it has been read completely.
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
  // The name may be omitted, but the position and current are required.
  static constexpr RecordField fields[] = {{"name", true}, {"r", false}, {"z", false}, {"current", false}};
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
  static constexpr RecordField fields[] = {{"max_iterations", false},
                                         {"convergence_threshold", false},
                                         {"relaxation_factor", false},
                                         {"sor_omega", true}};
  r.read_record("SolverConfig", "struct SolverConfig with 4 elements", fields, [&](std::size_t k) {
    switch (k) {
      // The iteration limit is an unsigned 64-bit count, so it uses read_u64 rather than read_f64.
      case 0: s.max_iterations = r.read_u64(); break;
      case 1: s.convergence_threshold = r.read_f64(); break;
      case 2: s.relaxation_factor = r.read_f64(); break;
      default: s.sor_omega = r.read_f64(); break;
    }
  });
}

void read_reactor(Reader& r, ReactorConfig& c) {
  static constexpr RecordField fields[] = {{"reactor_name", false}, {"grid_resolution", false},
                                         {"dimensions", false},   {"physics", false},
                                         {"coils", false},        {"solver", false}};
  r.read_record("ReactorConfig", "struct ReactorConfig with 6 elements", fields, [&](std::size_t k) {
    switch (k) {
      case 0: c.reactor_name = r.read_string(); break;
      // Both unsigned values are written into the array's two slots, in the [nr, nz] order
      // documented on grid_resolution.
      case 1: r.read_u64_pair(c.grid_resolution.data()); break;
      case 2: read_dimensions(r, c.dimensions); break;
      case 3: read_physics(r, c.physics); break;
      case 4:
        // Cleared first so the vector ends up with exactly the elements of this sequence, in file
        // order, whatever it held before.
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

// The message is built before the read, whether or not the limit is ever hit.
std::string too_large(std::string_view path) {
  return fmt("configuration file exceeds {} byte limit: {}", kConfigSizeLimit, std::string(path));
}

}  // namespace

// Every reader failure surfaces as json::ParseError. It becomes a Json error through describe,
// which adds the position in the text. finish runs only after the whole top record has been read,
// and its failures take the same path.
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

Result<ReactorConfig> load_reactor_config(std::string_view path) {
  const std::string p(path);
  // p owns a copy of the path so the errno lambda, which captures it by reference, stays valid for
  // the whole call.
  auto bytes = io::read_bounded_file(path, {kConfigSizeLimit, too_large(path),
                                            [&p](int err) { return FusionError::io_errno(err, p); }});
  if (!bytes) return std::move(bytes).error();
  const std::vector<std::uint8_t>& b = bytes.value();
  // The bytes are viewed as characters without copying. The view lives no longer than bytes, which
  // outlasts the parse below.
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  // Encoding is checked before any parsing, so parse_reactor_config only ever sees valid UTF-8.
  if (!json::valid_utf8(text)) return FusionError::io("stream did not contain valid UTF-8");
  return parse_reactor_config(text);
}

}  // namespace dd
