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

// A claimed task on its way to a worker, with the permit it holds until it has reported.
struct Job {
  NodeSpec spec;
  Semaphore::Permit permit;
};

// How a worker ends. Default-constructible for co_spawn.
struct WorkerEnd {};

bool cancelled(net::cancellation_state state) {
  return state.cancelled() != net::cancellation_type::none;
}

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
  // Named before it is tested: see run_job.
  net::cancellation_state state = co_await net::this_coro::cancellation_state;
  if (cancelled(state)) throw boost::system::system_error(net::error::operation_aborted);
  co_return fail("Task panicked: " + panic);
}

// One dispatched task. The permit goes back on every path (explicitly before the wake-up
// below, else with the frame).
//
// Awaited results are named before they are tested and values are built before they are
// passed: g++ 12 miscompiles a co_await in an if-condition and a temporary converted into a
// coroutine's parameter inside a co_await expression.
//
// (The pragma: g++ 12 wrongly reports -Wmismatched-new-delete when it inlines an Asio
// coroutine frame's recycling allocation next to the frame's own operator delete.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<void> run_job(Job job, std::shared_ptr<const TaskFn> task_fn,
                             std::shared_ptr<const Scheduler> scheduler, GraphHandle graph,
                             std::shared_ptr<Notify> finished) {
  std::string id = job.spec.id;
  Result<TaskOutput> outcome = co_await call_task_fn(std::move(task_fn), std::move(job.spec));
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
  job.permit.release();
  finished->notify();
}

// One of the run's workers, a member of its task group: runs the jobs the dispatcher hands
// over, one at a time, until the dispatcher is done with it. Owns everything it touches.
net::awaitable<WorkerEnd> worker(std::shared_ptr<Receiver<Job>> jobs,
                                 std::shared_ptr<const TaskFn> task_fn,
                                 std::shared_ptr<const Scheduler> scheduler, GraphHandle graph,
                                 std::shared_ptr<Notify> finished) {
  for (;;) {
    std::optional<Job> job = co_await jobs->receive();
    if (!job) co_return WorkerEnd{};
    std::exception_ptr error;
    try {
      co_await run_job(std::move(*job), task_fn, scheduler, graph, finished);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      net::cancellation_state state = co_await net::this_coro::cancellation_state;
      if (cancelled(state)) std::rethrow_exception(error);
      // The task stays claimed, and this worker takes the next one.
      trace::event(trace::Level::Error, kTarget, "Worker stopped by an exception",
                   {{"error", describe_exception(error)}});
    }
  }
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

// The loop of Executor::run. Starts up to `workers` workers, all members of `running`, and
// hands them the tasks it claims; they end once it is done.
net::awaitable<void> dispatch(std::shared_ptr<const Scheduler> scheduler, GraphHandle graph,
                              std::shared_ptr<const TaskFn> task_fn, std::size_t workers,
                              std::uint64_t poll_interval_ms, TaskGroup<WorkerEnd>& running) {
  const Clock::duration poll = std::chrono::milliseconds(poll_interval_ms);
  auto semaphore = Semaphore::create(workers);
  auto finished = std::make_shared<Notify>();
  // Never full: every job waiting in it holds one of the `workers` permits.
  auto channel = make_channel<Job>(workers);
  Sender<Job> jobs = std::move(channel.first);
  auto received = std::make_shared<Receiver<Job>>(std::move(channel.second));
  std::size_t started = 0;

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
      continue;
    }

    idle_polls = 0;
    for (auto& id : ready) {
      const bool claimed = co_await scheduler->claim(id);  // named: see run_job
      if (!claimed) continue;
      // Waits while every worker is busy, holding the claimed task.
      Semaphore::Permit permit = co_await semaphore->acquire();
      std::shared_ptr<const NodeSpec> spec = co_await scheduler->spec(id);
      if (!spec) {
        trace::event(trace::Level::Warn, kTarget, "Could not find spec for claimed node " + id);
        std::string error = "spec not found";  // named: see run_job
        co_await scheduler->fail(id, std::move(error));
        continue;
      }
      trace::event(trace::Level::Debug, kTarget, "Dispatching task",
                   {{"node", id}, {"prompt", spec->prompt}});
      // An idle worker takes the task at once, here, as a spawned worker would start: a
      // quick task has then reported before the wait below, which ends at once.
      jobs.try_hand_over(Job{*spec, std::move(permit)});
      // A worker more while fewer than `workers` run, so every permit has one to go to.
      if (started < workers) {
        running.spawn(worker(received, task_fn, scheduler, graph, finished));
        ++started;
      }
    }
    co_await finished->wait_for(poll);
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
