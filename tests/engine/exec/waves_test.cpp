/*
 * Tests the wave runner for workflow IR: render_prompt, shorten_for_context and
 * run_workflow_ir_with, which runs the tasks of a WorkflowIr in waves of ready tasks through a
 * given TaskFn. The TaskFns here never reach a model. Recorder's script answers by prompt prefix
 * and records prompts, models and times, WaveLog records start and end order, and answer_within
 * watches processor time. Together they check placeholder filling, model fallback, overlap inside
 * a wave, abort on the first failure, unresolvable graphs, wave membership and order, and a
 * 30,000-task chain. Each run owns its Runtime and blocks on the run, and block_on's outer result
 * is checked apart from the run's own Result.
 */
#include "engine/exec/waves.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include "engine/base/runtime.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

struct RenderCase {
  std::string prompt;
  std::string expected;
};

class RenderPromptTest : public ::testing::TestWithParam<RenderCase> {};

// "a" maps to text that itself holds a placeholder, which shows that substituted text is not
// scanned again. "empty" shows that a placeholder can be replaced with nothing.
TEST_P(RenderPromptTest, FillsKnownNamesInOnePass) {
  const std::unordered_map<std::string, std::string> context = {
      {"topic", "rust"}, {"a", "out-a {{topic}}"}, {"empty", ""}};
  EXPECT_EQ(render_prompt(GetParam().prompt, context), GetParam().expected);
}

// "{{{{topic}}}}" gives "{{rust}}": only the innermost {{topic}} is filled, and the braces around
// it stay. An unclosed "{{topic" and an unknown name are left as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderPromptTest,
    ::testing::Values(RenderCase{"about {{topic}} and {{topic}}", "about rust and rust"},
                      RenderCase{"from {{a}}", "from out-a {{topic}}"},  // never re-scanned
                      RenderCase{"{{unknown}} stays", "{{unknown}} stays"},
                      RenderCase{"{{{{topic}}}}", "{{rust}}"}, RenderCase{"[{{empty}}]", "[]"},
                      RenderCase{"{{topic", "{{topic"},
                      RenderCase{"no placeholders", "no placeholders"}));

// A 1000-byte string keeps its first 400 bytes, followed by the marker and "[truncated]". A string
// of exactly 400 bytes comes back unchanged, so the limit is 400 bytes and a string at the limit
// is not cut.
TEST(ShortenForContextTest, CutsAtCharacterBoundary) {
  std::string ascii(1000, 'x');
  EXPECT_EQ(shorten_for_context(ascii), std::string(400, 'x') + "\xE2\x80\xA6[truncated]");
  EXPECT_EQ(shorten_for_context(std::string(400, 'y')), std::string(400, 'y'));
  // A two-byte character occupying bytes 399 and 400 is left out whole.
  std::string straddle = std::string(399, 'z') + "\xC3\xA9" + std::string(50, 'z');
  EXPECT_EQ(shorten_for_context(straddle), std::string(399, 'z') + "\xE2\x80\xA6[truncated]");
}

