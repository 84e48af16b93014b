// JSON reader over an in-memory UTF-8 text that maps objects, or arrays read
// positionally, onto records field by field. Every failure carries the byte
// offset it was found at and reads "<message> at line L column C".
//
// Two offsets are used, as in the reader's error texts: a failure found by
// looking at a character without taking it is reported just after that
// character; every other failure just after the last character taken. Errors
// raised by a record or value check (invalid type, missing field, ...) have no
// offset of their own and take the offset of the value they concern once that
// value has been read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dd::json {

class ParseError {
 public:
  static constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);
  ParseError(std::string message, std::size_t offset) : message_(std::move(message)), offset_(offset) {}
  const std::string& message() const { return message_; }
  std::size_t offset() const { return offset_; }
  bool placed() const { return offset_ != kUnplaced; }
  void place(std::size_t offset) {
    if (!placed()) offset_ = offset;
  }

 private:
  std::string message_;
  std::size_t offset_;
};

// " at line L column C" for a byte offset: the line is 1 + the line feeds
// before it, the column the bytes since the last of them.
std::string position_suffix(std::string_view text, std::size_t offset);

// Full message: "<message> at line L column C".
std::string describe(std::string_view text, const ParseError& err);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The type words of numeric fields in "expected ..." texts.
inline constexpr std::string_view kF64Word = "f64";
inline constexpr std::string_view kU64Word = "u64";

struct RecordField {
  std::string_view name;
  bool optional;  // absent (or left out of a positional array) keeps its default
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return index_; }

  double read_f64();
  std::uint64_t read_u64();
  std::string read_string();

  // A record: an object matched by field name, or an array holding the fields
  // in declaration order. `struct_name` is the record's name ("GridDimensions"),
  // `length_expectation` the text of a too-short array ("struct GridDimensions
  // with 4 elements"). read_field(k) reads the value of field k at the cursor.
  void read_record(std::string_view struct_name, std::string_view length_expectation,
                   std::span<const RecordField> fields, const std::function<void(std::size_t)>& read_field);

  // A JSON array of any length; read_element() reads one element at the cursor.
  void read_sequence(const std::function<void()>& read_element);

  // A JSON array of exactly two unsigned integers.
  void read_u64_pair(std::uint64_t out[2]);

  // Consumes `null` and returns true, or leaves the cursor and returns false.
  bool take_null();

  // Skips one JSON value of any nesting depth without recursion.
  void skip_value();

  // Only whitespace may follow the value.
  void finish();

 private:
  struct Number {
    enum class Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  int peek_or_null() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0; }
  void eat() { ++index_; }
  int next_char() { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : -1; }
  int skip_ws();

  [[noreturn]] void fail_peek(std::string_view message) const;
  [[noreturn]] void fail_here(std::string_view message) const;

  ParseError invalid_type_here(std::string_view expected);

  void parse_ident(std::string_view rest);
  Number parse_integer(bool positive, std::size_t start);
  Number parse_number(bool positive, std::uint64_t significand, std::size_t start);
  double parse_long_integer(bool positive, std::size_t start);
  double parse_decimal(bool positive, bool nonzero, std::size_t start);
  double parse_exponent(bool positive, bool nonzero, std::size_t start);
  double convert(bool positive, std::size_t start);

  std::string parse_str();
  void parse_escape(std::string& out);
  std::uint32_t decode_hex_escape();
  void ignore_str();
  void ignore_escape();
  void ignore_integer();
  void ignore_decimal();
  void ignore_exponent();

  // The separator before the next item of a list or object: takes a `,` (not
  // before the first item) and returns the character after it; `c` is at the cursor.
  int after_separator(int c, bool& first, std::string_view expected, std::string_view eof);
  bool next_element(bool& first);
  std::optional<std::string> next_key(bool& first);
  void parse_colon();
  void end_seq();
  void end_map();

  std::string_view text_;
  std::size_t index_ = 0;
};

// The description of a found value in "invalid type: {}" for a float:
// "floating point `64.0`".
std::string unexpected_float(double v);

}  // namespace dd::json
