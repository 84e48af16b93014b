// Every path a vector kernel can take on this machine, for tests that compare
// them bit for bit: baseline, baseline at width 8 (the widest lane logic as
// generic vectors, on every machine), and each higher tier the processor has.
#pragma once
#include <string>
#include <vector>

#include "base/cpu.hpp"

struct LanePath {
  dd::CpuTier tier;
  bool wide;
  std::string name() const { return std::string(dd::cpu_tier_name(tier)) + (wide ? " at width 8" : ""); }
};

inline std::vector<LanePath> lane_paths() {
  std::vector<LanePath> paths{{dd::CpuTier::baseline, false}, {dd::CpuTier::baseline, true}};
  for (dd::CpuTier t : {dd::CpuTier::avx2, dd::CpuTier::avx512})
    if (t <= dd::cpu_detected_tier()) paths.push_back({t, false});
  return paths;
}

// Holds the module on one path while it lives; the top tier afterwards.
class UseLanePath {
 public:
  explicit UseLanePath(const LanePath& p) {
    dd::cap_cpu_tier(p.tier);
    dd::set_wide_baseline_lanes(p.wide);
  }
  ~UseLanePath() {
    dd::cap_cpu_tier(dd::kTopCpuTier);
    dd::set_wide_baseline_lanes(false);
  }
  UseLanePath(const UseLanePath&) = delete;
  UseLanePath& operator=(const UseLanePath&) = delete;
};