// A task function that records what it was asked and answers from a script.
struct Recorder {
  // One invocation: the prompt and model the task was given, and when it started and ended.
  struct Call {
    std::string prompt;
    std::optional<std::string> model;
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // Counts "slow" tasks that got through their whole 10 s sleep; the abort test expects none to.
  std::atomic<int> finished_slow{0};
};

// Answers by prompt prefix: "sleep" waits 100 ms, "slow" waits 10 s, "fail" fails with "boom",
// "big" answers 1000 'b's, "nonstring" answers the number 5, and anything else answers
// "out:<prompt>". Each call is recorded before the failure check, so failing calls appear in
// calls; a slow call is recorded only after its sleep.
std::shared_ptr<const TaskFn> scripted(std::shared_ptr<Recorder> rec) {
  return std::make_shared<const TaskFn>([rec](NodeSpec spec) -> net::awaitable<Result<TaskOutput>> {
    auto start = Clock::now();
    const std::string prompt = spec.prompt;
    if (prompt.starts_with("sleep")) co_await sleep_for(100ms);
    if (prompt.starts_with("slow")) {
      co_await sleep_for(10s);
      ++rec->finished_slow;
    }
    {
      std::lock_guard lock(rec->mu);
      rec->calls.push_back({prompt, spec.model, start, Clock::now()});
    }
    if (prompt.starts_with("fail")) co_return fail("boom");
    if (prompt.starts_with("big"))
      co_return TaskOutput{{}, Json{{"content", std::string(1000, 'b')}}};
    if (prompt.starts_with("nonstring")) co_return TaskOutput{{}, Json{{"content", 5}}};
    co_return TaskOutput{{}, Json{{"content", "out:" + prompt}}};
  });
}

TaskIr task(std::string id, std::string prompt, std::vector<std::string> deps = {},
            std::optional<std::string> model = std::nullopt) {
  TaskIr t;
  t.id = std::move(id);
  t.prompt = std::move(prompt);
  t.depends_on = std::move(deps);
  t.model = std::move(model);
  return t;
}

// Runs the tasks on a four-thread runtime with the fallback model "wf-model". A run that never
// produced its outer result is flagged by the EXPECT and turned into a failure, so the caller's
// checks stop there.
Result<RunOutputs> run(std::vector<TaskIr> tasks, std::shared_ptr<Recorder> rec,
                       RunInputs inputs = {}) {
  WorkflowIr ir = default_workflow_ir();
  ir.model = "wf-model";
  ir.tasks = std::move(tasks);
  Runtime rt(4);
  auto out = rt.block_on(run_workflow_ir_with(std::move(ir), std::move(inputs), scripted(rec)));
  EXPECT_TRUE(out && *out);
  if (!out || !*out) return fail("the run did not complete");
  return std::move(**out);
}

// Copies the outputs into a sorted map, so the comparison does not depend on output order.
std::map<std::string, std::string> as_map(const RunOutputs& outputs) {
  return {outputs.begin(), outputs.end()};
}

// a answers 1000 'b's. b's prompt receives a's output cut to 400 bytes plus the marker, and
// "topic" filled from the run inputs. c's content is the number 5, which gives an empty output.
TEST(RunWorkflowIrTest, PlaceholdersInputsFallbackModelAndShortening) {
  auto rec = std::make_shared<Recorder>();
  auto out = run({task("b", "use {{a}} on {{topic}}", {"a"}, "own-model"), task("a", "big one"),
                  task("c", "nonstring", {"b"})},
                 rec, {{"topic", "graphs"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(as_map(*out),
            (std::map<std::string, std::string>{
                {"a", std::string(1000, 'b')},
                {"b", "out:use " + std::string(400, 'b') + "\xE2\x80\xA6[truncated] on graphs"},
                {"c", ""}}));
  std::map<std::string, std::optional<std::string>> models;
  // Calls are keyed by the first three characters of the prompt: "big" for a, which has no model
  // and falls back to wf-model, and "use" for b, which names its own model.
  for (const auto& c : rec->calls) models[c.prompt.substr(0, 3)] = c.model;
  EXPECT_EQ(models["big"], "wf-model");
  EXPECT_EQ(models["use"], "own-model");
}

// x and y each sleep 100 ms on the four-thread runtime. Each starting before the other ends shows
// they overlap, and z may start only after both have ended.
TEST(RunWorkflowIrTest, WaveRunsTogetherAndNextWaveWaits) {
  auto rec = std::make_shared<Recorder>();
  auto out = run({task("x", "sleep x"), task("y", "sleep y"), task("z", "after", {"x", "y"})}, rec);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(rec->calls.size(), 3u);
  std::map<std::string, Recorder::Call> by;
  for (auto& c : rec->calls) by[c.prompt] = c;
  // x and y overlap in time; z starts only after both ended.
  EXPECT_LT(by["sleep x"].start, by["sleep y"].end);
  EXPECT_LT(by["sleep y"].start, by["sleep x"].end);
  EXPECT_GE(by["after"].start, by["sleep x"].end);
  EXPECT_GE(by["after"].start, by["sleep y"].end);
}

// f fails at once while s sleeps 10 s. The run must report f's error in under 5 s with no slow
// task finished, so the rest of the wave is abandoned rather than awaited; "later", which waits on
// f, never runs.
TEST(RunWorkflowIrTest, FirstFailureAbortsTheWave) {
  auto rec = std::make_shared<Recorder>();
  auto started = Clock::now();
  auto out = run({task("s", "slow"), task("f", "fail now"), task("later", "x", {"f"})}, rec);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Task f failed: boom");
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(rec->finished_slow.load(), 0);
}

struct UnresolvableCase {
  std::vector<TaskIr> tasks;
};

class UnresolvableTest : public ::testing::TestWithParam<UnresolvableCase> {};

// The cases below are a self-dependency, a two-task cycle, a dependency on an input name (inputs
// do not satisfy depends_on), and an id no task has. All give the same message.
TEST_P(UnresolvableTest, Fails) {
  auto rec = std::make_shared<Recorder>();
  auto out = run(GetParam().tasks, rec, {{"topic", "t"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Cycle or unresolvable dependency in workflow");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnresolvableTest,
    ::testing::Values(UnresolvableCase{{task("a", "p", {"a"})}},
                      UnresolvableCase{{task("a", "p", {"b"}), task("b", "p", {"a"})}},
                      UnresolvableCase{{task("a", "p"), task("b", "p", {"topic"})}},
                      UnresolvableCase{{task("a", "p", {"nowhere"})}}));

// Logs "start <prompt>" and "end <prompt>" and answers "out:<prompt>". On a one-thread
// runtime every member of a wave is queued before any runs, and each member yields once
// between its two lines, so a wave shows as one unbroken run of starts.
struct WaveLog {
  std::mutex mu;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }

  // Groups each unbroken run of "start" lines into one wave, and an "end" line closes the current
  // wave. For example, start a, start b, end a, end b, start c gives {{a, b}, {c}}.
  std::vector<std::vector<std::string>> waves() {
    std::lock_guard lock(mu);
    std::vector<std::vector<std::string>> out;
    bool in_wave = false;
    for (const auto& line : lines) {
      if (line.starts_with("start ")) {
        if (!in_wave) out.emplace_back();
        // substr(6) removes the six characters of "start ".
        out.back().push_back(line.substr(6));
        in_wave = true;
      } else {
        in_wave = false;
      }
    }
    return out;
  }
};

// Posting to its own executor yields once, so on one thread every other queued member of the wave
// logs its start before this one logs its end.
net::awaitable<Result<TaskOutput>> logged_task(std::shared_ptr<WaveLog> log, NodeSpec spec) {
  log->add("start " + spec.prompt);
  auto executor = co_await net::this_coro::executor;
  co_await net::post(executor, net::use_awaitable);
  log->add("end " + spec.prompt);
  co_return TaskOutput{{}, Json{{"content", "out:" + spec.prompt}}};
}

struct WavesCase {
  std::string name;
  std::vector<TaskIr> tasks;  // each prompt names its task uniquely, even for a repeated id
  std::vector<std::vector<std::string>> waves;  // prompts, in start order
  // The expected outputs, or the error whose message the run must give.
  Result<RunOutputs> outcome;
};

class WavesTest : public ::testing::TestWithParam<WavesCase> {};

TEST_P(WavesTest, FormsWavesInTaskListOrder) {
  const WavesCase& c = GetParam();
  auto log = std::make_shared<WaveLog>();
  auto task_fn = std::make_shared<const TaskFn>(
      [log](NodeSpec spec) { return logged_task(log, std::move(spec)); });
  WorkflowIr ir = default_workflow_ir();
  ir.tasks = c.tasks;
  // A single thread gives the fixed interleaving that WaveLog relies on to read waves from the
  // log.
  Runtime rt(1);
  auto out = rt.block_on(run_workflow_ir_with(std::move(ir), {}, task_fn));
  ASSERT_TRUE(out && *out);
  const Result<RunOutputs>& got = **out;
  if (c.outcome) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *c.outcome);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.outcome.error().message);
  }
  EXPECT_EQ(log->waves(), c.waves);
}

// Prefixes each text with "out:", as logged_task answers; for example, {"x", "x2"} becomes {"x",
// "out:x2"}.
Result<RunOutputs> outs(std::vector<std::pair<std::string, std::string>> id_prompt) {
  for (auto& [id, text] : id_prompt) text = "out:" + text;
  return id_prompt;
}

// In Diamond, d lists c before b, but the middle wave starts b and c in list order. In
// UnevenLevels, z waits on x from the first wave and y from the second, so it runs in the third.
// In RepeatedDependency, a dependency named several times is waited on once.
INSTANTIATE_TEST_SUITE_P(
    Graphs, WavesTest,
    ::testing::Values(
        WavesCase{"Independent",
                  {task("a", "a"), task("b", "b"), task("c", "c")},
                  {{"a", "b", "c"}},
                  outs({{"a", "a"}, {"b", "b"}, {"c", "c"}})},
        WavesCase{"ChainListedBackwards",
                  {task("c", "c", {"b"}), task("b", "b", {"a"}), task("a", "a")},
                  {{"a"}, {"b"}, {"c"}},
                  outs({{"a", "a"}, {"b", "b"}, {"c", "c"}})},
        WavesCase{"Diamond",
                  {task("a", "a"), task("b", "b", {"a"}), task("c", "c", {"a"}),
                   task("d", "d", {"c", "b"})},
                  {{"a"}, {"b", "c"}, {"d"}},
                  outs({{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}})},
        // d is released first (a ends before e), yet b comes first in the list.
        WavesCase{"ListOrderNotReleaseOrder",
                  {task("b", "b", {"e"}), task("a", "a"), task("e", "e"), task("d", "d", {"a"}),
                   task("f", "f", {"d", "b", "a"})},
                  {{"a", "e"}, {"b", "d"}, {"f"}},
                  outs({{"a", "a"}, {"e", "e"}, {"b", "b"}, {"d", "d"}, {"f", "f"}})},
        // A task whose dependencies completed in different earlier waves.
        WavesCase{"UnevenLevels",
                  {task("x", "x"), task("y", "y", {"x"}), task("z", "z", {"x", "y"}),
                   task("w", "w", {"x"})},
                  {{"x"}, {"y", "w"}, {"z"}},
                  outs({{"x", "x"}, {"y", "y"}, {"w", "w"}, {"z", "z"}})},
        WavesCase{"RepeatedDependency",
                  {task("a", "a"), task("b", "b", {"a", "a", "a"}),
                   task("c", "c", {"b", "a", "b"})},
                  {{"a"}, {"b"}, {"c"}},
                  outs({{"a", "a"}, {"b", "b"}, {"c", "c"}})},
        // The first completion of an id satisfies its dependents; the id keeps its first
        // place among the outputs and the text of its last completion.
        WavesCase{"RepeatedIdLaterInTheList",
                  {task("x", "x1"), task("y", "y", {"x"}), task("x", "x2", {"y"}),
                   task("z", "z", {"x"})},
                  {{"x1"}, {"y", "z"}, {"x2"}},
                  outs({{"x", "x2"}, {"y", "y"}, {"z", "z"}})},
        WavesCase{"RepeatedIdEarlierInTheList",
                  {task("x", "x1", {"y"}), task("y", "y"), task("x", "x2"), task("z", "z", {"x"})},
                  {{"y", "x2"}, {"x1", "z"}},
                  outs({{"y", "y"}, {"x", "x1"}, {"z", "z"}})},
        WavesCase{"RepeatedIdDependsOnItself",
                  {task("x", "x1"), task("x", "x2", {"x"})},
                  {{"x1"}, {"x2"}},
                  outs({{"x", "x2"}})},
        // Earlier waves run before the rest turns out to be unresolvable.
        WavesCase{"MissingDependencyAfterTwoWaves",
                  {task("a", "a"), task("b", "b", {"a"}), task("c", "c", {"b", "nowhere"})},
                  {{"a"}, {"b"}},
                  fail("Cycle or unresolvable dependency in workflow")},
        WavesCase{"CycleBehindARunnableTask",
                  {task("a", "a"), task("b", "b", {"a", "c"}), task("c", "c", {"b"})},
                  {{"a"}},
                  fail("Cycle or unresolvable dependency in workflow")},
        WavesCase{"SelfDependencyBesideOthers",
                  {task("a", "a"), task("s", "s", {"s"}), task("b", "b", {"a"})},
                  {{"a"}, {"b"}},
                  fail("Cycle or unresolvable dependency in workflow")}),
    [](const ::testing::TestParamInfo<WavesCase>& info) { return info.param.name; });

// Answers "ok" until the process has used `budget` of processor time (all threads), then
// fails. Processor time, unlike wall time, does not grow when the machine is busy.
net::awaitable<Result<TaskOutput>> answer_within(std::clock_t budget) {
  // std::clock() reports processor time used by the process so far, and it is compared with the
  // absolute limit the test worked out at its start.
  if (std::clock() > budget) co_return fail("over the processor-time budget");
  co_return TaskOutput{{}, Json{{"content", "ok"}}};
}

// A dependency chain, listed last task first, long enough that rescanning every remaining
// task per wave takes minutes of processor time (before linear readiness it used its whole
// budget before reaching the middle of the chain; now it needs about a second, ten under
// AddressSanitizer). The budget only keeps a slow run from holding up the suite; figures
// belong to the benchmarks.
TEST(RunWorkflowIrTest, LongChainFinishes) {
  constexpr int kTasks = 30'000;
  // The budget is 40 s of processor time on top of whatever the process had already used.
  const std::clock_t budget = std::clock() + 40 * CLOCKS_PER_SEC;
  auto task_fn = std::make_shared<const TaskFn>(
      [budget](NodeSpec) { return answer_within(budget); });
  WorkflowIr ir = default_workflow_ir();
  // Pushes t29999 first and t0 last, each task depending on the one with the index below. At the
  // start only t0, listed last, is ready, and every wave holds exactly one task.
  for (int i = kTasks - 1; i >= 0; --i) {
    ir.tasks.push_back(task("t" + std::to_string(i), "p",
                            i == 0 ? std::vector<std::string>{}
                                   : std::vector<std::string>{"t" + std::to_string(i - 1)}));
  }
  Runtime rt(2);
  auto out = rt.block_on(run_workflow_ir_with(std::move(ir), {}, task_fn));
  ASSERT_TRUE(out && *out);
  ASSERT_TRUE(**out) << (**out).error().message;
  const RunOutputs& outputs = ***out;
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kTasks));
  // Checks every 2,999th entry: outputs follow run order t0, t1, ..., not list order.
  for (int i = 0; i < kTasks; i += 2'999) EXPECT_EQ(outputs[i].first, "t" + std::to_string(i));
}

// An empty task list ends with empty outputs and never calls the task function.
TEST(RunWorkflowIrTest, EmptyWorkflowGivesEmptyOutputs) {
  auto rec = std::make_shared<Recorder>();
  auto out = run({}, rec);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(rec->calls.empty());
}

}  // namespace
}  // namespace quorvel
