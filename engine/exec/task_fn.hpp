#pragma once

// How a task plugs into the engines: a shared, immutable callable that runs one NodeSpec.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/exec/run_events.hpp"
#include "engine/graph/mutation.hpp"
#include "engine/graph/node_spec.hpp"

namespace quorvel {

// What a task yields on success.
struct TaskOutput {
  std::vector<Mutation> mutations;  // applied in order before the task is completed
  Json output;                      // stored on the node as its result
  CallRecord call;                  // what the model call reported, for the run's records
};

// Runs one task; failures are values carrying the task's error text. Held as
// std::shared_ptr<const TaskFn> and called concurrently from many workers, on any runtime
// thread, so it must be immutable. The awaitable it returns must own what it uses (do not
// let it point into the callable's captures: prefer a lambda that forwards to a coroutine
// function taking its arguments by value). Exceptions are not part of the contract; the
// executor turns one into the failure "Task panicked: {what}".
using TaskFn = std::function<boost::asio::awaitable<Result<TaskOutput>>(NodeSpec)>;

}  // namespace quorvel
