#pragma once

// Checks of a loaded workflow and the inputs of one run, made before any model call so that a
// mistake costs nothing. Time and memory are linear in the tasks, dependency entries and prompt
// bytes, plus a bit-parallel pass for placeholders that name a task reached only through other
// dependencies.

#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/exec/waves.hpp"
#include "engine/ir/workflow_ir.hpp"

namespace quorvel {

// What a given input that the workflow does not declare is. A workflow that declares no inputs
// at all takes the names its prompts use as "{{name}}" as its inputs.
enum class UndeclaredInputs { Warn, Refuse };

struct CheckedRun {
  RunInputs inputs;  // the given inputs, then the default of each declared input not given
  std::vector<std::string> warnings;
};

// Fails with kind Script and one line per problem found, all of them at once:
//   "Missing required inputs: audience, topic" (a required input that is neither given nor has
//     a default),
//   "Task b depends on x, which is not a task of the workflow",
//   "Dependency cycle: a -> b -> a (each task depends on the one before it)", one line per
//     cycle, starting at its task that comes first in the workflow,
//   and with UndeclaredInputs::Refuse, the inputs the workflow does not take.
// Otherwise warns, in this order, of inputs the workflow does not take, and of each "{{name}}"
// in a prompt that is neither an input (declared or given) nor a task that the prompt's task
// depends on, directly or through others: such a placeholder is sent as it is, or filled only
// because the other task happened to end in an earlier wave.
// One warning per placeholder name, naming up to five of its tasks; past 20 names, one more
// warning says how many were left out. Placeholders are found as render_prompt finds them; a
// name that is no input and no task is not taken for one when it is empty, holds a brace or a
// line break, or is over 100 bytes.
Result<CheckedRun> check_workflow(const WorkflowIr& ir, RunInputs inputs,
                                  UndeclaredInputs undeclared);

}  // namespace quorvel
