// JSON reader with the reactor file's own error texts and byte positions.
#include "io/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/numfmt.hpp"

namespace dd::json {

namespace {

// Takes the cursor's int results, so any value outside '0'..'9', negative ones included, counts as
// not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// a * 10 + b would exceed max.
template <class T>
bool overflows(T a, T b, T max) {
  // Decides without computing a * 10 + b, so nothing wraps. For UINT64_MAX, max / 10 is
  // 1844674407370955161 and max % 10 is 5: with that a, b = 5 still fits and b = 6 overflows. For
  // INT32_MAX the pair is 214748364 and 7.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// The error carries no offset yet: bracketed or invalid_type_here places it later, and describe
// reports an error still unplaced at the end of the text.
ParseError unplaced(std::string message) { return ParseError(std::move(message), ParseError::kUnplaced); }

// "invalid <what>: <found>, expected <expected>"
ParseError invalid(std::string_view what, std::string_view found, std::string_view expected) {
  std::string m = "invalid ";
  m += what;
  m += ": ";
  m += found;
  m += ", expected ";
  m += expected;
  return unplaced(std::move(m));
}

ParseError invalid_type(std::string_view found, std::string_view expected) { return invalid("type", found, expected); }

ParseError invalid_value(std::string_view found, std::string_view expected) { return invalid("value", found, expected); }

ParseError invalid_length(std::size_t count, std::string_view expected) {
  // count is how many elements were found before the list ended, e.g. "invalid length 1, expected
  // an array of length 2" when a pair holds one number.
  std::string m = "invalid length " + fmt_num(static_cast<std::uint64_t>(count)) + ", expected ";
  m += expected;
  return unplaced(std::move(m));
}

// Encodes one code point as 1 to 4 UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9 (0xC0 | 0xE9 >> 6,
// then 0x80 | 0x29). Callers pass no surrogates and nothing above 0x10FFFF: parse_escape rejects
// them or combines them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for anything that is not a hex digit, which decode_hex_escape turns into "invalid
// escape".
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal magnitude of a syntactically valid JSON number that from_chars found
// out of range: > 0 means it overflowed, otherwise it underflowed to zero.
bool token_overflows(std::string_view tok) {
  // magnitude is the number of integer digits from the first non-zero one, or minus the count of
  // zeros after the point when the integer part is all zeros. The value then lies below
  // 10^(magnitude + exp), so a positive sum means it is at least 1 and can only have overflowed.
  std::size_t k = 0;
  if (k < tok.size() && tok[k] == '-') ++k;
  std::int64_t int_digits = 0, first_nonzero = -1, frac_zeros = 0;
  bool in_frac = false, found = false;
  for (; k < tok.size() && tok[k] != 'e' && tok[k] != 'E'; ++k) {
    char c = tok[k];
    if (c == '.') {
      in_frac = true;
      continue;
    }
    if (!in_frac) {
      if (!found && c != '0') {
        found = true;
        first_nonzero = int_digits;
      }
      ++int_digits;
    } else if (!found) {
      if (c != '0') {
        found = true;
      } else {
        ++frac_zeros;
      }
    }
  }
  std::int64_t magnitude = 0;
  // Example "123.4e306": 3 integer digits from the first non-zero, plus 306, gives 309, an
  // overflow. Example "0.001e-400": two leading fraction zeros give -2, plus -400 gives -402, an
  // underflow.
  if (found) magnitude = first_nonzero >= 0 ? int_digits - first_nonzero : -frac_zeros;
  std::int64_t exp = 0;
  if (k < tok.size()) {
    ++k;
    bool neg = false;
    if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) neg = tok[k++] == '-';
    for (; k < tok.size(); ++k) {
      // Accumulation stops near 10^12. The digit count of any token stays far below that, so a
      // clamped exponent still decides the sign of the sum, and exp cannot wrap.
      if (exp < 1000000000000LL) exp = exp * 10 + (tok[k] - '0');
    }
    if (neg) exp = -exp;
  }
  return magnitude + exp > 0;
}

}  // namespace

std::string position_suffix(std::string_view text, std::size_t offset) {
  // An offset past the end is clamped, so the loop never reads outside text.
  if (offset > text.size()) offset = text.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + fmt_num(line) + " column " + fmt_num(static_cast<std::uint64_t>(offset - line_start));
}

std::string describe(std::string_view text, const ParseError& err) {
  // An error that was never placed is reported at the end of the text.
  return err.message() + position_suffix(text, err.placed() ? err.offset() : text.size());
}

// Rejects overlong forms, encoded surrogates, code points above U+10FFFF, stray continuation bytes
// and sequences cut off by the end of the input.
bool valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t k = 0;
  while (k < n) {
    unsigned char c = s[k];
    if (c < 0x80) {
      ++k;
      continue;
    }
    std::size_t len;
    // By default the second byte may be any continuation byte. The lead-byte cases below narrow
    // this range where the lead alone cannot rule out bad values.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0x80..0xBF are continuation
    // bytes, so both fall to the rejecting else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Checked before any continuation byte is read, so a truncated sequence at the end never reads
    // past n.
    if (n - k < len) return false;
    if (s[k + 1] < lo || s[k + 1] > hi) return false;
    for (std::size_t t = 2; t < len; ++t) {
      if (s[k + t] < 0x80 || s[k + t] > 0xBF) return false;
    }
    k += len;
  }
  return true;
}

