#pragma once

// Runs the tasks of one graph to completion. The graph lives in its actor; the executor
// polls it for ready tasks, claims each one and hands it to one of its workers while at most
// `workers` tasks run. The workers (up to `workers` of them) are members of the run's task
// group, started as tasks arrive; each runs one task at a time: it calls the task function,
// applies the mutations the task returned (a rejected one is only logged), then reports
// completion or failure.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/base/async.hpp"
#include "engine/base/error.hpp"
#include "engine/exec/scheduler.hpp"
#include "engine/exec/task_fn.hpp"
#include "engine/graph/actor.hpp"

namespace quorvel {

class Executor {
 public:
  // Idle polls in a row (with no task in flight) after which a run counts as stalled.
  static constexpr std::uint32_t kIdlePollLimit = 100;

  // `graph` is the handle workers use for mutations; `scheduler` wraps another handle of
  // the same actor.
  Executor(std::shared_ptr<const Scheduler> scheduler, GraphHandle graph,
           std::shared_ptr<const TaskFn> task_fn, std::size_t workers,
           std::uint64_t poll_interval_ms);

  // The dispatch loop. Ends with success when every task is terminal, or when the run
  // stalls: kIdlePollLimit + 1 polls in a row found nothing ready, no worker running and
  // not everything terminal (a failed or missing dependency, a cycle, a held task, an
  // empty graph, or an actor that stopped answering). Between polls it waits up to
  // `poll_interval_ms`, less when a worker finishes. Returns only when every worker it
  // started has ended.
  //
  // The only error: `workers` is 0 (nothing could ever be dispatched). Call once, on a
  // multi-threaded runtime; the Executor must outlive the awaited call. Terminal
  // cancellation of the awaiting coroutine cancels the workers too (their task functions
  // are cancelled at their next suspension point and report nothing), waits until they are
  // gone, then throws boost::system::system_error (operation_aborted). Destroying the
  // awaiting coroutine instead (runtime teardown) aborts the workers without waiting.
  net::awaitable<Result<void>> run();

 private:
  std::shared_ptr<const Scheduler> scheduler_;
  GraphHandle graph_;
  std::shared_ptr<const TaskFn> task_fn_;
  std::size_t workers_;
  std::uint64_t poll_interval_ms_;
};

}  // namespace quorvel
