#pragma once

// Writes JSON text straight into a string, in the two layouts of the workflow record: compact
// (no whitespace) and indented (two spaces per level, "key": value, "{}" and "[]" for empty
// containers, no final line break). These are byte for byte nlohmann's dump() and dump(2),
// without building a value tree first. Strings are escaped as JSON requires (\" \\ \b \f \n \r
// \t, other control characters as \u00xx in lower-case hex) and written as UTF-8 otherwise;
// a byte that does not start a well-formed UTF-8 sequence is written as U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::json {

// Appends `text` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view text);

// The caller drives the structure: key() before each member value, element() before each array
// value, and one scalar or container per value.
class Writer {
 public:
  explicit Writer(bool indented) : indented_(indented) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void element() { separate(); }

  void string(std::string_view text) { append_quoted(out_, text); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void unsigned_integer(std::uint64_t value) { out_ += std::to_string(value); }
  // A finite number as nlohmann writes it: the shortest spelling that reads back the same,
  // with ".0" after a whole number.
  void number(double value);
  void null() { out_ += "null"; }

  std::string take() { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  void separate();
  void newline();

  bool indented_;
  int depth_ = 0;
  bool container_start_ = false;  // nothing written since the last open bracket
  std::string out_;
};

}  // namespace quorvel::json
