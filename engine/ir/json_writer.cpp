/*
 * Escapes strings and lays out commas, colons and indentation for the Writer declared in the
 * header. Every value passes through separate(), by way of key() or element(). That call writes a
 * comma unless container_start_ shows that the bracket was just opened, then writes the indented
 * line break. close() skips the line break when nothing was written inside the container, which is
 * what yields "{}" and "[]".
 */
#include "engine/ir/json_writer.hpp"

#include <nlohmann/json.hpp>

#include "engine/base/utf8.hpp"

namespace quorvel::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run_start = 0;  // bytes from here on are copied as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A nonzero length means a well-formed sequence, which stays in the run copied as it is; a
      // zero falls through to the switch and is replaced.
      if (const std::size_t n = utf8_sequence_length(text, i); n != 0) {
        i += n;
        continue;
      }
    }
    // The pending run is copied before the escape so that the output keeps the input's byte order.
    out.append(text.data() + run_start, i - run_start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Only the one bad byte is replaced; each byte after it is checked again by the loop.
          out += "\xEF\xBF\xBD";
        }
        break;
    }
    run_start = ++i;
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

void Writer::number(double value) { out_ += nlohmann::json(value).dump(); }

void Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += indented_ ? ": " : ":";
}

void Writer::open(char bracket) {
  out_ += bracket;
  ++depth_;
  container_start_ = true;
}

void Writer::close(char bracket) {
  --depth_;
  // An empty container closes on the line it opened on.
  if (!container_start_) newline();
  out_ += bracket;
  container_start_ = false;
}

void Writer::separate() {
  if (!container_start_) out_ += ',';
  container_start_ = false;
  newline();
}

void Writer::newline() {
  if (!indented_) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

}  // namespace quorvel::json
