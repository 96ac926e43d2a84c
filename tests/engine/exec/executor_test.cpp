/*
 * Each test builds a task graph from NodeSpecs inside a GraphActor, runs an Executor over it with
 * per-id scripted task functions, then takes a snapshot of the graph once run() has returned. A
 * shared Recorder counts which tasks started and how many were inside their task function at once.
 * A capturing trace sink collects the executor's log lines so the tests can check them. The cases
 * cover the worker limit, the stall exit, graph mutations, poll waits cut short by worker reports,
 * waiting for workers, cancellation, a stopped actor and a zero worker count.
 */
#include "engine/exec/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/runtime.hpp"
#include "engine/base/tracing.hpp"
#include "tests/support/cancellation.hpp"
#include "tests/support/node_specs.hpp"
#include "tests/support/run_task.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// count() only counts lines logged under this target, so lines from other components with the same
// text are ignored.
constexpr std::string_view kTarget = "quorvel_executor::executor";

using testing::spec;

// What a scripted task does; by default it completes at once with {"content": id}.
struct Script {
  // A zero delay skips the sleep entirely; panic and error are checked only after the delay, and
  // mutations go back with the output of a task that succeeds.
  Clock::duration delay{};
  std::optional<std::string> error;
  bool panic = false;
  std::vector<Mutation> mutations;
};

Script fails(std::string error) {
  Script s;
  s.error = std::move(error);
  return s;
}

Script panics() {
  Script s;
  s.panic = true;
  return s;
}

Script takes(Clock::duration delay) {
  Script s;
  s.delay = delay;
  return s;
}

// Which tasks ran, and how many ran at once.
class Recorder {
 public:
  // Updating the active count and the peak under one lock keeps the peak exact: with 4 workers and
  // 10 slow tasks it reaches 4 and never 5.
  void enter(const std::string& id) {
    std::lock_guard lock(mu_);
    calls_.push_back(id);
    peak_ = std::max(peak_, ++active_);
  }
  void leave() {
    std::lock_guard lock(mu_);
    --active_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  // Task functions that started and have not returned.
  int running() const {
    std::lock_guard lock(mu_);
    return active_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int active_ = 0;
  int peak_ = 0;
};

// The task enters the recorder before anything else and leaves it when its sleep ends, so a
// panicking or failing task is no longer counted as running by the time it throws or returns.
net::awaitable<Result<TaskOutput>> scripted_task(Script script, std::shared_ptr<Recorder> recorder,
                                                 NodeSpec spec) {
  recorder->enter(spec.id);
  // Leaves however the task ends: returning, or cancelled at its sleep.
  struct Leave {
    Recorder& recorder;
    ~Leave() { recorder.leave(); }
  };
  {
    Leave leave{*recorder};
    if (script.delay > Clock::duration::zero()) co_await sleep_for(script.delay);
  }
  if (script.panic) throw std::runtime_error("boom");
  if (script.error) co_return fail(*script.error);
  Json output = Json::object();
  output["content"] = spec.id;
  co_return TaskOutput{std::move(script.mutations), std::move(output)};
}

// An id with no script gets a default Script and completes at once; each call copies its script,
// so a task's mutations are moved out of the copy and not out of the map.
std::shared_ptr<const TaskFn> scripted(std::map<std::string, Script> scripts,
                                       std::shared_ptr<Recorder> recorder) {
  return std::make_shared<const TaskFn>([scripts = std::move(scripts), recorder](NodeSpec spec) {
    auto it = scripts.find(spec.id);
    Script script = it == scripts.end() ? Script{} : it->second;
    return scripted_task(std::move(script), recorder, std::move(spec));
  });
}

// ran is the executor's own result; snapshot stays empty when the actor can no longer answer;
// elapsed covers only dispatcher.run().
struct ExecutorRun {
  Result<void> ran;
  std::optional<GraphSnapshot> snapshot;  // taken after run() returned
  Clock::duration elapsed{};
};

// g++ 12 warns wrongly (-Wmismatched-new-delete) when it inlines an Asio coroutine frame's
// recycling allocation next to the frame's own operator delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<ExecutorRun> run_executor(std::vector<NodeSpec> specs,
                                         std::shared_ptr<const TaskFn> task_fn, std::size_t workers,
                                         std::uint64_t poll_interval_ms,
                                         bool stop_actor_first = false) {
  auto executor = co_await net::this_coro::executor;
  auto parts = GraphActor::create(GraphConfig{"run-1", 0});
  // The graph is filled while the actor is still local, because spawn() takes the actor by move.
  parts.actor.graph().build(specs);
  GraphActor::spawn(std::move(parts.actor), executor);
  // Queued ahead of everything the executor sends, so none of that is answered.
  if (stop_actor_first) co_await parts.handle.shutdown();
  // The scheduler and the executor talk to the same actor handle, so the scheduler sees every
  // state change the workers report.
  Executor dispatcher(std::make_shared<const Scheduler>(parts.handle), parts.handle,
                      std::move(task_fn), workers, poll_interval_ms);
  ExecutorRun out;
  const auto start = Clock::now();
  out.ran = co_await dispatcher.run();
  out.elapsed = Clock::now() - start;
  // A shut-down actor yields no snapshot, which statuses() then turns into an empty map.
  out.snapshot = co_await parts.handle.snapshot();
  co_return out;
}
#pragma GCC diagnostic pop

std::map<std::string, NodeStatus> statuses(const ExecutorRun& run) {
  std::map<std::string, NodeStatus> out;
  if (run.snapshot) {
    for (const auto& [id, state] : run.snapshot->nodes) out[std::string(id)] = state.status;
  }
  return out;
}

// Looks lines up by message text, then keeps only those at the given level from the executor's
// target.
std::size_t count(const trace::CapturingSink& sink, trace::Level level, std::string_view message) {
  auto found = sink.find(message);
  return std::count_if(found.begin(), found.end(), [&](const trace::Event& e) {
    return e.level == level && e.target == kTarget;
  });
}

// The stall exit fires once 100 polls in a row find nothing ready while some node is still not
// terminal.
const std::string kStalled =
    "Executor stalled: no ready tasks and not all terminal after 100 polls";
const std::string kDone = "All tasks complete. Executor done.";

// Ten 50 ms tasks on 4 workers must overlap, so the peak is exactly 4. Every "Dispatching task"
// line carries node and prompt fields, in that order, and the prompt is "prompt of" followed by
// the id, as the spec helper builds it.
TEST(ExecutorTest, RunsAtMostWorkersTasksAtOnce) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  std::vector<NodeSpec> specs;
  std::map<std::string, Script> scripts;
  for (int i = 0; i < 10; ++i) {
    specs.push_back(spec("t" + std::to_string(i)));
    scripts[specs.back().id].delay = 50ms;
  }
  auto recorder = std::make_shared<Recorder>();
  ExecutorRun run = run_task(run_executor(specs, scripted(scripts, recorder), 4, 1));