std::string unexpected_float(double v) {
  std::string digits = fmt_num(v);
  // Only a finite value whose formatted text has no point gets ".0", so the message reads as a
  // float.
  if (digits.find('.') == std::string::npos && std::isfinite(v)) digits += ".0";
  return "floating point `" + digits + "`";
}

namespace {

// A string in double quotes for an error text: \0 \t \r \n \\ \" escaped,
// other control characters as \u{hex}.
std::string debug_quote(std::string_view s) {
  // Decodes each sequence leniently, without validating it. This lets error text show arbitrary
  // string contents.
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t k = 0;
  while (k < s.size()) {
    unsigned char c = p[k];
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // A sequence cut off by the end of s is shortened so the loop only reads bytes that exist.
    if (k + len > s.size()) len = s.size() - k;
    for (std::size_t t = 1; t < len; ++t) cp = (cp << 6) | (p[k + t] & 0x3F);
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          std::string h;
          // Digits are prepended from the lowest nibble up. The h.empty() test guarantees at least
          // one digit.
          for (std::uint32_t v = cp; v != 0 || h.empty(); v >>= 4) h.insert(h.begin(), hex[v & 0xF]);
          out += "\\u{" + h + "}";
        } else {
          out.append(s.substr(k, len));
        }
    }
    k += len;
  }
  out += '"';
  return out;
}
}  // namespace

// ---------------------------------------------------------------------------
// Cursor primitives

int Reader::skip_ws() {
  // Returns the next non-whitespace byte as an unsigned value without consuming it, or -1 at the
  // end. Only the four JSON whitespace characters are skipped.
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

void Reader::fail_peek(std::string_view message) const {
  // The error is placed one past the cursor, as if the byte under it had been consumed, but never
  // past the end of the text.
  std::size_t at = index_ + 1 < text_.size() ? index_ + 1 : text_.size();
  throw ParseError(std::string(message), at);
}

void Reader::fail_here(std::string_view message) const { throw ParseError(std::string(message), index_); }

// The first letter of the literal was already eaten by the caller. An early end and a mismatch
// give different messages, both placed at the cursor after the byte just taken.
void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next_char();
    if (c < 0) fail_here("EOF while parsing a value");
    if (c != static_cast<unsigned char>(expected)) fail_here("expected ident");
  }
}

