#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// Output text per task id: one entry per distinct id, in the order the ids were first given
// (spec runs) or completed (workflow runs). Callers must not rely on more than "a map".
using RunOutputs = std::vector<std::pair<std::string, std::string>>;

}  // namespace quorvel
