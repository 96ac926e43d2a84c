#include "engine/exec/waves.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

TEST_P(RenderPromptTest, FillsKnownNamesInOnePass) {
  const std::unordered_map<std::string, std::string> context = {
      {"topic", "rust"}, {"a", "out-a {{topic}}"}, {"empty", ""}};
  EXPECT_EQ(render_prompt(GetParam().prompt, context), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderPromptTest,
    ::testing::Values(RenderCase{"about {{topic}} and {{topic}}", "about rust and rust"},
                      RenderCase{"from {{a}}", "from out-a {{topic}}"},  // never re-scanned
                      RenderCase{"{{unknown}} stays", "{{unknown}} stays"},
                      RenderCase{"{{{{topic}}}}", "{{rust}}"}, RenderCase{"[{{empty}}]", "[]"},
                      RenderCase{"{{topic", "{{topic"},
                      RenderCase{"no placeholders", "no placeholders"}));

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
  struct Call {
    std::string prompt;
    std::optional<std::string> model;
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<int> finished_slow{0};
};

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

std::map<std::string, std::string> as_map(const RunOutputs& outputs) {
  return {outputs.begin(), outputs.end()};
}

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
  for (const auto& c : rec->calls) models[c.prompt.substr(0, 3)] = c.model;
  EXPECT_EQ(models["big"], "wf-model");
  EXPECT_EQ(models["use"], "own-model");
}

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

TEST(RunWorkflowIrTest, EmptyWorkflowGivesEmptyOutputs) {
  auto rec = std::make_shared<Recorder>();
  auto out = run({}, rec);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(rec->calls.empty());
}

}  // namespace
}  // namespace quorvel
