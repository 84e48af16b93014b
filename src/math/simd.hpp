// Which vector extensions this processor offers beyond the x86-64 baseline
// (SSE2), asked once. Code built for them sits in functions with a target
// attribute and is only called when the answer is yes.
#pragma once

namespace dd {

inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
#else
  return false;
#endif
}

}  // namespace dd
