#pragma once

// Spec runs: a list of NodeSpec run through a graph actor and the executor, with the model
// task function that turns one task into one model request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/exec/run_context.hpp"
#include "engine/exec/run_outputs.hpp"
#include "engine/exec/task_fn.hpp"
#include "engine/graph/node_spec.hpp"
#include "engine/providers/router.hpp"

namespace quorvel {

// The task function both engines use: sends the task's prompt as one user message with model
// "mock" when the run forces the mock or the task names none, else the task's own model, and
// yields {"content": <response text>} with no mutations, or the provider's error. The task's
// call parameters shape the request (unset: max_tokens 512, no system text, no temperature,
// the run's time-out); the run's options give its time-outs and retries, and a call waits for
// one of the run's call slots when it has a cap. Holds the run context; immutable; safe to
// call from many workers.
// With `record_each`, the run's observer is told of each task's start and end under the
// NodeSpec's id (spec runs; waves tell it themselves, under their task ids).
std::shared_ptr<const TaskFn> make_task_fn(std::shared_ptr<const RunContext> run,
                                           bool record_each = false);

// The output a completed task's record stands for: {"content": text} and its call, no
// mutations (a resumed run's task taken from its journal, an answer from the cache).
TaskOutput output_of(const TaskRecord& record);

// The "content" member of a task's output when it is a string, else "".
std::string content_text(const Json& output);

// When a task started, by the wall clock, and for how long it has run, by a steady one.
class TaskClock {
 public:
  TaskClock();
  double started_at() const { return started_at_; }  // Unix seconds
  double elapsed() const;                            // seconds

 private:
  double started_at_;
  std::chrono::steady_clock::time_point start_;
};

// The record of a task that ended with `outcome` (completed or failed), timed by `clock`.
TaskRecord task_record(std::string task_id, const Result<TaskOutput>& outcome,
                       const TaskClock& clock);

// A task that did not produce its output.
struct TaskProblem {
  std::string id;
  std::string error;  // the task's own error text, or why it never ran; holds no secrets
};

struct SpecRunReport {
  // One entry per distinct input id, in order of first occurrence: the "content" member of
  // the task's JSON result when it is a string, else "" (failed and never-run tasks too).
  // Empty when the final snapshot could not be taken.
  RunOutputs outputs;
  // In the same order: each input id whose task failed or never completed.
  std::vector<TaskProblem> problems;
};

// The settings of a spec run; the defaults are the ones execute_specs uses.
struct SpecRunSettings {
  std::size_t workers = 4;
  std::uint64_t poll_interval_ms = 50;
  std::uint64_t snapshot_interval = 1000;
};

// Runs `specs` with the router from the environment (every task goes to the mock when no
// service is configured). A failed task does not fail the run: the run then ends by the
// executor's stall rule, about five seconds after the last task finished, and the task
// appears in `problems`. The only error is the executor's. Needs a multi-threaded runtime;
// everything the run builds is dropped before it returns, and every worker it started has
// ended. Terminal cancellation cancels the workers' model calls too; the run then ends,
// once they are gone, with boost::system::system_error (operation_aborted).
boost::asio::awaitable<Result<SpecRunReport>> execute_specs_report(std::vector<NodeSpec> specs);

// The same run in a context made by the caller.
boost::asio::awaitable<Result<SpecRunReport>> execute_specs_report(
    std::vector<NodeSpec> specs, std::shared_ptr<const RunContext> run);

// execute_specs_report without the problems.
boost::asio::awaitable<Result<RunOutputs>> execute_specs(std::vector<NodeSpec> specs);

// The same run with a given task function and settings (for tests and other drivers).
boost::asio::awaitable<Result<SpecRunReport>> execute_specs_with(
    std::vector<NodeSpec> specs, std::shared_ptr<const TaskFn> task_fn, SpecRunSettings settings);

}  // namespace quorvel