  ASSERT_TRUE(run.ran.has_value());
  EXPECT_EQ(recorder->peak(), 4);
  EXPECT_EQ(recorder->calls().size(), 10u);
  for (const auto& [id, status] : statuses(run)) EXPECT_EQ(status, NodeStatus::Completed) << id;
  EXPECT_EQ(*run.snapshot->nodes.at("t3").result, Json({{"content", "t3"}}));

  EXPECT_EQ(count(*sink, trace::Level::Info, "Executor started (workers=4)"), 1u);
  EXPECT_EQ(count(*sink, trace::Level::Info, kDone), 1u);
  EXPECT_EQ(count(*sink, trace::Level::Warn, kStalled), 0u);
  auto dispatched = sink->find("Dispatching task");
  ASSERT_EQ(dispatched.size(), 10u);
  for (const auto& line : dispatched) {
    EXPECT_EQ(line.level, trace::Level::Debug);
    ASSERT_EQ(line.fields.size(), 2u);
    EXPECT_EQ(line.fields[0].name, "node");
    EXPECT_EQ(line.fields[1], (trace::Field{"prompt", "prompt of " + line.fields[0].value}));
  }
}

// In each case some node can never become ready (failed or panicked dependency, unknown
// dependency, cycle), so the run has to end through the stall warning and not the done line, after
// roughly 100 poll intervals.
TEST(ExecutorTest, EndsByTheStallWhenNothingElseCanRun) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> specs;
    std::map<std::string, Script> scripts;
    std::vector<std::string> calls;  // sorted
    std::map<std::string, NodeStatus> statuses;
    std::vector<std::string> errors;  // of the "Task failed" lines
  };
  using enum NodeStatus;
  const std::vector<Case> cases = {
      {"empty graph", {}, {}, {}, {}, {}},
      {"failed dependency",
       {spec("a"), spec("b", {"a"}), spec("c")},
       {{"a", fails("model refused")}},
       {"a", "c"},
       {{"a", Failed}, {"b", Pending}, {"c", Completed}},
       {"model refused"}},
      {"panicking dependency",
       {spec("a"), spec("b", {"a"})},
       {{"a", panics()}},
       {"a"},
       {{"a", Failed}, {"b", Pending}},
       {"Task panicked: boom"}},
      {"missing dependency",
       {spec("a"), spec("b", {"ghost"})},
       {},
       {"a"},
       {{"a", Completed}, {"b", Pending}},
       {}},
      {"cycle",
       {spec("a", {"b"}), spec("b", {"a"}), spec("c")},
       {},
       {"c"},
       {{"a", Pending}, {"b", Pending}, {"c", Completed}},
       {}},
  };
  // Each case gets its own sink and recorder, so log lines and calls from one case cannot leak
  // into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<trace::CapturingSink>();
    trace::ScopedSink installed(sink);
    auto recorder = std::make_shared<Recorder>();
    ExecutorRun run = run_task(run_executor(c.specs, scripted(c.scripts, recorder), 4, 1));

    ASSERT_TRUE(run.ran.has_value());
    auto calls = recorder->calls();
    // Workers run concurrently, so the call order is not fixed; the expected lists are sorted as
    // well.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(statuses(run), c.statuses);
    std::vector<std::string> errors;
    for (const auto& line : sink->find("Task failed")) {
      EXPECT_EQ(line.level, trace::Level::Error);
      errors.push_back(line.field("error").value_or("?"));
    }
    EXPECT_EQ(errors, c.errors);
    // In every case that fails, the failing node is "a", so its stored error must equal the logged
    // one.
    for (const auto& error : c.errors) {
      EXPECT_EQ(run.snapshot->nodes.at("a").error, std::optional<std::string>(error));
    }
    EXPECT_EQ(count(*sink, trace::Level::Warn, kStalled), 1u);
    EXPECT_EQ(count(*sink, trace::Level::Info, kDone), 0u);
    // 101 idle polls a poll interval apart (one wait may be cut short by a last report).
    EXPECT_GE(run.elapsed, 90ms);
  }
}