// The value at the cursor is of the wrong kind: read it (to describe it and to
// place the error after it) and build the invalid-type error.
ParseError Reader::invalid_type_here(std::string_view expected) {
  // A placeholder that each case overwrites. Scalars are read in full, so the final place(index_)
  // points just after the offending value. '[' and '{' are not consumed, so they are placed at the
  // bracket.
  ParseError err = unplaced("");
  switch (peek_or_null()) {
    case 'n':
      eat();
      parse_ident("ull");
      err = invalid_type("null", expected);
      break;
    case 't':
      eat();
      parse_ident("rue");
      err = invalid_type("boolean `true`", expected);
      break;
    case 'f':
      eat();
      parse_ident("alse");
      err = invalid_type("boolean `false`", expected);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      // start keeps the '-' so convert hands the whole token to from_chars.
      std::size_t start = index_;
      bool positive = peek() != '-';
      if (!positive) eat();
      Number n = parse_integer(positive, start);
      if (n.kind == Number::Kind::U64) {
        err = invalid_type("integer `" + fmt_num(n.u) + "`", expected);
      } else if (n.kind == Number::Kind::I64) {
        err = invalid_type("integer `" + fmt_num(n.i) + "`", expected);
      } else {
        err = invalid_type(unexpected_float(n.f), expected);
      }
      break;
    }
    case '"': {
      eat();
      std::string s = parse_str();
      err = invalid_type("string " + debug_quote(s), expected);
      break;
    }
    case '[':
      err = invalid_type("sequence", expected);
      break;
    case '{':
      err = invalid_type("map", expected);
      break;
    default:
      fail_peek("expected value");
  }
  err.place(index_);
  return err;
}

// ---------------------------------------------------------------------------
// Numbers. Syntax and error positions follow the scan below; the value of a
// non-integral number is converted once, correctly rounded, from its text.

Reader::Number Reader::parse_integer(bool positive, std::size_t start) {
  // A leading zero followed by another digit, as in "01", is rejected.
  int c = next_char();
  if (c < 0) fail_here("EOF while parsing a value");
  if (c == '0') {
    if (is_digit(peek_or_null())) fail_peek("invalid number");
    return parse_number(positive, 0, start);
  }
  if (c >= '1' && c <= '9') {
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    while (true) {
      int d = peek_or_null();
      if (!is_digit(d)) return parse_number(positive, significand, start);
      std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
      // At 20 digits, e.g. 18446744073709551616, the integer no longer fits. The remaining digits
      // go down the float path, which reconverts the whole token from start.
      if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
        Number n{Number::Kind::F64};
        n.f = parse_long_integer(positive, start);
        return n;
      }
      eat();
      significand = significand * 10 + digit;
    }
  }
  // Reached for a non-digit after '-', e.g. "-x". The byte was already consumed, so the error
  // lands just after it.
  fail_here("invalid number");
}

Reader::Number Reader::parse_number(bool positive, std::uint64_t significand, std::size_t start) {
  int c = peek_or_null();
  Number n{Number::Kind::F64};
  if (c == '.') {
    // nonzero records whether a non-zero digit has been seen. parse_exponent uses it to tell
    // overflow from zero when an exponent is absurdly long.
    n.f = parse_decimal(positive, significand != 0, start);
  } else if (c == 'e' || c == 'E') {
    n.f = parse_exponent(positive, significand != 0, start);
  } else if (positive) {
    n.kind = Number::Kind::U64;
    n.u = significand;
  } else {
    // Two's-complement negation; a non-negative result means the value is
    // below the signed range, or is -0: both are read as floats.
    std::int64_t neg = static_cast<std::int64_t>(0 - significand);
    // Modular negation: a significand of 5 gives -5 (I64), and 2^63 gives INT64_MIN, still I64.
    // 2^63 + 1 wraps to a positive value and 0 stays 0, so both become floats, making "-0" the
    // double -0.0.
    if (neg >= 0) {
      n.f = -static_cast<double>(significand);
    } else {
      n.kind = Number::Kind::I64;
      n.i = neg;
    }
  }
  return n;
}

