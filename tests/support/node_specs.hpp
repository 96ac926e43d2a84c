#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/graph/node_spec.hpp"

namespace quorvel::testing {

// A spec with a readable prompt derived from its id.
inline NodeSpec spec(std::string id, std::vector<std::string> depends_on = {}) {
  NodeSpec s;
  s.prompt = "prompt of " + id;
  s.id = std::move(id);
  s.depends_on = std::move(depends_on);
  return s;
}

}  // namespace quorvel::testing
