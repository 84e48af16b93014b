// ZIP directory, entry inflation with CRC-32, and the .npy reader.
#include "io/npz_archive.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <zlib.h>

#include "base/memory.hpp"
#include "base/numfmt.hpp"
#include "io/bounded_file.hpp"

namespace dd::npz {

namespace {

// ---------------------------------------------------------------- reasons

std::string zip_reason(std::string_view text) { return "zip file error: " + std::string(text); }
// Reasons nest, so a missing end record reads "zip file error: invalid Zip archive: Could not find
// EOCD".
std::string zip_invalid(std::string_view detail) { return zip_reason("invalid Zip archive: " + std::string(detail)); }
std::string npy_reason(std::string_view text) {
  return "error reading npy file in npz archive: " + std::string(text);
}
// Header reasons carry two prefixes, e.g. "error reading npy file in npz archive: error parsing
// header: newline missing at end of header".
std::string npy_header(std::string_view detail) { return npy_reason("error parsing header: " + std::string(detail)); }

// ------------------------------------------------------- little-endian reads

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Two le32 reads with the low word first, so all eight bytes are read little-endian whatever the
// host byte order.
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// [off, off + len) lies inside a buffer of `size` bytes.
bool fits(std::uint64_t off, std::uint64_t len, std::uint64_t size) { return off <= size && len <= size - off; }

// Each is compared with an le32 read at the start of its record.
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;

// ------------------------------------------------------ Python literal values

struct PyValue {
  // The default kind is None, so the empty value that fail() returns is a None.
  enum class Kind { Str, Int, Float, Bool, None, Tuple, List, Dict };
  Kind kind = Kind::None;
  // Int text is normalized by number(): underscores and a leading plus are dropped and leading
  // zeros are stripped, so "+0_07" is stored as "7".
  std::string text;             // Str: contents; Int/Float: source digits
  bool boolean = false;
  // For a Dict, a key sits at each even index and its value directly after it; duplicate keys stay
  // as separate pairs.
  std::vector<PyValue> items;   // Tuple, List; Dict as key, value, key, value...
};

std::string py_repr(const PyValue& v);

// Renders a string as a Python-style quoted literal for error messages.
std::string str_repr(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Single quotes are used unless the text contains a single quote and no double quote. So it's
  // becomes "it's", while text holding both kinds keeps single quotes and escapes them.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    // Only the chosen quote and the backslash need a backslash; the other quote passes through
    // unchanged.
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// Formats a parsed value back as Python literal text for error messages, recursing into
// containers.
std::string py_repr(const PyValue& v) {
  switch (v.kind) {
    case PyValue::Kind::Str: return str_repr(v.text);
    case PyValue::Kind::Int:
    // Numbers print their normalized source text, so 1_0 prints as 10 and 1.50 stays 1.50.
    case PyValue::Kind::Float: return v.text;
    case PyValue::Kind::Bool: return v.boolean ? "True" : "False";
    case PyValue::Kind::None: return "None";
    case PyValue::Kind::Tuple:
    case PyValue::Kind::List: {
      const bool tuple = v.kind == PyValue::Kind::Tuple;
      std::string out = tuple ? "(" : "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(v.items[i]);
      }
      // A one-item tuple keeps its comma, as Python prints it: (3,).
      if (tuple && v.items.size() == 1) out += ",";
      out += tuple ? ")" : "]";
      return out;
    }
    case PyValue::Kind::Dict: {
      std::string out = "{";
      // Walks key/value pairs; the i + 1 bound stops before an unpaired trailing item.
      for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
        if (i) out += ", ";
        out += py_repr(v.items[i]) + ": " + py_repr(v.items[i + 1]);
      }
      return out + "}";
    }
  }
  return {};
}

// Recursive-descent reader of the literal forms an .npy header uses.
class LiteralParser {
 public:
  // Only a view is stored, so the text must outlive the parser.
  explicit LiteralParser(std::string_view s) : s_(s) {}

  // The whole text as one value, or an error detail.
  std::variant<PyValue, std::string> parse_all() {
    // On failure value() returns an empty value; error_ decides the result.
    auto v = value(0);
    if (!error_.empty()) return error_;
    skip_ws();
    // Positions in messages are zero-based byte indexes into the header text.
    if (pos_ != s_.size()) return fmt("unexpected character at position {}", pos_);
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  // Holds the first failure only. When it is non-empty the whole parse has failed and every
  // partial value is thrown away.
  std::string error_;

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Keeps the earliest message, so an inner failure is not replaced by the failures of the callers
  // that unwind after it.
  PyValue fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return {};
  }
  // Matches whole identifiers only. "Truex" or "None_" do not match, and the cursor moves only on
  // a match.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    const std::size_t end = pos_ + w.size();
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
    pos_ = end;
    return true;
  }