// AddEdge b→a is rejected because b already depends on a, which would close a cycle; AddNode adds
// c, which then runs after a. The run still ends with the done line.
TEST(ExecutorTest, AppliesReturnedMutationsAndCompletesDespiteARejection) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  Script a;
  a.mutations = {mutation::AddEdge{"b", "a"}, mutation::AddNode{spec("c", {"a"})}};
  auto recorder = std::make_shared<Recorder>();
  ExecutorRun run =
      run_task(run_executor({spec("a"), spec("b", {"a"})}, scripted({{"a", a}}, recorder), 4, 1));

  ASSERT_TRUE(run.ran.has_value());
  EXPECT_EQ(statuses(run), (std::map<std::string, NodeStatus>{{"a", NodeStatus::Completed},
                                                              {"b", NodeStatus::Completed},
                                                              {"c", NodeStatus::Completed}}));
  auto calls = recorder->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(
      count(*sink, trace::Level::Warn, "Mutation rejected: Edge b \u2192 a would create a cycle"),
      1u);
  EXPECT_EQ(count(*sink, trace::Level::Info, kDone), 1u);
}

// The stall counter must not advance while a task is running, or a 400 ms task would be cut off
// after about 100 ms.
TEST(ExecutorTest, TaskLongerThanTheStallWindowStillCompletes) {
  // With a 1 ms poll the stall window is about 0.1 s; the task takes four times that.
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  auto recorder = std::make_shared<Recorder>();
  ExecutorRun run = run_task(
      run_executor({spec("a"), spec("b", {"a"})}, scripted({{"a", takes(400ms)}}, recorder), 4, 1));

  ASSERT_TRUE(run.ran.has_value());
  EXPECT_EQ(statuses(run), (std::map<std::string, NodeStatus>{{"a", NodeStatus::Completed},
                                                              {"b", NodeStatus::Completed}}));
  EXPECT_EQ(count(*sink, trace::Level::Warn, kStalled), 0u);
  EXPECT_EQ(count(*sink, trace::Level::Info, kDone), 1u);
  EXPECT_GE(run.elapsed, 400ms);
}

