#include "engine/exec/executor.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <string_view>

#include "engine/base/runtime.hpp"
#include "engine/base/task_group.hpp"
#include "engine/base/tracing.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel_executor::executor";

// How a worker ends; its report went to the actor. Default-constructible for co_spawn.
struct WorkerEnd {};

// The task function's result, with an escaping exception turned into a failure, unless the
// worker is being cancelled with its run: that is not the task's failure, and the worker ends
// without a report.
net::awaitable<Result<TaskOutput>> call_task_fn(std::shared_ptr<const TaskFn> task_fn,
                                                NodeSpec spec) {
  std::string panic;
  try {
    co_return co_await (*task_fn)(std::move(spec));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  net::cancellation_state state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
  co_return fail("Task panicked: " + panic);
}

// One dispatched task. Owns everything it touches; the permit goes back on every path
// (explicitly before the wake-up below, else with the frame).
//
// Awaited results are named before they are tested and values are built before they are
// passed: g++ 12 miscompiles a co_await in an if-condition and a temporary converted into a
// coroutine's parameter inside a co_await expression.
//
// (The pragma: g++ 12 wrongly reports -Wmismatched-new-delete when it inlines an Asio
// coroutine frame's recycling allocation next to the frame's own operator delete.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<WorkerEnd> run_worker(NodeSpec spec, Semaphore::Permit permit,
                                     std::shared_ptr<const TaskFn> task_fn,
                                     std::shared_ptr<const Scheduler> scheduler, GraphHandle graph,
                                     std::shared_ptr<Notify> finished) {
  std::string id = spec.id;
  Result<TaskOutput> outcome = co_await call_task_fn(std::move(task_fn), std::move(spec));
  if (!outcome) {
    trace::event(trace::Level::Error, kTarget, "Task failed", {{"error", outcome.error().message}});
    co_await scheduler->fail(id, outcome.error().message);
  } else {
    for (auto& mutation : outcome->mutations) {
      Result<void> applied = co_await graph.mutate(std::move(mutation));
      if (!applied) {
        trace::event(trace::Level::Warn, kTarget, "Mutation rejected: " + applied.error().message);
      }
    }
    co_await scheduler->complete(id, std::move(outcome->output));
  }
  // The report is queued in the actor's mailbox ahead of the dispatcher's next request, so
  // waking the dispatcher now lets it see the effect at once.
  permit.release();
  finished->notify();
  co_return WorkerEnd{};
}

void log_abnormal_end(const Result<WorkerEnd>& ended) {
  if (!ended) {
    trace::event(trace::Level::Error, kTarget, "Worker stopped by an exception",
                 {{"error", ended.error().message}});
  }
}
#pragma GCC diagnostic pop

}  // namespace

Executor::Executor(std::shared_ptr<const Scheduler> scheduler, GraphHandle graph,
                   std::shared_ptr<const TaskFn> task_fn, std::size_t workers,
                   std::uint64_t poll_interval_ms)
    : scheduler_(std::move(scheduler)),
      graph_(std::move(graph)),
      task_fn_(std::move(task_fn)),
      workers_(workers),
      poll_interval_ms_(poll_interval_ms) {}

namespace {

// The loop of Executor::run; every worker it starts joins `running`.
net::awaitable<void> dispatch(std::shared_ptr<const Scheduler> scheduler, GraphHandle graph,
                              std::shared_ptr<const TaskFn> task_fn, std::size_t workers,
                              std::uint64_t poll_interval_ms, TaskGroup<WorkerEnd>& running) {
  const Clock::duration poll = std::chrono::milliseconds(poll_interval_ms);
  auto semaphore = Semaphore::create(workers);
  auto finished = std::make_shared<Notify>();

  trace::event(trace::Level::Info, kTarget, fmt::format("Executor started (workers={})", workers));
  std::uint32_t idle_polls = 0;
  for (;;) {
    std::vector<std::string> ready = co_await scheduler->get_ready();
    if (ready.empty()) {
      std::optional<GraphProgress> progress = co_await scheduler->progress();
      if (progress && progress->nodes > 0 && progress->unfinished == 0) {
        trace::event(trace::Level::Info, kTarget, "All tasks complete. Executor done.");
        break;
      }
      if (progress && semaphore->available() < workers) {
        // A running task may still unblock others (or take longer than the stall window):
        // only time with nothing in flight counts towards a stall.
        idle_polls = 0;
      } else if (++idle_polls > Executor::kIdlePollLimit) {
        trace::event(trace::Level::Warn, kTarget,
                     fmt::format("Executor stalled: no ready tasks and not all terminal after "
                                 "{} polls",
                                 Executor::kIdlePollLimit));
        break;
      }
      co_await finished->wait_for(poll);
      while (auto ended = running.try_next()) log_abnormal_end(*ended);
      continue;
    }

    idle_polls = 0;
    for (auto& id : ready) {
      const bool claimed = co_await scheduler->claim(id);  // named: see run_worker
      if (!claimed) continue;
      // Waits while every worker is busy, holding the claimed task.
      Semaphore::Permit permit = co_await semaphore->acquire();
      std::shared_ptr<const NodeSpec> spec = co_await scheduler->spec(id);
      if (!spec) {
        trace::event(trace::Level::Warn, kTarget, "Could not find spec for claimed node " + id);
        std::string error = "spec not found";  // named: see run_worker
        co_await scheduler->fail(id, std::move(error));
        continue;
      }
      trace::event(trace::Level::Debug, kTarget, "Dispatching task",
                   {{"node", id}, {"prompt", spec->prompt}});
      running.spawn(run_worker(*spec, std::move(permit), task_fn, scheduler, graph, finished));
    }
    co_await finished->wait_for(poll);
    while (auto ended = running.try_next()) log_abnormal_end(*ended);
  }
}

}  // namespace

net::awaitable<Result<void>> Executor::run() {
  if (workers_ == 0) co_return fail("Executor needs at least one worker");
  auto executor = co_await net::this_coro::executor;
  TaskGroup<WorkerEnd> running(executor);
  std::exception_ptr stopped;
  try {
    co_await dispatch(scheduler_, graph_, task_fn_, workers_, poll_interval_ms_, running);
  } catch (...) {
    stopped = std::current_exception();
  }
  if (stopped) {
    // Cancelled (or failed): the workers go too, and the run ends only once they are gone.
    // The fresh cancellation state lets this coroutine wait for them.
    running.abort_all();
    co_await net::this_coro::reset_cancellation_state();
    while (co_await running.next()) {
    }
    std::rethrow_exception(stopped);
  }
  // Those still running have reported, or are about to: the run waits for them.
  while (auto ended = co_await running.next()) log_abnormal_end(*ended);
  co_return Result<void>{};
}

}  // namespace quorvel