// Only reached after 20 digits, at least one of them non-zero, hence nonzero is true for what
// follows.
double Reader::parse_long_integer(bool positive, std::size_t start) {
  while (true) {
    int c = peek_or_null();
    if (is_digit(c)) {
      eat();
    } else if (c == '.') {
      return parse_decimal(positive, true, start);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, true, start);
    } else {
      return convert(positive, start);
    }
  }
}

// At least one digit must follow the point. A seen non-zero fraction digit sets nonzero even when
// the integer part was 0.
double Reader::parse_decimal(bool positive, bool nonzero, std::size_t start) {
  eat();  // '.'
  bool any = false;
  while (is_digit(peek_or_null())) {
    if (peek() != '0') nonzero = true;
    eat();
    any = true;
  }
  if (!any) {
    // A byte that cannot continue the number is reported differently from the end of the input.
    // Both are placed one past the cursor.
    if (peek() >= 0) fail_peek("invalid number");
    fail_peek("EOF while parsing a value");
  }
  int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, nonzero, start);
  return convert(positive, start);
}

// The exponent is accumulated in an int32 only to detect absurd lengths. The value itself always
// comes from convert over the token text.
double Reader::parse_exponent(bool positive, bool nonzero, std::size_t start) {
  eat();  // 'e'
  bool positive_exp = true;
  int s = peek_or_null();
  if (s == '+') {
    eat();
  } else if (s == '-') {
    eat();
    positive_exp = false;
  }
  int c = next_char();
  if (c < 0) fail_here("EOF while parsing a value");
  if (!is_digit(c)) fail_here("invalid number");
  std::int32_t exp = c - '0';
  while (is_digit(peek_or_null())) {
    std::int32_t digit = peek() - '0';
    eat();
    // The digit was already eaten, and the rest of the digits are eaten too, so the cursor ends
    // after the token. "1e99999999999" fails here, while "0e99999999999" and "1e-99999999999"
    // yield a signed zero without from_chars.
    if (overflows<std::int32_t>(exp, digit, INT32_MAX)) {
      // An exponent beyond any float: a non-zero value with a positive
      // exponent is out of range, anything else is zero.
      if (nonzero && positive_exp) fail_here("number out of range");
      while (is_digit(peek_or_null())) eat();
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  return convert(positive, start);
}

// Converts [start, index_) in one correctly rounded step. An out-of-range result is either an
// error (overflow) or a signed zero (underflow), decided by the token's own magnitude and
// exponent.
double Reader::convert(bool positive, std::size_t start) {
  const char* first = text_.data() + start;
  const char* last = text_.data() + index_;
  double v = 0.0;
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range) {
    if (token_overflows(std::string_view(first, static_cast<std::size_t>(last - first)))) {
      fail_here("number out of range");
    }
    return positive ? 0.0 : -0.0;
  }
  // Any other conversion failure, or a conversion that stops short of the scanned token, is
  // reported as an invalid number.
  if (res.ec != std::errc() || res.ptr != last) fail_here("invalid number");
  return v;
}

// ---------------------------------------------------------------------------
// Strings

std::uint32_t Reader::decode_hex_escape() {
  // With fewer than four bytes left, the cursor jumps to the end so the EOF error is placed there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    fail_here("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    // Each byte is consumed before it is checked, so a bad hex digit is placed just after itself.
    int v = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (v < 0) fail_here("invalid escape");
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return n;
}

void Reader::parse_escape(std::string& out) {
  int c = next_char();
  if (c < 0) fail_here("EOF while parsing a string");
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail_here("invalid escape");
  }
  std::uint32_t n = decode_hex_escape();
  // A trailing surrogate may only appear as the second half of a pair.
  if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
  // Anything outside the leading-surrogate range is a complete BMP character.
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (peek() < 0) {
    index_ = text_.size();
    fail_here("EOF while parsing a string");
  }
  // The character that breaks the pair is taken before failing, so the
  // position points just after it like every other error inside a string.
  if (peek() != '\\') {
    eat();
    fail_here("unexpected end of hex escape");
  }
  eat();
  // The cursor is already at the end here, so no jump is needed.
  if (peek() < 0) fail_here("EOF while parsing a string");
  if (peek() != 'u') {
    eat();
    fail_here("unexpected end of hex escape");
  }
  eat();
  std::uint32_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
  std::uint32_t cp = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  if (cp > 0x10FFFF) fail_here("invalid unicode code point");
  append_utf8(out, cp);
}

