#pragma once

#include <nlohmann/json.hpp>

namespace quorvel {

// Keys keep their insertion order, so records are written in declaration order.
using Json = nlohmann::ordered_json;

}  // namespace quorvel
