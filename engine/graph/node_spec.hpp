#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/call_params.hpp"
#include "engine/base/json.hpp"

namespace quorvel {

// One task as the engines run it. The graph reads only `id` and `depends_on`; `metadata` and
// `can_mutate` are carried unchanged and read by nobody; `params` reach the model call.
struct NodeSpec {
  std::string id;
  std::string prompt;
  std::vector<std::string> depends_on;
  std::optional<std::string> model;
  std::map<std::string, Json> metadata;
  bool can_mutate = false;
  CallParams params;

  bool operator==(const NodeSpec&) const = default;
};

}  // namespace quorvel
