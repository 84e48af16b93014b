// Number formats of messages and text forms.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>

namespace dd {

// Shortest decimal that reads back to the same double, never with an exponent:
// "0.5", "150", "0.0000001", "NaN", "inf", "-inf".
std::string fmt_num(double v);
void append_num(std::string& out, double v);

// Plain decimal integers.
std::string fmt_num(std::uint64_t v);
std::string fmt_num(std::int64_t v);
inline std::string fmt_num(unsigned v) { return fmt_num(static_cast<std::uint64_t>(v)); }
inline std::string fmt_num(int v) { return fmt_num(static_cast<std::int64_t>(v)); }
inline std::string fmt_num(unsigned long long v) { return fmt_num(static_cast<std::uint64_t>(v)); }
inline std::string fmt_num(long long v) { return fmt_num(static_cast<std::int64_t>(v)); }

// Fixed form with `decimals` fraction digits, exactly rounded, ties to even.
std::string fmt_fixed(double v, int decimals);

// Scientific form "9.88e2", "1.00e-4", "0.00e0", exactly rounded.
std::string fmt_exp(double v, int decimals);

// Shape "(rows, cols)".
std::string fmt_shape(std::uint64_t rows, std::uint64_t cols);

// "{}" substitution: fmt("x must be > 0, got {}", x). Numbers use fmt_num,
// strings are inserted verbatim.
namespace detail {
inline void fmt_arg(std::string& out, const std::string& s) { out += s; }
inline void fmt_arg(std::string& out, const char* s) { out += s; }
inline void fmt_arg(std::string& out, double v) { append_num(out, v); }
inline void fmt_arg(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class I>
  requires std::is_integral_v<I>
inline void fmt_arg(std::string& out, I v) { out += fmt_num(v); }
inline void fmt_rest(std::string& out, const char* f) { out += f; }
template <class A, class... R>
void fmt_rest(std::string& out, const char* f, A&& a, R&&... r) {
  const char* p = f;
  while (*p && !(p[0] == '{' && p[1] == '}')) ++p;
  out.append(f, p);
  if (!*p) return;
  fmt_arg(out, a);
  fmt_rest(out, p + 2, r...);
}
}  // namespace detail

template <class... A>
std::string fmt(const char* f, A&&... a) {
  std::string out;
  detail::fmt_rest(out, f, a...);
  return out;
}

}  // namespace dd