  PyValue value(int depth) {
    // Caps recursion: containers call value(depth + 1), so an item inside 65 nested brackets fails
    // here instead of exhausting the stack.
    if (depth > 64) return fail("nesting too deep");
    skip_ws();
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    const char c = s_[pos_];
    if (c == '\'' || c == '"') return string();
    if (c == '(' || c == '[') return sequence(depth, c == '(' ? ')' : ']');
    if (c == '{') return dict(depth);
    // A leading '.' starts a number, so .5 is read; number() reports a lone sign or dot.
    if (c == '-' || c == '+' || (c >= '0' && c <= '9') || c == '.') return number();
    PyValue v;
    if (word("True")) {
      v.kind = PyValue::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (word("False")) {
      v.kind = PyValue::Kind::Bool;
      return v;
    }
    // A default PyValue already has kind None.
    if (word("None")) return v;
    return fail(fmt("unexpected character at position {}", pos_));
  }

  // Starts with the cursor on the opening quote. It accepts only the escapes listed below, and a
  // raw newline before the closing quote counts as unterminated.
  PyValue string() {
    const char quote = s_[pos_++];
    PyValue v;
    v.kind = PyValue::Kind::Str;
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char c = s_[pos_++];
      if (c == quote) break;
      if (c == '\n') return fail("unterminated string");
      if (c != '\\') {
        v.text += c;
        continue;
      }
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '\\': v.text += '\\'; break;
        case '\'': v.text += '\''; break;
        case '"': v.text += '"'; break;
        case 'n': v.text += '\n'; break;
        case 'r': v.text += '\r'; break;
        case 't': v.text += '\t'; break;
        // Only a single zero is taken; it is not an octal escape.
        case '0': v.text += '\0'; break;
        // Needs exactly two hex digits of either case, so \x41 yields the byte 0x41 and \x4 fails.
        case 'x': {
          if (pos_ + 2 > s_.size()) return fail("invalid escape in string");
          int code = 0;
          for (int k = 0; k < 2; ++k) {
            const char h = s_[pos_++];
            int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return fail("invalid escape in string");
            code = code * 16 + d;
          }
          // The code 0..255 is stored as one raw byte, not encoded as UTF-8.
          v.text += static_cast<char>(code);
          break;
        }
        default: return fail("invalid escape in string");
      }
    }
    return v;
  }

  // A lenient scan over digits, '.', 'e'/'E' and '_'. Forms such as "1.2.3" are not validated and
  // become a Float holding that text.
  PyValue number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
    bool digits = false, is_float = false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        digits = true;
      } else if (c == '.' || c == 'e' || c == 'E') {
        is_float = true;
        // A sign right after an exponent marker is skipped here and the marker by the ++pos_
        // below, so 1e-5 is scanned whole; a sign anywhere else ends the number.
        if ((c == 'e' || c == 'E') && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '-' || s_[pos_ + 1] == '+')) ++pos_;
      } else if (c != '_') {
        break;
      }
      ++pos_;
    }
    // A lone "-", "+" or "." has no digits and is refused.
    if (!digits) return fail(fmt("invalid number at position {}", start));
    PyValue v;
    v.kind = is_float ? PyValue::Kind::Float : PyValue::Kind::Int;
    std::string t;
    for (std::size_t k = start; k < pos_; ++k) {
      // Underscores and a leading plus are dropped; a minus is kept.
      if (s_[k] != '_' && !(k == start && s_[k] == '+')) t += s_[k];
    }
    if (!is_float) {
      // Python writes integers without leading zeros or a plus sign.
      std::size_t d = t[0] == '-' ? 1 : 0;
      while (d + 1 < t.size() && t[d] == '0') t.erase(d, 1);
      // The zero-stripping loop keeps one digit, so "-007" becomes "-7", "000" becomes "0", and
      // "-0" is folded to "0".
      if (t == "-0") t = "0";
    }
    v.text = std::move(t);
    return v;
  }

  // Starts on the opening bracket. Items need commas between them, and one trailing comma before
  // the close is allowed.
  PyValue sequence(int depth, char close) {
    ++pos_;
    PyValue v;
    v.kind = close == ')' ? PyValue::Kind::Tuple : PyValue::Kind::List;
    bool trailing_comma = false;
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] == close) {
        ++pos_;
        break;
      }
      // A second item without a comma fails, so "[1 2]" reports the position of the 2.
      if (!v.items.empty() && !trailing_comma) return fail(fmt("expected ',' at position {}", pos_));
      v.items.push_back(value(depth + 1));
      if (!error_.empty()) return {};
      skip_ws();
      // The comma is remembered both to allow the close right after it and to tell (x,) from a
      // bare (x).
      trailing_comma = pos_ < s_.size() && s_[pos_] == ',';
      if (trailing_comma) ++pos_;
    }
    // "(x)" without a comma is just x in parentheses.
    if (v.kind == PyValue::Kind::Tuple && v.items.size() == 1 && !trailing_comma) return v.items[0];
    return v;
  }

  // Keys may be any literal and duplicates are kept in order; parse_header's loop lets the last
  // one win.
  PyValue dict(int depth) {
    ++pos_;
    PyValue v;
    v.kind = PyValue::Kind::Dict;
    // Starts true so that the first key needs no comma before it.
    bool comma = true;
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (!comma) return fail(fmt("expected ',' at position {}", pos_));
      v.items.push_back(value(depth + 1));
      if (!error_.empty()) return {};
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail(fmt("expected ':' at position {}", pos_));
      ++pos_;
      v.items.push_back(value(depth + 1));
      if (!error_.empty()) return {};
      skip_ws();
      comma = pos_ < s_.size() && s_[pos_] == ',';
      if (comma) ++pos_;
    }
    return v;
  }
};

