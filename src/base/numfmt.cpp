// Number formats of messages and text forms.
#include "base/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dd {

// Appends "NaN", "inf" or "-inf" and returns true, so each caller skips digit formatting; a NaN's
// sign is dropped.
static bool special(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return true; }
  if (std::isinf(v)) { out += v > 0 ? "inf" : "-inf"; return true; }
  return false;
}

void append_num(std::string& out, double v) {
  if (special(out, v)) return;
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to v; the buffer
  // is far larger than any such text.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  // s = [-]d[.ddd]e[+-]XX : expand the exponent by hand.
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  auto epos = s.find('e');
  int exp = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i)
    if (s[i] != '.') digits += s[i];
  if (neg) out += '-';
  // A zero has the single digit "0"; the sign was already written, so -0.0 prints "-0".
  if (digits == "0") { out += '0'; return; }
  // Example: 1.5e-7 gives digits "15" and point -6, so "0.00000015"; 1.5e2 gives point 3 ≥ 2
  // digits, so "150"; 9.875e0 splits after one digit.
  int point = exp + 1;  // digits before the decimal point
  int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

std::string fmt_num(double v) {
  std::string s;
  append_num(s, v);
  return s;
}

std::string fmt_num(std::uint64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string fmt_num(std::int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// glibc's printf rounds the exact binary value to nearest, ties to even.
static std::string c_format(const char* spec, int decimals, double v) {
  // A null buffer only measures the length; n + 1 leaves room for the terminator, which resize
  // then drops.
  int n = std::snprintf(nullptr, 0, spec, decimals, v);
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), spec, decimals, v);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

std::string fmt_fixed(double v, int decimals) {
  std::string out;
  if (special(out, v)) return out;
  return c_format("%.*f", decimals, v);
}

std::string fmt_exp(double v, int decimals) {
  std::string out;
  if (special(out, v)) return out;
  std::string s = c_format("%.*e", decimals, v);
  // printf writes "9.88e+02"; the exponent is reparsed and written back as a plain integer, giving
  // "9.88e2".
  auto epos = s.find('e');
  out.assign(s, 0, epos + 1);
  int exp = std::atoi(s.c_str() + epos + 1);
  out += fmt_num(static_cast<std::int64_t>(exp));
  return out;
}

std::string fmt_shape(std::uint64_t rows, std::uint64_t cols) {
  return "(" + fmt_num(rows) + ", " + fmt_num(cols) + ")";
}

}  // namespace dd
