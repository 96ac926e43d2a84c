/*
 * Implements the strict JSON pull reader: scalar reads, stepping through objects and arrays,
 * skipping values, and error messages carrying a line and column. parse_string first scans for the
 * closing quote and, when the string has no escapes, returns a view into the text; at the first
 * backslash it copies the prefix into scratch_ and decodes the rest there. begin_object and
 * begin_array go through enter, which counts depth and sets container_start_. next_key and
 * next_element clear that flag to decide whether a comma is required, and they lower the depth at
 * the closing bracket. A type mismatch is reported by unexpected_value, which consumes the
 * offending scalar so that the message can quote it.
 */
#include "engine/ir/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "engine/base/utf8.hpp"
#include "engine/ir/json_writer.hpp"

namespace quorvel::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit; read_hex4 turns that into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes in 1 to 4 bytes by range; for example U+00E9 (233) is below 0x800 and becomes 0xC3 0xA9.
// parse_string passes nothing above 0x10FFFF and no unpaired surrogate.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A decoded string as it appears in a message: quoted and escaped like JSON.
std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace

Error StrictReader::error_at(std::size_t offset, std::string_view message) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = offset - line_start + 1;
  return Error{std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(column)};
}

Error StrictReader::eof_error(std::string_view what) const {
  return error_at(pos_, std::string("EOF while parsing ") + std::string(what));
}

// Only the four JSON whitespace bytes are skipped; anything else, including a form feed or
// non-ASCII space, stops here.
void StrictReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

// Precondition: pos_ is on the opening quote. A view into scratch_ is overwritten by the next
// parse_string call, including one made for a key.
Result<std::string_view> StrictReader::parse_string() {
  const std::size_t start = ++pos_;  // past the opening quote
  // Most strings have no escapes: hand out a view into the text.
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      // The length excludes both quotes: pos_ is already past the closing quote, hence the -1.
      return text_.substr(start, pos_ - 1 - start);
    }
    if (c == '\\') break;
    if (c < 0x20) {
      return std::unexpected(
          syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // Multibyte characters are checked as whole sequences, so the escaped path can later copy them
    // unchanged.
    const std::size_t n = utf8_sequence_length(text_, pos_);
    if (n == 0) return std::unexpected(syntax_error("invalid UTF-8 in string"));
    pos_ += n;
  }
  // The loop exits either at the end of the text or on a backslash, with pos_ still on that
  // backslash.
  if (at_end()) return std::unexpected(eof_error("a string"));

  // Copies the prefix that has already been checked, so decoding resumes at the backslash.
  scratch_.assign(text_.data() + start, pos_ - start);
  // Consumes exactly four hex digits, most significant first; "00e9" gives 233.
  auto read_hex4 = [this]() -> Result<std::uint32_t> {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return std::unexpected(eof_error("a string"));
      const int h = hex_value(peek());
      if (h < 0) return std::unexpected(syntax_error("invalid escape"));
      value = value * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return value;
  };
  while (true) {
    if (at_end()) return std::unexpected(eof_error("a string"));
    const auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      return std::unexpected(
          syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text_, pos_);
      if (n == 0) return std::unexpected(syntax_error("invalid UTF-8 in string"));
      scratch_.append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return std::unexpected(eof_error("a string"));
    const char e = peek();
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch_.push_back(e);
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        // Points at the backslash, so surrogate errors name the start of the escape rather than
        // the current position.
        const std::size_t escape_start = pos_ - 1;
        ++pos_;
        auto unit = read_hex4();
        if (!unit) return std::unexpected(unit.error());
        std::uint32_t cp = *unit;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_at(escape_start, "lone trailing surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // substr clamps at the end of the text, so a truncated pair is reported as a lone
          // surrogate, not as an EOF.
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(error_at(escape_start, "lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error_at(escape_start, "lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        continue;  // pos_ is already past the escape
      }
      default:
        return std::unexpected(syntax_error("invalid escape"));
    }
    ++pos_;
  }
}

// Compares one byte at a time, so "tru" at the end is an EOF error, while "trux" fails at the x.
Result<void> StrictReader::parse_literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (at_end()) return std::unexpected(eof_error("a value"));
    if (peek() != word[i]) return std::unexpected(syntax_error("expected ident"));
    ++pos_;
  }
  return {};
}

