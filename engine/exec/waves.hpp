#pragma once

// Workflow wave execution: every remaining task whose dependencies have completed forms a
// wave; a wave runs all at once and is drained before the next is formed. Prompts are filled
// from the run's inputs and the (shortened) outputs of earlier tasks; the first failure ends
// the run and aborts the rest of its wave.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/exec/run_context.hpp"
#include "engine/exec/run_outputs.hpp"
#include "engine/exec/task_fn.hpp"
#include "engine/ir/workflow_ir.hpp"

namespace quorvel {

inline constexpr std::size_t kContextLimitBytes = 400;
inline constexpr std::string_view kTruncatedMarker = "\xE2\x80\xA6[truncated]";

using RunInputs = std::vector<std::pair<std::string, std::string>>;

// Replaces each "{{name}}" of `prompt` whose name is in `context` by its value, in one pass:
// inserted values are never scanned again. Unknown names stay as they are.
std::string render_prompt(std::string_view prompt,
                          const std::unordered_map<std::string, std::string>& context);

// `output` itself when at most 400 bytes, else its first bytes up to a UTF-8 character
// boundary at or below 400, followed by "…[truncated]".
std::string shorten_for_context(std::string_view output);

// Yields every task's full output text (in completion order), or the first error:
// "Cycle or unresolvable dependency in workflow", "Task {id} failed: {error}" or
// "Task panicked: {error}". Cancelling the awaiting coroutine aborts the running wave.
boost::asio::awaitable<Result<RunOutputs>> run_workflow_ir(WorkflowIr ir, RunInputs inputs);

// The same run in a context made by the caller.
boost::asio::awaitable<Result<RunOutputs>> run_workflow_ir(WorkflowIr ir, RunInputs inputs,
                                                           std::shared_ptr<const RunContext> run);

// The same with an explicit task function (tests use their own). `run`, when given, supplies
// the observer told of each task (and what a cancelled one had asked for).
boost::asio::awaitable<Result<RunOutputs>> run_workflow_ir_with(
    WorkflowIr ir, RunInputs inputs, std::shared_ptr<const TaskFn> task_fn,
    std::shared_ptr<const RunContext> run = nullptr);

}  // namespace quorvel
