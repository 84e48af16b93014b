// The reactor configuration file: grid resolution and extents, physics
// constants, external coils and Picard-solver settings, read from UTF-8 JSON.
// Reading checks size, encoding, syntax and record shape only; values are
// checked by the solve that uses them.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "equilibrium/pedestal.hpp"

namespace dd {

struct GridDimensions {
  double R_min = 0.0;  // [m]
  double R_max = 0.0;  // [m]
  double Z_min = 0.0;  // [m]
  double Z_max = 0.0;  // [m]
};

struct ProfileConfig {
  std::string mode;
  PedestalParams p_prime;
  PedestalParams ff_prime;
};

struct PhysicsParams {
  double plasma_current_target = 0.0;  // [A]
  double vacuum_permeability = 0.0;    // [H/m]
  std::optional<ProfileConfig> profiles;
};

struct CoilConfig {
  std::string name;
  double r = 0.0;        // [m]
  double z = 0.0;        // [m]
  double current = 0.0;  // [A]
};

struct SolverConfig {
  std::uint64_t max_iterations = 0;
  double convergence_threshold = 0.0;
  double relaxation_factor = 0.0;
  double sor_omega = 1.6;
};

struct ReactorConfig {
  std::string reactor_name;
  std::array<std::uint64_t, 2> grid_resolution{};  // [nr, nz]
  GridDimensions dimensions;
  PhysicsParams physics;
  std::vector<CoilConfig> coils;
  SolverConfig solver;
};

// Largest configuration file accepted, in bytes.
inline constexpr std::uint64_t kConfigSizeLimit = 10485760;

// Parses the text of a configuration file (already known to be UTF-8).
// Failures are Json errors whose text ends with " at line L column C".
Result<ReactorConfig> parse_reactor_config(std::string_view text);

// Reads and parses the file at `path`: Io errors for the file system, for
// anything that is not a regular file, and for the encoding; a Config error
// for a file above the size limit; Json errors for the content. At most
// kConfigSizeLimit + 1 bytes are ever read.
Result<ReactorConfig> load_reactor_config(std::string_view path);

}  // namespace dd