// The grammar is an optional minus, then 0 or a digit run not starting with 0, an optional
// fraction, and an optional exponent. "01" fails at the 1, and "1." and "-" fail on a missing
// digit. Callers check at_end first. The byte after the number is not examined; the next read
// deals with it.
Result<StrictReader::NumberToken> StrictReader::scan_number() {
  const std::size_t start = pos_;
  bool integral = true;
  // Requires at least one digit and then takes the whole run.
  auto digits = [this]() -> Result<void> {
    if (at_end()) return std::unexpected(eof_error("a value"));
    if (!is_digit(peek())) return std::unexpected(syntax_error("invalid number"));
    while (!at_end() && is_digit(peek())) ++pos_;
    return {};
  };
  if (peek() == '-') ++pos_;
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return std::unexpected(syntax_error("invalid number"));
  } else if (auto d = digits(); !d) {
    return std::unexpected(d.error());
  }
  if (!at_end() && peek() == '.') {
    integral = false;
    ++pos_;
    if (auto d = digits(); !d) return std::unexpected(d.error());
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (auto d = digits(); !d) return std::unexpected(d.error());
  }
  return NumberToken{text_.substr(start, pos_ - start), integral};
}

// Consumes a string, literal or number so that the message can show it; brackets are not consumed.
// When the value itself is malformed, its syntax error is returned instead. The type error always
// points at the value's first byte.
Error StrictReader::unexpected_value(std::string_view expected) {
  if (at_end()) return eof_error("a value");
  const std::size_t start = pos_;
  const std::string tail = ", expected " + std::string(expected);
  switch (peek()) {
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      return error_at(start, "invalid type: string " + quoted(*s) + tail);
    }
    case 't':
    case 'f': {
      const bool value = peek() == 't';
      if (auto r = parse_literal(value ? "true" : "false"); !r) return r.error();
      return error_at(
          start, std::string("invalid type: boolean `") + (value ? "true" : "false") + "`" + tail);
    }
    case 'n':
      if (auto r = parse_literal("null"); !r) return r.error();
      return error_at(start, "invalid type: null" + tail);
    case '[':
      return error_at(start, "invalid type: sequence" + tail);
    case '{':
      return error_at(start, "invalid type: map" + tail);
    default:
      break;
  }
  if (peek() == '-' || is_digit(peek())) {
    auto number = scan_number();
    if (!number) return number.error();
    // The kind follows the grammar, not the value: "1e3" is reported as floating point.
    const char* kind = number->integral ? "integer" : "floating point";
    return error_at(start, std::string("invalid type: ") + kind + " `" + std::string(number->text) +
                               "`" + tail);
  }
  return syntax_error("expected value");
}

