#pragma once

// What a journal keeps of a run's work so that the run can be done again: the workflow as its
// record's JSON, or a spec run's tasks as a JSON array of objects.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/graph/node_spec.hpp"
#include "engine/ir/workflow_ir.hpp"

namespace quorvel {

// [{"id", "prompt", "depends_on", "model"?, "metadata"?, "can_mutate"?, "system"?,
//   "temperature"?, "max_tokens"?, "timeout"?}, ...]: optional members only when set.
std::string specs_to_json(const std::vector<NodeSpec>& specs);

using StoredWork = std::variant<WorkflowIr, std::vector<NodeSpec>>;

// The work stored as workflow_ir_to_json or specs_to_json wrote it.
Result<StoredWork> stored_work_from_json(std::string_view text);

// The ids of the work's tasks in the order they were given (an id given twice, once).
std::vector<std::string> stored_task_ids(const StoredWork& work);

}  // namespace quorvel
