#pragma once

// A strict pull reader over one JSON text (RFC 8259: no comments, no trailing commas, no
// leading zeros, strings in well-formed UTF-8, whitespace limited to space, tab, CR and LF).
// Record readers drive it value by value; every failure is an Error whose message ends with
// " at line L column C" (1-based, columns counted in bytes) pointing at the offending byte.
// Arrays and objects nested deeper than kMaxDepth are refused, so hostile input cannot exhaust
// the stack. The reader borrows the text, which must outlive it. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace quorvel::json {

class StrictReader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit StrictReader(std::string_view text) : text_(text) {}

  // Scalar readers skip leading whitespace and read one value. A value of another JSON type
  // fails with "invalid type: {found}, expected {expected}" at the value's first byte.
  Result<std::string> read_string(std::string_view expected = "a string");
  // Null gives nullopt.
  Result<std::optional<std::string>> read_optional_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // An integer from 0 to `max`; a fraction or exponent is refused even when the value is whole.
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  // Any JSON number that is finite as a double and not negative.
  Result<double> read_non_negative(std::string_view expected);

  // Objects: begin_object consumes "{"; next_key then gives each key in turn and nullopt once
  // it has consumed the closing "}". The returned view stays valid until the next call on the
  // reader. The caller reads (or skips) each member's value before asking for the next key.
  Result<void> begin_object(std::string_view expected);
  Result<std::optional<std::string_view>> next_key();

  // Arrays: begin_array consumes "["; next_element tells whether another element follows
  // (false once it has consumed the closing "]"); the caller then reads that element.
  Result<void> begin_array(std::string_view expected);
  Result<bool> next_element();

  // Reads and discards one value of any type, checking its syntax.
  Result<void> skip_value();

  // Succeeds when only whitespace is left.
  Result<void> finish();

  // Offset of the opening quote of the key last returned by next_key, and of the byte where
  // the object last closed by next_key ended.
  std::size_t key_offset() const { return key_offset_; }
  std::size_t object_end_offset() const { return object_end_offset_; }

  // `message` followed by the line and column of `offset`.
  Error error_at(std::size_t offset, std::string_view message) const;

 private:
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  Error syntax_error(std::string_view message) const { return error_at(pos_, message); }
  Error eof_error(std::string_view what) const;

  // Parses the string whose opening quote is at pos_. The view points into the text when the
  // string has no escapes, otherwise into scratch_.
  Result<std::string_view> parse_string();
  Result<void> parse_literal(std::string_view word);
  struct NumberToken {
    std::string_view text;
    bool integral;  // no fraction and no exponent
  };
  // Checks the number grammar at pos_ and consumes the number.
  Result<NumberToken> scan_number();
  Result<void> enter(std::size_t open_offset);
  // The error for a value at pos_ that is not of the expected type (or a syntax error found
  // while looking at it).
  Error unexpected_value(std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Set by begin_object / begin_array until the first member or the closing bracket.
  bool container_start_ = false;
  std::size_t key_offset_ = 0;
  std::size_t object_end_offset_ = 0;
  std::string scratch_;
};

}  // namespace quorvel::json
