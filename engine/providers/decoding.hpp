#pragma once

// Typed reading of a model service's JSON answer. A decoder is a function that reads one
// record out of the parsed value with the helpers below; any helper that meets something
// other than the record throws DecodeError naming the member ("missing field `usage`",
// "invalid type for `choices[0].message`: expected an object, got string"). decode_body
// runs a decoder on a body text and turns every failure into one error value, so no
// exception leaves it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace quorvel::decoding {

// Answers are read into the sorted (not insertion-ordered) value: inserting and finding a
// member stay logarithmic, so an answer with a huge object cannot make parsing quadratic.
using Value = nlohmann::json;

struct DecodeError {
  std::string message;
};

// "error decoding response body: {detail}": the prefix of every decoding failure.
inline constexpr std::string_view kErrorPrefix = "error decoding response body: ";

// The value must be an object; `where` names it in messages ("" for the whole answer).
void expect_object(const Value& value, std::string_view where);

// The member `key` of the object `value`: missing or null fails with "missing field".
const Value& required(const Value& object, std::string_view key, std::string_view where);

// The member `key` of the object `value`, or nullptr when missing or null.
const Value* optional(const Value& object, std::string_view key);

std::string read_string(const Value& value, std::string_view where);
std::uint32_t read_u32(const Value& value, std::string_view where);
const Value::array_t& read_array(const Value& value, std::string_view where);

// "{parent}.{key}", or `key` at the top.
std::string member_path(std::string_view parent, std::string_view key);

// nlohmann's message without its "[json.exception...] " tag, quoted as outside text (it can
// quote the body): bounded, credentials redacted, valid UTF-8 without raw control characters.
std::string describe_parse_error(std::string_view what);

// Parses `body` and runs `decode` on it.
template <class Decode>
auto decode_body(std::string_view body, Decode decode) -> Result<decltype(decode(Value()))> {
  Value value;
  try {
    value = Value::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(kErrorPrefix) + describe_parse_error(e.what()));
  }
  try {
    return decode(value);
  } catch (const DecodeError& e) {
    return fail(std::string(kErrorPrefix) + e.message);
  }
}

}  // namespace quorvel::decoding