// Decimal digits of a non-negative integer literal as u64, if it fits.
std::optional<std::uint64_t> to_u64(const std::string& digits) {
  // A negative Int is refused. Normalized Int text holds only digits after any minus.
  if (digits.empty() || digits[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits exactly when v <= (max - d) / 10, so "18446744073709551616" is refused and
    // one less is accepted.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct Header {
  PyValue descr;
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;
  // Counted from the first byte of the entry: magic, version, length field and header text.
  std::size_t data_offset = 0;  // bytes before the values
};

// Needs the header's bytes, all of them; `size` may cover more than the header.
// On failure returns the full reason. `eof` is set when the bytes ran out.
std::variant<Header, std::string> parse_header(const std::uint8_t* p, std::size_t size, bool& eof) {
  // eof separates "more bytes may still complete the header" from definite errors, which lets
  // NpySink wait for more input.
  eof = false;
  static const std::uint8_t magic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (size < 6) {
    eof = true;
    return npy_reason("I/O error: failed to fill whole buffer");
  }
  if (std::memcmp(p, magic, 6) != 0) return npy_header("start does not match magic string");
  if (size < 8) {
    eof = true;
    return npy_reason("I/O error: failed to fill whole buffer");
  }
  // Versions 1.0, 2.0 and 3.0 are the only ones accepted.
  const unsigned major = p[6], minor = p[7];
  if (!((major == 1 || major == 2 || major == 3) && minor == 0)) {
    return npy_header(fmt("unknown version number: {}.{}", major, minor));
  }
  // Version 1 has a u16 length and later versions a u32, so the text starts at byte 10 or 12. For
  // example, version 1 with header_len 118 gives data_offset 128.
  const std::size_t len_bytes = major == 1 ? 2 : 4;
  if (size < 8 + len_bytes) {
    eof = true;
    return npy_reason("I/O error: failed to fill whole buffer");
  }
  const std::uint64_t header_len = major == 1 ? le16(p + 8) : le32(p + 8);
  const std::size_t start = 8 + len_bytes;
  if (!fits(start, header_len, size)) {
    eof = true;
    return npy_reason("I/O error: failed to fill whole buffer");
  }
  const std::string_view text(reinterpret_cast<const char*>(p + start), static_cast<std::size_t>(header_len));
  if (major != 3) {
    for (unsigned char c : text) {
      if (c >= 0x80) {
        return npy_header("non-ascii in array format string; this is not supported in .npy format versions 1.0 and 2.0");
      }
    }
  } else {
    // Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
    std::size_t i = 0;
    while (i < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Sequence length from the lead byte: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. A
      // continuation byte or 0xF8 and up gives 0, which is invalid.
      std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // Leads 0xC0 and 0xC1 can only encode overlong two-byte forms, and leads above 0xF4 only
      // values past U+10FFFF.
      bool valid = n != 0 && i + n <= text.size() && !(n == 2 && c < 0xC2) && !(c > 0xF4);
      std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; valid && k < n; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Three-byte forms below U+0800 are overlong; U+D800..U+DFFF are surrogates.
      if (valid && n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
      if (valid && n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) valid = false;
      // The index is a byte offset within the header text.
      if (!valid) return npy_header(fmt("error parsing array format string as UTF-8: invalid utf-8 sequence starting at index {}", i));
      i += n;
    }
  }
  // The text must end with a line feed; the parser then skips it as whitespace.
  if (text.empty() || text.back() != '\n') return npy_header("newline missing at end of header");

  auto parsed = LiteralParser(text).parse_all();
  if (parsed.index() == 1) return npy_header("error parsing metadata dict: " + std::get<1>(parsed));
  const PyValue& dict = std::get<0>(parsed);
  // Any other literal, even a valid one such as a list, is refused.
  if (dict.kind != PyValue::Kind::Dict) return npy_header("metadata is not a dict: " + py_repr(dict));

  Header h;
  bool have_descr = false, have_order = false, have_shape = false;
  // Only the three string keys are allowed. A repeated key overwrites the earlier one, and shape
  // is cleared before it is refilled, so the last occurrence wins.
  for (std::size_t i = 0; i + 1 < dict.items.size(); i += 2) {
    const PyValue& key = dict.items[i];
    const PyValue& val = dict.items[i + 1];
    const bool str_key = key.kind == PyValue::Kind::Str;
    // descr is taken as any literal here; descriptor_order checks it later against the requested
    // element type.
    if (str_key && key.text == "descr") {
      h.descr = val;
      have_descr = true;
    } else if (str_key && key.text == "fortran_order") {
      if (val.kind != PyValue::Kind::Bool) return npy_header("illegal value for key fortran_order: " + py_repr(val));
      h.fortran_order = val.boolean;
      have_order = true;
    } else if (str_key && key.text == "shape") {
      if (val.kind != PyValue::Kind::Tuple && val.kind != PyValue::Kind::List) {
        return npy_header("illegal value for key shape: " + py_repr(val));
      }
      h.shape.clear();
      for (const PyValue& d : val.items) {
        std::optional<std::uint64_t> n;
        // Each dimension must be an Int literal that fits u64, so (3, -1) or (2.0,) are refused.
        // An empty () is accepted and gives rank 0.
        if (d.kind == PyValue::Kind::Int) n = to_u64(d.text);
        if (!n) return npy_header("illegal value for key shape: " + py_repr(val));
        h.shape.push_back(*n);
      }
      have_shape = true;
    } else {
      return npy_header("unknown key: " + py_repr(key));
    }
  }
  if (!have_descr) return npy_header("missing key: descr");
  if (!have_order) return npy_header("missing key: fortran_order");
  if (!have_shape) return npy_header("missing key: shape");
  // Offset of the first value byte within the entry.
  h.data_offset = start + static_cast<std::size_t>(header_len);
  return h;
}

// Byte order of an accepted descriptor: 0 little, 1 big, -1 refused.
int descriptor_order(const PyValue& descr, Elem elem) {
  if (descr.kind != PyValue::Kind::Str || descr.text.size() != 3) return -1;
  const std::string_view code = std::string_view(descr.text).substr(1);
  const std::string_view want = elem == Elem::F64 ? "f8" : elem == Elem::I64 ? "i8" : "i4";
  if (code != want) return -1;
  if (descr.text[0] == '<') return 0;
  if (descr.text[0] == '>') return 1;
  return -1;
}

// Entry contents streamed through the reader: the .npy header is parsed as
// soon as it is complete, then each value is decoded into the array as its
// bytes arrive, up to the count the loader keeps; the rest of the declared
// values are only counted, and anything beyond them too. Memory follows what
// the loader keeps, never what a crafted deflate stream expands to.
class NpySink {
 public:
  // `stream_bound`: the most bytes the entry can deliver (header included).
  NpySink(Elem elem, std::size_t rank, const Keep& keep, std::uint64_t stream_bound)
      : elem_(elem), rank_(rank), keep_(keep), stream_bound_(stream_bound) {}

  // Callers feed consecutive pieces of the entry's uncompressed bytes in order.
  void feed(const std::uint8_t* p, std::size_t n) {
    // zlib's crc32 takes an unsigned int length: feed in pieces.
    std::size_t off = 0;
    while (off < n) {
      const std::size_t piece = std::min<std::size_t>(n - off, 1u << 30);
      crc_ = crc32(crc_, p + off, static_cast<uInt>(piece));
      off += piece;
    }
    // After a failure, bytes still go into the CRC above but are otherwise ignored.
    if (state_ == State::Failed) return;
    if (state_ == State::Head) {
      // Bytes are buffered only up to kMaxHead. The part of this piece that does not fit is used
      // only if the header completes.
      const std::size_t room = kMaxHead - head_.size();
      const std::size_t take = std::min(room, n);
      head_.insert(head_.end(), p, p + take);
      // The whole buffered prefix is reparsed from the start on every piece until the header is
      // complete.
      if (!try_header(false)) return;
      // Header complete: the bytes after it are the first values.
      std::vector<std::uint8_t> head = std::move(head_);
      head_ = {};
      // The order matters: the buffered bytes past the header come before the unbuffered rest of
      // this piece.
      append_values(head.data() + header_.data_offset, head.size() - header_.data_offset);
      append_values(p + take, n - take);
      return;
    }
    append_values(p, n);
  }

  std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

  // A header, descriptor, rank or length failure: the reader stops there,
  // before the end of the entry where its checksum is verified.
  bool failed() const { return state_ == State::Failed; }

  // Called after the whole entry was fed and its CRC verified.
  ReadResult finish() {
    // An entry that ended inside its header: final turns "ran short" into a failure.
    if (state_ == State::Head) try_header(true);
    if (state_ == State::Failed) return failure_;
    // need_ is the byte count the shape declares; have_ stops short of it when the entry is too
    // short.
    if (have_ < need_) return npy_reason("reached EOF before reading all data");
    // extra_ counts bytes past the declared values; they are never decoded.
    if (extra_ > 0) return npy_reason(fmt("file had {} extra bytes before EOF", extra_));
    return std::move(out_);
  }

 private:
  enum class State { Head, Data, Failed };
  // Headers are short, but padding may make them as long as the archive
  // itself; past this (only a deflated entry gets there) the header counts
  // as running out of bytes (version 2.0 lengths reach 4 GiB).
  static constexpr std::size_t kMaxHead = 16u << 20;
  // Keeps the cap above the archive size limit.
  static_assert(kMaxHead > kSizeLimit);

  Elem elem_;
  std::size_t rank_;
  // Held by reference, so the Keep passed in must outlive the sink; read_entry's parameter does.
  const Keep& keep_;
  std::uint64_t stream_bound_;
  State state_ = State::Head;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  std::vector<std::uint8_t> head_;
  Header header_;
  Array out_;
  std::size_t width_ = 8;
  // need_ is the bytes declared, have_ the bytes consumed toward them, extra_ the bytes past them,
  // and keep_bytes_ the leading bytes actually decoded.
  std::uint64_t need_ = 0, have_ = 0, extra_ = 0, keep_bytes_ = 0;
  std::uint8_t carry_[8] = {};  // a value split between two pieces of the stream
  std::size_t carry_n_ = 0;
  bool big_endian_ = false;
  std::string failure_;

  // True once the header is parsed and checked; on a definite failure the
  // sink stops keeping bytes. With final set, running short is a failure.
  bool try_header(bool final) {
    bool eof = false;
    auto h = parse_header(head_.data(), head_.size(), eof);
    if (h.index() == 1) {
      // Wait for more bytes only when they ran out, more may come, and the cap is not reached.
      if (eof && !final && head_.size() < kMaxHead) return false;
      return fail(std::get<1>(h));
    }
    header_ = std::move(std::get<0>(h));
    const int order = descriptor_order(header_.descr, elem_);
    if (order < 0) return fail(npy_reason("incorrect descriptor (" + py_repr(header_.descr) + ") for this type"));
    big_endian_ = order == 1;
    if (header_.shape.size() != rank_) {
      return fail(npy_reason(fmt("ndim {} of array did not match Dimension type with NDIM = Some({})",
                                 header_.shape.size(), rank_)));
    }
    width_ = elem_ == Elem::I32 ? 4 : 8;
    std::uint64_t count = 1;
    for (std::uint64_t d : header_.shape) {
      // A zero dimension leaves count 0 and skips the check. Shape (2, 3, 4) gives count 24, and
      // for f64 need_ is 192 bytes.
      if (d != 0 && count > static_cast<std::uint64_t>(PTRDIFF_MAX) / d) return fail(npy_reason("overflow computing length from shape"));
      count *= d;
    }
    if (count > static_cast<std::uint64_t>(PTRDIFF_MAX) / width_) return fail(npy_reason("overflow computing length from shape"));
    need_ = count * width_;
    // keep_ is given the shape and returns how many leading values to decode, capped at count. An
    // empty keep_ means all of them.
    const std::uint64_t kept = keep_ ? std::min(count, keep_(header_.shape)) : count;
    keep_bytes_ = kept * width_;
    out_.elem = elem_;
    out_.shape = header_.shape;
    out_.fortran_order = header_.fortran_order;
    // A count this machine could never hold fails here (bad_alloc), before
    // anything is allocated or inflated. Room is then taken for no more values
    // than the entry can deliver: a header that promises more than its stream
    // holds ends at "reached EOF", not in a reservation of what it promised.
    require_fits_in_memory(kept, sizeof(std::int64_t));
    // For example, a stored entry of 1000 bytes with 8-byte values reserves at most 125, whatever
    // count the header claims.
    const std::uint64_t room = std::min(kept, stream_bound_ / width_);
    if (elem_ == Elem::F64) {
      out_.f64.reserve(static_cast<std::size_t>(room));
    } else {
      out_.ints.reserve(static_cast<std::size_t>(room));
    }
    state_ = State::Data;
    return true;
  }

  // Also frees the header buffer. Later feeds return before changing state, so failure_ keeps this
  // reason.
  bool fail(std::string reason) {
    failure_ = std::move(reason);
    state_ = State::Failed;
    head_ = {};
    return false;
  }

  void append_values(const std::uint8_t* p, std::size_t n) {
    // Bytes past need_ count as extra_, and only the part inside keep_bytes_ is decoded. With need
    // 16, keep 8 and a 20-byte piece: 8 bytes decoded, have_ 16, extra_ 4.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(need_ - have_, n));
    if (have_ < keep_bytes_) decode(p, static_cast<std::size_t>(std::min<std::uint64_t>(keep_bytes_ - have_, take)));
    have_ += take;
    extra_ += n - take;
  }

  // Values from the next m bytes of the kept part.
  void decode(const std::uint8_t* p, std::size_t m) {
    std::size_t i = 0;
    if (carry_n_ > 0) {
      const std::size_t t = std::min(width_ - carry_n_, m);
      std::memcpy(carry_ + carry_n_, p, t);
      carry_n_ += t;
      i = t;
      // The straddling value is still incomplete and this piece is used up.
      if (carry_n_ < width_) return;
      push(carry_);
      carry_n_ = 0;
    }
    for (; i + width_ <= m; i += width_) push(p + i);
    // The tail shorter than one value is kept for the next call.
    carry_n_ = m - i;
    std::memcpy(carry_, p + i, carry_n_);
  }

  // Big-endian values are reversed into little-endian order and then read with le32/le64, so the
  // result does not depend on the host byte order.
  void push(const std::uint8_t* bytes) {
    std::uint8_t b[8];
    std::memcpy(b, bytes, width_);
    if (big_endian_) std::reverse(b, b + width_);
    if (elem_ == Elem::F64) {
      const std::uint64_t bits = le64(b);
      double v;
      std::memcpy(&v, &bits, 8);
      out_.f64.push_back(v);
    } else if (elem_ == Elem::I64) {
      out_.ints.push_back(static_cast<std::int64_t>(le64(b)));
    } else {
      // The signed 32-bit cast makes a negative i4 value keep its sign in the 64-bit ints vector.
      out_.ints.push_back(static_cast<std::int32_t>(le32(b)));
    }
  }
};

}  // namespace

// ------------------------------------------------------------------- Array

std::uint64_t Array::count() const {
  // An empty shape, a rank-0 array, gives 1.
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) n *= d;
  return n;
}

// The check refuses any other element type, rank, or an array that is not complete().
double Array::at(std::size_t i) const {
  dd::check(elem == Elem::F64 && shape.size() == 1 && complete(), "npz array: rank-1 float64 access");
  check_index(i, f64.size());
  return f64[i];
}

double Array::at(std::size_t i, std::size_t j) const {
  dd::check(elem == Elem::F64 && shape.size() == 2 && complete(), "npz array: rank-2 float64 access");
  check_index(i, static_cast<std::size_t>(shape[0]));
  check_index(j, static_cast<std::size_t>(shape[1]));
  const std::size_t r = static_cast<std::size_t>(shape[0]), c = static_cast<std::size_t>(shape[1]);
  // Column-major puts i first: for shape (2, 3), element (1, 0) is f64[1] in Fortran order and
  // f64[3] in C order.
  return fortran_order ? f64[i + j * r] : f64[i * c + j];
}

double Array::at(std::size_t i, std::size_t j, std::size_t k) const {
  dd::check(elem == Elem::F64 && shape.size() == 3 && complete(), "npz array: rank-3 float64 access");
  const std::size_t a = static_cast<std::size_t>(shape[0]), b = static_cast<std::size_t>(shape[1]),
                    c = static_cast<std::size_t>(shape[2]);
  check_index(i, a);
  check_index(j, b);
  check_index(k, c);
  // Column-major strides are 1, a and a*b; row-major strides are b*c, c and 1.
  return fortran_order ? f64[i + a * (j + b * k)] : f64[(i * b + j) * c + k];
}

// For an rvalue, values already in row-major order are moved out without a copy; otherwise the
// copying reorder below is used.
std::vector<double> Array::row_major() && {
  if (!fortran_order || shape.size() < 2) {
    dd::check(elem == Elem::F64 && complete(), "npz array: all float64 values");
    return std::move(f64);
  }
  // The cast selects the const& overload instead of calling this one again.
  return static_cast<const Array&>(*this).row_major();
}

std::vector<double> Array::row_major() const& {
  dd::check(elem == Elem::F64 && complete(), "npz array: all float64 values");
  if (!fortran_order || shape.size() < 2) return f64;
  std::vector<double> out(f64.size());
  // Column-major index of the logical row-major position, axis by axis.
  const std::size_t n = shape.size();
  // A row-major odometer over the axes, with the last axis running fastest.
  std::vector<std::size_t> idx(n, 0);
  for (std::size_t flat = 0; flat < out.size(); ++flat) {
    std::size_t src = 0, mul = 1;
    for (std::size_t ax = 0; ax < n; ++ax) {
      // Column-major strides: 1, shape[0], shape[0]*shape[1], and so on. For shape (2, 3), flat 1
      // is idx (0, 1) and reads src 2.
      src += idx[ax] * mul;
      mul *= static_cast<std::size_t>(shape[ax]);
    }
    out[flat] = f64[src];
    // Steps the last axis and carries into earlier ones when an axis wraps.
    for (std::size_t ax = n; ax-- > 0;) {
      if (++idx[ax] < shape[ax]) break;
      idx[ax] = 0;
    }
  }
  return out;
}

// Python tuple text: () for rank 0, (5,) for rank 1, (2, 3) otherwise.
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += fmt_num(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

// ----------------------------------------------------------------- Archive

std::variant<Archive, std::string> Archive::from_bytes(std::vector<std::uint8_t> bytes) {
  // The archive owns the bytes; entries hold only offsets into them, which read_entry resolves
  // later.
  Archive ar;
  ar.bytes_ = std::move(bytes);
  const std::uint8_t* b = ar.bytes_.data();
  const std::uint64_t size = ar.bytes_.size();

  // End-of-central-directory record: searched backwards over the largest
  // comment the format allows.
  if (size < 22) return zip_invalid("Could not find EOCD");
  // The end record is at least 22 bytes and may be followed by a comment of up to 65535 bytes.
  std::uint64_t eocd = size - 22;
  const std::uint64_t lowest = size - 22 > 65535 ? size - 22 - 65535 : 0;
  bool found = false;
  // Scans from size - 22 down to lowest inclusive, so the signature nearest the end wins.
  for (std::uint64_t p = eocd + 1; p-- > lowest;) {
    if (le32(b + p) == kEocdSig) {
      eocd = p;
      found = true;
      break;
    }
  }
  if (!found) return zip_invalid("Could not find EOCD");

  const std::uint16_t disk = le16(b + eocd + 4);
  const std::uint16_t cd_disk = le16(b + eocd + 6);
  // Entry total at offset 10, directory size at 12 and directory offset at 16, all 32 bits or
  // less.
  std::uint64_t count = le16(b + eocd + 10);
  std::uint64_t cd_size = le32(b + eocd + 12);
  std::uint64_t cd_offset = le32(b + eocd + 16);
  // A ZIP64 archive leaves markers here and keeps the real values in its own records.
  if (eocd >= 20 && le32(b + eocd - 20) == kZip64LocatorSig) {
    // The locator stores the ZIP64 end record's offset at +8; that record's count, size and offset
    // sit at +32, +40 and +48.
    const std::uint64_t z64 = le64(b + eocd - 20 + 8);
    if (!fits(z64, 56, size) || le32(b + z64) != kZip64EocdSig) return zip_invalid("Invalid ZIP64 end of central directory");
    count = le64(b + z64 + 32);
    cd_size = le64(b + z64 + 40);
    cd_offset = le64(b + z64 + 48);
  } else if (disk != 0 || cd_disk != 0) {
    return zip_reason("unsupported Zip archive: Support for multi-disk files is not implemented");
  }
  // The whole central directory must lie inside the archive.
  if (!fits(cd_offset, cd_size, size)) return zip_invalid("Invalid central directory size or offset");

  std::uint64_t p = cd_offset;
  const std::uint64_t cd_end = cd_offset + cd_size;
  // Each record is bounded by the directory's end, not only by the archive's end.
  for (std::uint64_t n = 0; n < count; ++n) {
    if (!fits(p, 46, cd_end) || le32(b + p) != kCentralSig) return zip_invalid("Invalid Central Directory header");
    Entry e;
    e.flags = le16(b + p + 8);
    e.method = le16(b + p + 10);
    e.crc = le32(b + p + 16);
    // Central-record offsets: CRC 16, compressed size 20, uncompressed size 24, name/extra/comment
    // lengths 28/30/32, local header offset 42.
    e.compressed_size = le32(b + p + 20);
    e.uncompressed_size = le32(b + p + 24);
    const std::uint64_t name_len = le16(b + p + 28);
    const std::uint64_t extra_len = le16(b + p + 30);
    const std::uint64_t comment_len = le16(b + p + 32);
    e.local_offset = le32(b + p + 42);
    // The fixed 46 bytes plus the three variable parts; p advances by this to the next record.
    const std::uint64_t record = 46 + name_len + extra_len + comment_len;
    if (!fits(p, record, cd_end)) return zip_invalid("Invalid Central Directory header");
    std::string name(reinterpret_cast<const char*>(b + p + 46), static_cast<std::size_t>(name_len));

    // ZIP64 extended information: only the fields saturated above are present, in order.
    std::uint64_t x = p + 46 + name_len;
    const std::uint64_t x_end = x + extra_len;
    // Each extra field is a 2-byte id and a 2-byte length. Fewer than 4 bytes left at the end are
    // ignored.
    while (x + 4 <= x_end) {
      const std::uint16_t id = le16(b + x);
      const std::uint64_t len = le16(b + x + 2);
      if (!fits(x + 4, len, x_end)) return zip_invalid("Extra data field extends past its record");
      if (id == 0x0001) {
        std::uint64_t f = x + 4;
        const std::uint64_t f_end = f + len;
        auto take = [&](std::uint64_t& field) -> bool {
          if (f + 8 > f_end) return false;
          field = le64(b + f);
          f += 8;
          return true;
        };
        // Values are read in this fixed order, each only when its 32-bit field was 0xFFFFFFFF.
        if (e.uncompressed_size == 0xFFFFFFFFu && !take(e.uncompressed_size)) return zip_invalid("ZIP64 extra data field is too short");
        if (e.compressed_size == 0xFFFFFFFFu && !take(e.compressed_size)) return zip_invalid("ZIP64 extra data field is too short");
        if (e.local_offset == 0xFFFFFFFFu && !take(e.local_offset)) return zip_invalid("ZIP64 extra data field is too short");
      }
      x += 4 + len;
    }
    // A repeated name replaces the earlier entry.
    ar.entries_[std::move(name)] = e;
    p += record;
  }
  return ar;
}

// Reads the file within kSizeLimit, then parses its directory. open_message wraps each reason into
// the loader's message.
Result<Archive> Archive::open(std::string_view path,
                              const std::function<std::string(std::string_view reason)>& open_message) {
  const std::string p(path);
  auto bytes = io::read_bounded_file(
      path, {kSizeLimit, fmt("NPZ archive exceeds {} byte limit: {}", kSizeLimit, p), [&](int err) {
               // Reading the archive is opening it: a read error is the loader's open failure.
               FusionError e = FusionError::config(
                   open_message(zip_reason("i/o error: " + FusionError::io_errno(err).text)));
               e.os_errno = err;
               e.path = p;
               return e;
             }});
  // Read failures were already turned into errors by the callback above.
  if (!bytes) return std::move(bytes).error();
  auto ar = from_bytes(std::move(bytes).value());
  // Directory errors become config errors through the same open_message.
  if (ar.index() == 1) return FusionError::config(open_message(std::get<1>(ar)));
  return std::move(std::get<0>(ar));
}

// Finds the entry, streams its stored or inflated bytes into an NpySink, checks the CRC, and
// returns the decoded array or a reason.
ReadResult Archive::read_entry(std::string_view name, Elem elem, std::size_t rank, const Keep& keep) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return zip_reason("specified file not found in archive");
  const Entry& e = it->second;
  // Bit 0 of the general-purpose flags marks an encrypted entry.
  if (e.flags & 1u) return zip_reason("unsupported Zip archive: Password required to decrypt file");
  // Method 0 is stored and 8 is deflate; no others are handled.
  if (e.method != 0 && e.method != 8) return zip_reason("unsupported Zip archive: Compression method not supported");

  const std::uint8_t* b = bytes_.data();
  const std::uint64_t size = bytes_.size();
  if (!fits(e.local_offset, 30, size) || le32(b + e.local_offset) != kLocalSig) {
    return zip_invalid("Invalid local file header");
  }
  // The local header's own name and extra lengths, at 26 and 28, decide where the data starts;
  // they may differ from the central record's.
  const std::uint64_t data_start = e.local_offset + 30 + le16(b + e.local_offset + 26) + le16(b + e.local_offset + 28);
  if (!fits(data_start, e.compressed_size, size)) return zip_invalid("Entry data extends past the end of the archive");
  const std::uint8_t* data = b + data_start;

  // Deflate expands at most 1032-fold (a 258-byte match in two bits); the
  // directory's uncompressed size is only believed below that.
  const std::uint64_t inflated_bound = e.compressed_size * 1032 + 258;
  const std::uint64_t stream_bound =
      e.method == 0 ? e.compressed_size : std::min(e.uncompressed_size, inflated_bound);
  NpySink sink(elem, rank, keep, stream_bound);
  if (e.method == 0) {
    sink.feed(data, static_cast<std::size_t>(e.compressed_size));
    // Header, descriptor, rank and length failures are reported before the checksum is looked at.
    if (sink.failed()) return sink.finish();
  } else {
    z_stream zs{};
    // Negative window bits select raw deflate with no zlib header or trailer, as ZIP stores it.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return npy_reason("I/O error: corrupt deflate stream");
    // The sink may throw (bad_alloc for the room it keeps): zlib's state goes either way.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&zs};
    // Inflated output goes to the sink in 64 KiB chunks, so this buffer stays fixed in size
    // whatever the entry expands to.
    std::vector<std::uint8_t> out(64 * 1024);
    std::uint64_t consumed = 0;
    int rc = Z_OK;
    bool corrupt = false;
    while (rc != Z_STREAM_END) {
      // Input is handed over in pieces of at most 1 GiB because avail_in is a uInt.
      if (zs.avail_in == 0) {
        const std::uint64_t left = e.compressed_size - consumed;
        const std::uint64_t piece = std::min<std::uint64_t>(left, 1u << 30);
        zs.next_in = const_cast<Bytef*>(data + consumed);
        zs.avail_in = static_cast<uInt>(piece);
        consumed += piece;
      }
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      const std::size_t produced = out.size() - zs.avail_out;
      if (produced > 0) sink.feed(out.data(), produced);
      if (sink.failed()) break;
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only means no progress was possible on this call; the check below decides
      // whether the stream is cut short.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        corrupt = true;
        break;
      }
      // No progress with all input handed over: the stream is cut short.
      if (produced == 0 && zs.avail_in == 0 && consumed == e.compressed_size) {
        corrupt = true;
        break;
      }
    }
    // A sink failure takes precedence over a corrupt stream.
    if (sink.failed()) return sink.finish();
    if (corrupt) return npy_reason("I/O error: corrupt deflate stream");
  }
  // Compared with the central directory's CRC, after every byte has been fed.
  if (sink.crc() != e.crc) return npy_reason("I/O error: Invalid checksum");
  return sink.finish();
}

// Tries key + ".npy" first, then the bare key, so "x" finds "x.npy" or "x". Any failure of the
// first attempt, not only a missing entry, leads to the second, whose result is returned.
ReadResult Archive::read(std::string_view key, Elem elem, std::size_t rank, const Keep& keep) const {
  std::string suffixed(key);
  suffixed += ".npy";
  ReadResult first = read_entry(suffixed, elem, rank, keep);
  if (first) return first;
  return read_entry(key, elem, rank, keep);
}

}  // namespace dd::npz