// Each task of the 50-step chain completes at once; if every step had to wait out a 50 ms poll,
// the run would take about 2.5 s, so a run under 1 s shows that reports wake the loop early. Calls
// must follow chain order.
TEST(ExecutorTest, WorkerReportsCutThePollWaitShort) {
  // 50 dependent steps would take 2.5 s if each waited out the 50 ms poll interval.
  std::vector<NodeSpec> chain = {spec("t0")};
  for (int i = 1; i < 50; ++i) chain.push_back(spec("t" + std::to_string(i), {chain.back().id}));
  auto recorder = std::make_shared<Recorder>();
  ExecutorRun run = run_task(run_executor(chain, scripted({}, recorder), 4, 50));

  ASSERT_TRUE(run.ran.has_value());
  EXPECT_LT(run.elapsed, 1s);
  std::vector<std::string> order;
  for (const auto& s : chain) order.push_back(s.id);
  EXPECT_EQ(recorder->calls(), order);
  for (const auto& [id, status] : statuses(run)) EXPECT_EQ(status, NodeStatus::Completed) << id;
}

// Pruning b makes every node terminal after about 50 ms, yet run() may only return after b's 400
// ms worker has finished, hence running() == 0 and elapsed ≥ 400 ms.
TEST(ExecutorTest, ReturnsOnlyOnceItsWorkersHaveEnded) {
  // "a" prunes "b" while b's task is still running: every node is then terminal and the loop
  // ends, but b's worker is still at work.
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  Script a = takes(50ms);
  a.mutations = {mutation::Prune{"b"}};
  auto recorder = std::make_shared<Recorder>();
  ExecutorRun run = run_task(run_executor(
      {spec("a"), spec("b")}, scripted({{"a", a}, {"b", takes(400ms)}}, recorder), 4, 1));
  ASSERT_TRUE(run.ran.has_value());
  EXPECT_EQ(count(*sink, trace::Level::Info, kDone), 1u);
  EXPECT_EQ(recorder->running(), 0);
  EXPECT_GE(run.elapsed, 400ms);
}

// a and b sleep for an hour and c waits on a, so only cancellation can end the run. The completion
// handler records how many task functions were still running when the run ended; 0 shows that the
// executor waited for its cancelled workers.
TEST(ExecutorTest, CancellingTheRunCancelsItsWorkersAndWaitsForThem) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  auto recorder = std::make_shared<Recorder>();
  std::map<std::string, Script> scripts = {{"a", takes(1h)}, {"b", takes(1h)}};
  Runtime runtime(2);
  auto strand = net::make_strand(runtime.executor());
  net::cancellation_signal cancel;
  std::promise<std::pair<std::optional<boost::system::error_code>, int>> finished;
  net::co_spawn(
      strand,
      run_executor({spec("a"), spec("b"), spec("c", {"a"})}, scripted(scripts, recorder), 4, 1),
      net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, ExecutorRun) {
        // What was still running when the run ended.
        finished.set_value({testing::ended_with(error), recorder->running()});
      }));
  const auto deadline = Clock::now() + 5s;
  while (recorder->running() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(recorder->running(), 2);
  // The signal is emitted on the run's strand and not on the test thread, because the run's
  // coroutines are executing there.
  net::post(strand, [&cancel] { cancel.emit(net::cancellation_type::terminal); });

  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [ended, still_running] = future.get();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, net::error::operation_aborted);
  EXPECT_EQ(still_running, 0);
  // A cancelled task is neither a failure nor a panic of the task.
  EXPECT_TRUE(sink->find("Task failed").empty());
  auto calls = recorder->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

// The actor is already shut down before the executor sends anything, so nothing is dispatched, no
// snapshot comes back, and the loop ends through the stall warning.
TEST(ExecutorTest, EndsWhenTheActorHasStopped) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  auto recorder = std::make_shared<Recorder>();
  ExecutorRun run = run_task(run_executor({spec("a")}, scripted({}, recorder), 4, 1, true));
  ASSERT_TRUE(run.ran.has_value());
  EXPECT_TRUE(recorder->calls().empty());
  EXPECT_FALSE(run.snapshot.has_value());
  EXPECT_EQ(count(*sink, trace::Level::Warn, kStalled), 1u);
}

// With zero workers the executor returns an error at once and no task is called.
TEST(ExecutorTest, NeedsAtLeastOneWorker) {
  auto recorder = std::make_shared<Recorder>();
  ExecutorRun run = run_task(run_executor({spec("a")}, scripted({}, recorder), 0, 1));
  ASSERT_FALSE(run.ran.has_value());
  EXPECT_EQ(run.ran.error().message, "Executor needs at least one worker");
  EXPECT_TRUE(recorder->calls().empty());
}

}  // namespace
}  // namespace quorvel