// Plain bytes are scanned fast and copied in runs starting at start. Non-ASCII bytes pass through
// unchanged, since UTF-8 validity is valid_utf8's job. Only escapes, the closing quote and control
// bytes stop the scan.
std::string Reader::parse_str() {
  std::string out;
  std::size_t start = index_;
  while (true) {
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) fail_here("EOF while parsing a string");
    char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      parse_escape(out);
      start = index_;
      continue;
    }
    // The control byte is consumed first so the error is placed just after it.
    ++index_;
    fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

void Reader::ignore_escape() {
  int c = next_char();
  if (c < 0) fail_here("EOF while parsing a string");
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return;
    case 'u':
      (void)decode_hex_escape();
      return;
    default:
      fail_here("invalid escape");
  }
}

// Same scan as parse_str but nothing is copied.
void Reader::ignore_str() {
  while (true) {
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) fail_here("EOF while parsing a string");
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      return;
    }
    if (c == '\\') {
      ++index_;
      ignore_escape();
      continue;
    }
    fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// ---------------------------------------------------------------------------
// Skipping a value of no interest: an explicit stack of open brackets, so the
// nesting depth is bounded by memory, not by the call stack.

void Reader::ignore_integer() {
  // The first byte is consumed even when it is not a digit, so an invalid number is placed after
  // it. For a negative number the caller has already eaten the '-'.
  int c = peek_or_null();
  if (index_ < text_.size()) ++index_;
  if (c == '0') {
    if (is_digit(peek_or_null())) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    fail_here("invalid number");
  }
  int d = peek_or_null();
  if (d == '.') {
    ignore_decimal();
  } else if (d == 'e' || d == 'E') {
    ignore_exponent();
  }
}

void Reader::ignore_decimal() {
  eat();
  bool any = false;
  while (is_digit(peek_or_null())) {
    eat();
    any = true;
  }
  if (!any) fail_peek("invalid number");
  int c = peek_or_null();
  if (c == 'e' || c == 'E') ignore_exponent();
}

void Reader::ignore_exponent() {
  eat();
  int s = peek_or_null();
  if (s == '+' || s == '-') eat();
  int c = peek_or_null();
  // As in ignore_integer, the byte after 'e' and any sign is taken before the digit check, placing
  // the error after it.
  if (index_ < text_.size()) ++index_;
  if (!is_digit(c)) fail_here("invalid number");
  while (is_digit(peek_or_null())) eat();
}