// Copies the view, because it may point into scratch_, which the next string overwrites.
Result<std::string> StrictReader::read_string(std::string_view expected) {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (peek() != '"') return std::unexpected(unexpected_value(expected));
  auto s = parse_string();
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

Result<std::optional<std::string>> StrictReader::read_optional_string(std::string_view expected) {
  skip_whitespace();
  // Any value starting with n must be exactly null. Everything else, including EOF, goes to
  // read_string, which reports it.
  if (!at_end() && peek() == 'n') {
    if (auto r = parse_literal("null"); !r) return std::unexpected(r.error());
    return std::optional<std::string>();
  }
  auto s = read_string(expected);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<bool> StrictReader::read_bool(std::string_view expected) {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (peek() == 't' || peek() == 'f') {
    const bool value = peek() == 't';
    if (auto r = parse_literal(value ? "true" : "false"); !r) return std::unexpected(r.error());
    return value;
  }
  return std::unexpected(unexpected_value(expected));
}

// The text is first checked against the JSON grammar, so from_chars never sees forms JSON forbids,
// such as a leading plus. "1e400" fails as out of range.
Result<double> StrictReader::read_non_negative(std::string_view expected) {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (peek() != '-' && !is_digit(peek())) return std::unexpected(unexpected_value(expected));
  const std::size_t start = pos_;
  auto number = scan_number();
  if (!number) return std::unexpected(number.error());
  const std::string_view text = number->text;
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value beyond double's range as out of range; "-0" is zero.
  if (parsed.ec != std::errc() || !std::isfinite(value) || (value < 0)) {
    return std::unexpected(error_at(start, "invalid value: number `" + std::string(text) +
                                               "`, expected " + std::string(expected)));
  }
  // This turns the -0.0 that "-0" or "-0.0" yields into +0.0; -0.0 < 0 is false, so it passes the
  // check above.
  return value == 0 ? 0.0 : value;
}

Result<std::uint64_t> StrictReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (peek() != '-' && !is_digit(peek())) return std::unexpected(unexpected_value(expected));
  const std::size_t start = pos_;
  auto number = scan_number();
  if (!number) return std::unexpected(number.error());
  const std::string_view text = number->text;
  // "1.0" and "1e2" are refused as floating point even though they are whole numbers.
  if (!number->integral) {
    return std::unexpected(error_at(start, "invalid type: floating point `" + std::string(text) +
                                               "`, expected " + std::string(expected)));
  }
  auto out_of_range = [&] {
    return std::unexpected(error_at(start, "invalid value: integer `" + std::string(text) +
                                               "`, expected " + std::string(expected)));
  };
  if (text.front() == '-') {
    // "-0" is the integer zero; every other negative integer is out of range.
    if (text == "-0") return std::uint64_t{0};
    return out_of_range();
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This keeps value * 10 + d <= max without overflowing. With max 300, "301" fails because 30 >
    // (300 - 1) / 10 = 29, while "300" passes because 30 > 30 is false. The d > max test keeps max
    // - d from wrapping when max is below 9.
    if (d > max || value > (max - d) / 10) return out_of_range();
    value = value * 10 + d;
  }
  return value;
}

Result<void> StrictReader::enter(std::size_t open_offset) {
  // The depth is raised before the test, so the 129th nested container fails, and the error points
  // at its opening bracket.
  if (++depth_ > kMaxDepth)
    return std::unexpected(error_at(open_offset, "recursion limit exceeded"));
  ++pos_;
  container_start_ = true;
  return {};
}

Result<void> StrictReader::begin_object(std::string_view expected) {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (peek() != '{') return std::unexpected(unexpected_value(expected));
  return enter(pos_);
}

// container_start_ is cleared on every call, so only the first call after begin_object may read a
// key without a comma. One flag is enough: a nested container can only begin after its parent's
// next_key or next_element has cleared it.
Result<std::optional<std::string_view>> StrictReader::next_key() {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("an object"));
  const bool first = std::exchange(container_start_, false);
  // Closing also lowers the depth, which balances enter; "{}" gives nullopt on the first call.
  if (peek() == '}') {
    object_end_offset_ = pos_;
    ++pos_;
    --depth_;
    return std::optional<std::string_view>();
  }
  if (!first) {
    if (peek() != ',') return std::unexpected(syntax_error("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(eof_error("an object"));
    // For {"a":1,} the error points at the closing brace.
    if (peek() == '}') return std::unexpected(syntax_error("trailing comma"));
  }
  if (peek() != '"') return std::unexpected(syntax_error("key must be a string"));
  key_offset_ = pos_;
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("an object"));
  if (peek() != ':') return std::unexpected(syntax_error("expected `:`"));
  ++pos_;
  // Stops after the colon; the caller must consume the value before the next call, or the comma
  // check fails.
  return std::optional<std::string_view>(*key);
}

Result<void> StrictReader::begin_array(std::string_view expected) {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (peek() != '[') return std::unexpected(unexpected_value(expected));
  return enter(pos_);
}

Result<bool> StrictReader::next_element() {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a list"));
  const bool first = std::exchange(container_start_, false);
  if (peek() == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (peek() != ',') return std::unexpected(syntax_error("expected `,` or `]`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(eof_error("a list"));
    if (peek() == ']') return std::unexpected(syntax_error("trailing comma"));
  }
  return true;
}

// The recursion goes through begin_object and begin_array, so kMaxDepth also bounds how deep this
// function recurses.
Result<void> StrictReader::skip_value() {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a value"));
  switch (peek()) {
    case '{': {
      if (auto r = begin_object("any value"); !r) return r;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case '[': {
      if (auto r = begin_array("any value"); !r) return r;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case 't':
      return parse_literal("true");
    case 'f':
      return parse_literal("false");
    case 'n':
      return parse_literal("null");
    default:
      break;
  }
  if (peek() == '-' || is_digit(peek())) {
    auto number = scan_number();
    if (!number) return std::unexpected(number.error());
    return {};
  }
  return std::unexpected(syntax_error("expected value"));
}

// Call this after the top-level value, so that anything after it, such as a second value, is
// rejected.
Result<void> StrictReader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(syntax_error("trailing characters"));
  return {};
}

}  // namespace quorvel::json
