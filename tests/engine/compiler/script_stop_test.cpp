// Endless scripts end: on a stop request, or (for tests and fuzzing) after an instruction budget,
// wherever the script spins: in its body, behind pcall, in a coroutine, in metamethods that
// extraction calls, and in finalizers, which the interpreter runs with hooks switched off.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/runtime.hpp"
#include "engine/compiler/compiled_file.hpp"
#include "engine/compiler/extract.hpp"
#include "engine/compiler/script_thread.hpp"
#include "tests/engine/compiler/test_files.hpp"
#include "tests/support/cancellation.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on a detached thread of its own: a test that gives up waiting fails instead of
// hanging (the future of std::async would wait for the thread when destroyed).
template <class T>
std::future<T> start_detached(std::function<T()> fn) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return result;
}

// The result of `fn`, or nullopt when it has not returned within `limit`.
template <class T>
std::optional<T> within(std::chrono::seconds limit, std::function<T()> fn) {
  auto result = start_detached(std::move(fn));
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

struct EndlessCase {
  std::string name;
  std::string script;
};

// Every way a script can spin forever that the watch must reach.
const std::vector<EndlessCase> kEndless = {
    {"loop", "while true do end"},
    {"pcall loop", "while true do pcall(function() while true do end end) end"},
    {"error handler loop", "while true do xpcall(error, function() while true do end end) end"},
    {"coroutine", "coroutine.wrap(function() while true do end end)()"},
    {"resuming a dead coroutine",
     "local co = coroutine.create(function() while true do end end)\n"
     "while true do coroutine.resume(co) end"},
    {"pcall around coroutines",
     "while true do pcall(coroutine.wrap(function() while true do end end)) end"},
    {"loaded chunk", "load('while true do end')()"},
    {"library callback", "string.gsub('x', 'x', function() while true do end end)"},
    {"sort comparator", "table.sort({3, 2, 1}, function() while true do end end)"},
    {"__close",
     "do local x <close> = setmetatable({}, {__close = function() while true do end "
     "end}) end"},
    {"__index during extraction",
     "quorvel.workflow(setmetatable({}, {__index = function() while true do end end}))"},
    {"__index of a task during extraction",
     "quorvel.workflow{}.task('t', setmetatable({}, {__index = function() while true do end "
     "end}))"},
    {"__gc when the state closes", "setmetatable({}, {__gc = function() while true do end end})"},
    {"__gc in a collection",
     "setmetatable({}, {__gc = function() while true do end end})\n"
     "collectgarbage()"},
    {"__gc set after setmetatable",
     "local mt = {__gc = true}\nlocal t = setmetatable({}, mt)\n"
     "mt.__gc = function() while true do end end"},
    {"__gc catching its own stop",
     "setmetatable({}, {__gc = function() while true do pcall(function() while true do end end) "
     "end end})"},
    {"several finalizers",
     "for i = 1, 3 do setmetatable({}, {__gc = function() while true do end "
     "end}) end"},
};

TEST(ScriptStopTest, EveryEndlessScriptEndsOnItsInstructionBudget) {
  const std::string exceeded = "the script ran more than 100000 instructions";
  for (const EndlessCase& c : kEndless) {
    auto message = within<std::string>(20s, [&] {
      auto ir = parse_workflow_source(c.script, ScriptLimits{.instruction_budget = 100'000});
      return ir ? std::string("succeeded") : ir.error().message;
    });
    ASSERT_TRUE(message) << c.name << ": still running";
    EXPECT_TRUE(message->starts_with("Parse error: ")) << c.name << ": " << *message;
    EXPECT_TRUE(message->ends_with(" " + exceeded)) << c.name << ": " << *message;
  }
}

TEST(ScriptStopTest, ABudgetLeavesScriptsWithinItAlone) {
  const std::string script =
      "local n = 0\nfor i = 1, 10000 do n = n + i end\n"
      "setmetatable({}, {__gc = function() for i = 1, 100 do end end})\n"
      "quorvel.workflow{name = tostring(n)}";
  auto ir = parse_workflow_source(script, ScriptLimits{.instruction_budget = 100'000});
  ASSERT_TRUE(ir) << ir.error().message;
  EXPECT_EQ(ir->name, "50005000");
  auto over = parse_workflow_source(script, ScriptLimits{.instruction_budget = 10'000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "Parse error: quorvel:2: the script ran more than 10000 instructions");
}

TEST(ScriptStopTest, MemoryLimitFailsLikeAnyOutOfMemory) {
  const ScriptLimits limits{.memory_limit = 8 << 20};
  auto ir = parse_workflow_source("local s = string.rep('x', 64 << 20)", limits);
  ASSERT_FALSE(ir);
  EXPECT_EQ(ir.error().message, "Parse error: not enough memory");
  ir = parse_workflow_source("local t = {} for i = 1, 1e9 do t[i] = {} end", limits);
  ASSERT_FALSE(ir);
  EXPECT_EQ(ir.error().message, "Parse error: not enough memory");
  // Memory freed by the script can be used again.
  ir = parse_workflow_source(
      "for i = 1, 40 do local s = string.rep('x', 1 << 20) end\nquorvel.workflow{name = 'done'}",
      limits);
  ASSERT_TRUE(ir) << ir.error().message;
  EXPECT_EQ(ir->name, "done");
}

// Stops every endless case once it is under way: the script first creates a marker file.
TEST(ScriptStopTest, AStopRequestEndsEveryEndlessScript) {
  testing::TempDir dir;
  const std::string marker = dir.path("started");
  for (const EndlessCase& c : kEndless) {
    std::filesystem::remove(marker);
    const std::string script = "io.open('" + marker + "', 'w'):close()\n" + c.script;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto evaluation = start_detached<std::string>([script, stop] {
      auto ir = parse_workflow_source(script, ScriptLimits{.stop = stop.get()});
      return ir ? std::string("succeeded") : ir.error().message;
    });
    const auto deadline = Clock::now() + 20s;
    while (!std::filesystem::exists(marker) && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(std::filesystem::exists(marker)) << c.name;
    std::this_thread::sleep_for(5ms);  // well inside the endless part
    *stop = true;
    ASSERT_EQ(evaluation.wait_for(20s), std::future_status::ready) << c.name << ": still running";
    const std::string message = evaluation.get();
    EXPECT_TRUE(message.starts_with("Parse error: ")) << c.name << ": " << message;
    EXPECT_TRUE(message.ends_with(" script evaluation stopped")) << c.name << ": " << message;
  }
}

TEST(ScriptStopTest, AStoppedCompileWritesNothing) {
  testing::TempDir dir;
  const std::string endless = dir.write("endless.quorvel", "while true do end");
  // Short enough to end before the first check: the stop is seen just before the write.
  const std::string quick = dir.write("quick.quorvel", "quorvel.workflow{name = 'quick'}");
  const std::atomic<bool> stop{true};
  auto compiled = compile_workflow_file(endless, std::nullopt, false, ScriptLimits{.stop = &stop});
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().message,
            "Compile error: " + endless + ":1: script evaluation stopped");
  compiled = compile_workflow_file(quick, std::nullopt, false, ScriptLimits{.stop = &stop});
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().message, "Compile error: script evaluation stopped");
  auto loaded = load_workflow_file(endless, ScriptLimits{.stop = &stop});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Parse error: quorvel:1: script evaluation stopped");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"endless.quorvel", "quick.quorvel"}));
}

// ---------------------------------------------------------------------------------------------
// The evaluation thread

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Work that runs until told to stop, recording that it saw the request.
ScriptWork<std::string> until_stopped(std::shared_ptr<std::atomic<bool>> saw_stop) {
  return [saw_stop](const std::atomic<bool>& stop) -> Result<std::string> {
    while (!stop) std::this_thread::sleep_for(1ms);
    *saw_stop = true;
    return fail("stopped");
  };
}

TEST(ScriptThreadTest, BlockingWaitGivesTheResultFromAThreadOfItsOwn) {
  const auto caller = std::this_thread::get_id();
  auto result = wait_on_script_thread<std::string>(
      [caller](const std::atomic<bool>&) -> Result<std::string> {
        if (std::this_thread::get_id() == caller) return fail("ran on the caller's thread");
        return thread_name();
      },
      [] { return false; }, 1ms, 1s);
  ASSERT_TRUE(result && *result) << (result ? result->error().message : "interrupted");
  EXPECT_EQ(**result, "quorvel-script");

  result = wait_on_script_thread<std::string>(
      [](const std::atomic<bool>&) -> Result<std::string> { throw std::runtime_error("thrown"); },
      {}, 1ms, 1s);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message, "thrown");
}

TEST(ScriptThreadTest, AnInterruptedWaitStopsTheWork) {
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  int asked = 0;
  auto result = wait_on_script_thread<std::string>(
      until_stopped(saw_stop), [&asked] { return ++asked == 3; }, 1ms, 10s);
  EXPECT_FALSE(result);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(*saw_stop);  // well-behaved work ended within the grace period
}

TEST(ScriptThreadTest, AwaitingNeverOccupiesARuntimeThread) {
  Runtime runtime(1);
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  // Endless work awaited on the runtime's only thread...
  std::promise<std::optional<boost::system::error_code>> ended;
  net::cancellation_signal cancel;
  auto strand = net::make_strand(runtime.executor());
  net::co_spawn(strand, await_on_script_thread<std::string>(until_stopped(saw_stop)),
                net::bind_cancellation_slot(
                    cancel.slot(), [&ended](std::exception_ptr error, Result<std::string>) {
                      ended.set_value(testing::ended_with(error));
                    }));
  // ...leaves that thread free for everything else.
  auto other = runtime.block_on([]() -> net::awaitable<Result<std::string>> {
    auto value = co_await await_on_script_thread<std::string>(
        [](const std::atomic<bool>&) -> Result<std::string> { return thread_name(); });
    co_return value;
  }());
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(**other, "quorvel-script");
  EXPECT_FALSE(*saw_stop);

  // Cancelling the awaiting coroutine ends the wait and stops the work.
  net::post(strand, [&cancel] { cancel.emit(net::cancellation_type::terminal); });
  testing::expect_cancelled(ended.get_future());
  const auto deadline = Clock::now() + 10s;
  while (!*saw_stop && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*saw_stop);
}

TEST(ScriptThreadTest, TearingDownTheRuntimeStopsTheWorkItAwaited) {
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime runtime(1);
    std::promise<void> awaiting;
    net::co_spawn(
        runtime.executor(),
        [saw_stop, &awaiting]() -> net::awaitable<void> {
          auto work = until_stopped(saw_stop);
          awaiting.set_value();
          co_await await_on_script_thread<std::string>(std::move(work));
        },
        [finished](std::exception_ptr) { *finished = true; });
    awaiting.get_future().wait();
    std::this_thread::sleep_for(10ms);
  }
  // The coroutine was destroyed with the runtime, never resumed; its work was told to stop.
  const auto deadline = Clock::now() + 10s;
  while (!*saw_stop && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*saw_stop);
  EXPECT_FALSE(*finished);
}

// The result of work that ends while the runtime that awaited it is torn down goes nowhere.
TEST(ScriptThreadTest, WorkEndingDuringTeardownNeverTouchesTheRuntime) {
  for (int round = 0; round < 50; ++round) {
    Runtime runtime(1);
    net::co_spawn(
        runtime.executor(),
        []() -> net::awaitable<void> {
          co_await await_on_script_thread<std::string>(
              [](const std::atomic<bool>&) -> Result<std::string> { return "done"; });
        },
        net::detached);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
  }
}

}  // namespace
}  // namespace quorvel