// enclosing names the container whose next element (or closing bracket) comes up, and stack holds
// the containers around it. Skipping "[1,[2]]": '[' opens; 1 is read and its ',' taken; the inner
// '[' pushes the outer one; 2 is read; then both ']' close in the inner loop and, with the stack
// empty, the function returns.
void Reader::skip_value() {
  std::vector<char> stack;
  char enclosing = 0;  // 0: none
  while (true) {
    int c = skip_ws();
    if (c < 0) fail_peek("EOF while parsing a value");
    char frame = 0;
    switch (c) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '-': eat(); ignore_integer(); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        ignore_integer();
        break;
      case '"': eat(); ignore_str(); break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        fail_peek("expected value");
    }
    bool accept_comma;
    // A bracket just opened takes either its first element or an immediate close, never a comma.
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      // A scalar outside any container is the whole value.
      return;
    }
    // Close as many brackets as follow, or stop at the next element.
    while (true) {
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        // At the end of the input, the missing bracket's kind picks the message. Anything that
        // neither closes nor, where allowed, separates is an error. Right after an opening bracket
        // it is instead the first element.
        if (d < 0) fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      eat();
      // Closing the outermost bracket ends the skip, and each other closed bracket is itself an
      // element of its parent, so a comma may follow.
      if (stack.empty()) return;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // In an object, every element, the first included, is a string key and a colon before the
    // value.
    if (frame == '{') {
      int k = skip_ws();
      if (k < 0) fail_peek("EOF while parsing an object");
      if (k != '"') fail_peek("key must be a string");
      eat();
      ignore_str();
      int colon = skip_ws();
      if (colon < 0) fail_peek("EOF while parsing an object");
      if (colon != ':') fail_peek("expected `:`");
      eat();
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------
// Typed values

double Reader::read_f64() {
  // Integers are widened to double, which rounds U64 values above 2^53. Anything not starting like
  // a number is read in full only to describe it in the error.
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  std::size_t start = index_;
  if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number n = parse_integer(c != '-', start);
    switch (n.kind) {
      case Number::Kind::U64: return static_cast<double>(n.u);
      case Number::Kind::I64: return static_cast<double>(n.i);
      case Number::Kind::F64: return n.f;
    }
  }
  throw invalid_type_here(kF64Word);
}

std::uint64_t Reader::read_u64() {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  std::size_t start = index_;
  if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number n = parse_integer(c != '-', start);
    if (n.kind == Number::Kind::U64) return n.u;
    // A negative integer is an invalid value and a float an invalid type, both placed just after
    // the number. "-0" reads as the float -0.0, so it gets the type error.
    ParseError err = n.kind == Number::Kind::I64 ? invalid_value("integer `" + fmt_num(n.i) + "`", kU64Word)
                                                 : invalid_type(unexpected_float(n.f), kU64Word);
    err.place(index_);
    throw err;
  }
  throw invalid_type_here(kU64Word);
}

std::string Reader::read_string() {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c == '"') {
    eat();
    return parse_str();
  }
  throw invalid_type_here("a string");
}

bool Reader::take_null() {
  // Consumes only when the next byte is 'n'. Then anything other than "null" fails through
  // parse_ident instead of returning false.
  if (skip_ws() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

void Reader::finish() {
  // Only whitespace may follow the top-level value.
  if (skip_ws() >= 0) fail_peek("trailing characters");
}

// ---------------------------------------------------------------------------
// Arrays and objects

int Reader::after_separator(int c, bool& first, std::string_view expected, std::string_view eof) {
  // The first element takes no comma and every later one needs one. Returns the byte after the
  // comma and any whitespace. For "[1 2", the second call sees '2' and fails with `expected`.
  if (c == ',' && !first) {
    eat();
    return skip_ws();
  }
  if (c < 0) fail_peek(eof);
  if (!first) fail_peek(expected);
  first = false;
  return c;
}

bool Reader::next_element(bool& first) {
  int c = skip_ws();
  // ']' is left for end_seq to consume.
  if (c == ']') return false;
  c = after_separator(c, first, "expected `,` or `]`", "EOF while parsing a list");
  // A comma directly followed by ']' is a trailing comma.
  if (c == ']') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  return true;
}

std::optional<std::string> Reader::next_key(bool& first) {
  int c = skip_ws();
  if (c == '}') return std::nullopt;
  c = after_separator(c, first, "expected `,` or `}`", "EOF while parsing an object");
  if (c == '"') {
    eat();
    return parse_str();
  }
  // '}' right after a comma is a trailing comma. Any other non-quote byte is a key of the wrong
  // kind.
  if (c == '}') fail_peek("trailing comma");
  if (c >= 0) fail_peek("key must be a string");
  fail_peek("EOF while parsing a value");
}

void Reader::parse_colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c >= 0) fail_peek("expected `:`");
  fail_peek("EOF while parsing an object");
}

void Reader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return;
  }
  // The body took every element it wanted, so an extra element is reported as trailing characters,
  // and a comma directly before ']' as a trailing comma. For a pair, "[1,2,3]" fails here.
  if (c == ',') {
    eat();
    if (skip_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c >= 0) fail_peek("trailing characters");
  fail_peek("EOF while parsing a list");
}

