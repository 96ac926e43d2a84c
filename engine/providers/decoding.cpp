/*
 * Implements the decoding helpers. Each one checks a value's JSON type or a member's presence, and
 * on a mismatch throws DecodeError with a message naming the member's path, or "the answer" for
 * the top level. Callers build those paths with member_path and "[i]" suffixes, and decode_body
 * catches the throw.
 */
#include "engine/providers/decoding.hpp"

#include <fmt/format.h>

#include <limits>

#include "engine/base/redaction.hpp"

namespace quorvel::decoding {

namespace {

std::string_view type_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    case Value::value_t::number_float:
      return "floating-point number";
    // Any other value_t, such as discarded or binary, is named "value".
    default:
      return "value";
  }
}

std::string shown(std::string_view where) {
  // "" gives "the answer", and "usage" gives "`usage`".
  return where.empty() ? std::string("the answer") : fmt::format("`{}`", where);
}

[[noreturn]] void wrong_type(const Value& value, std::string_view where, std::string_view want) {
  throw DecodeError{fmt::format("invalid type for {}: expected {}, got {}", shown(where), want,
                                type_name(value))};
}

}  // namespace

std::string member_path(std::string_view parent, std::string_view key) {
  // ("usage", "prompt_tokens") gives "usage.prompt_tokens", and ("", "model") gives "model".
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

void expect_object(const Value& value, std::string_view where) {
  if (!value.is_object()) wrong_type(value, where, "an object");
}

const Value& required(const Value& object, std::string_view key, std::string_view where) {
  const Value* found = optional(object, key);
  if (found == nullptr)
    throw DecodeError{fmt::format("missing field `{}`", member_path(where, key))};
  return *found;
}

const Value* optional(const Value& object, std::string_view key) {
  auto it = object.find(key);
  // A null member counts as missing, so required reports "missing field" for null as well as for
  // absence.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string read_string(const Value& value, std::string_view where) {
  if (!value.is_string()) wrong_type(value, where, "a string");
  return value.get<std::string>();
}

std::uint32_t read_u32(const Value& value, std::string_view where) {
  // Non-negative integers in parsed text are stored as unsigned, so this branch sees every
  // non-negative whole number. For example, 4294967296 fails as too large.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    throw DecodeError{
        fmt::format("invalid value for {}: {} is larger than 4294967295", shown(where), n)};
  }
  // Only negative integers reach this branch. A float such as 3.0 falls through to the type error.
  if (value.is_number_integer()) {
    throw DecodeError{fmt::format("invalid value for {}: {} is negative", shown(where),
                                  value.get<std::int64_t>())};
  }
  // wrong_type never returns, so no return statement follows.
  wrong_type(value, where, "an unsigned 32-bit integer");
}

const Value::array_t& read_array(const Value& value, std::string_view where) {
  if (!value.is_array()) wrong_type(value, where, "an array");
  return value.get_ref<const Value::array_t&>();
}

std::string describe_parse_error(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    // "[json.exception.parse_error.101] parse error at ..." keeps only the text after "] ". A
    // message without that tag is quoted unchanged.
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // The reader quotes the token it stopped at, which may be most of the body.
  return quote_outside_text(what);
}

}  // namespace quorvel::decoding