void Reader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return;
  }
  // Reaching a comma here is a trailing comma.
  if (c == ',') fail_peek("trailing comma");
  if (c >= 0) fail_peek("trailing characters");
  fail_peek("EOF while parsing an object");
}

namespace {

// Runs the body of a bracketed value, then the closing check; the body's
// failure wins over the closing one, and a failure without an offset of its
// own is placed where the closing check left the cursor.
template <class Body, class Close>
void bracketed(Body&& body, Close&& close, const Reader& reader) {
  // close runs even when body failed, so the cursor moves to where the closing check stops. place
  // fills in only an error without an offset: a missing field is placed just after the '}' that
  // end_map consumed.
  std::optional<ParseError> err;
  try {
    body();
  } catch (ParseError& e) {
    err = std::move(e);
  }
  try {
    close();
  } catch (ParseError& e) {
    if (!err) err = std::move(e);
  }
  if (err) {
    err->place(reader.offset());
    throw std::move(*err);
  }
}

}  // namespace

// Accepts the record either as a positional array or as an object keyed by field name.
// read_field(k) must read exactly one value for field k.
void Reader::read_record(std::string_view struct_name, std::string_view length_expectation,
                         std::span<const RecordField> fields, const std::function<void(std::size_t)>& read_field) {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c == '[') {
    eat();
    bracketed(
        [&] {
          bool first = true;
          for (std::size_t k = 0; k < fields.size(); ++k) {
            // Once the list has ended, next_element keeps returning false, so every remaining
            // field is checked. Optional ones are left unread, and the first required one gives
            // the length error with k elements found.
            if (next_element(first)) {
              read_field(k);
            } else if (!fields[k].optional) {
              throw invalid_length(k, length_expectation);
            }
          }
        },
        [&] { end_seq(); }, *this);
    return;
  }
  if (c == '{') {
    eat();
    bracketed(
        [&] {
          std::vector<bool> seen(fields.size(), false);
          bool first = true;
          while (auto key = next_key(first)) {
            std::size_t k = 0;
            while (k < fields.size() && fields[k].name != *key) ++k;
            if (k < fields.size()) {
              // Thrown before the colon is read. bracketed then places it where end_map's check
              // leaves the cursor, after the repeated key.
              if (seen[k]) throw unplaced("duplicate field `" + std::string(fields[k].name) + "`");
              seen[k] = true;
              parse_colon();
              read_field(k);
            } else {
              parse_colon();
              // Unknown keys are accepted and their values skipped, whatever their nesting.
              skip_value();
            }
          }
          // Checked only after the closing brace was reached, so an error inside a later field
          // wins over a missing field.
          for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!seen[k] && !fields[k].optional) {
              throw unplaced("missing field `" + std::string(fields[k].name) + "`");
            }
          }
        },
        [&] { end_map(); }, *this);
    return;
  }
  // Neither bracket: the value is read only to name its kind in the error.
  throw invalid_type_here("struct " + std::string(struct_name));
}

// read_element is called once per element and must consume exactly one value.
void Reader::read_sequence(const std::function<void()>& read_element) {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '[') throw invalid_type_here("a sequence");
  eat();
  bracketed(
      [&] {
        bool first = true;
        while (next_element(first)) read_element();
      },
      [&] { end_seq(); }, *this);
}

void Reader::read_u64_pair(std::uint64_t out[2]) {
  static constexpr std::string_view kExpect = "an array of length 2";
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '[') throw invalid_type_here(kExpect);
  eat();
  bracketed(
      [&] {
        bool first = true;
        for (std::size_t k = 0; k < 2; ++k) {
          // Fewer than two numbers give an invalid length with the count found. More than two are
          // caught by end_seq. out must hold two values.
          if (!next_element(first)) throw invalid_length(k, kExpect);
          out[k] = read_u64();
        }
      },
      [&] { end_seq(); }, *this);
}

}  // namespace dd::json
