// What a run does with the tasks a resumed run completed before, and with its response cache.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/exec/spec_run.hpp"
#include "engine/exec/waves.hpp"
#include "tests/support/run_task.hpp"

namespace quorvel {
namespace {

using testing::run_task;

// Serves every model, records each request's prompt, and answers "answer to {prompt}".
class PromptRecorder final : public Provider {
 public:
  // With fail set, every call still records its prompt and then returns the "refused" failure.
  explicit PromptRecorder(bool fail = false) : fail_(fail) {}

  // The prompt is recorded before the failure check, so failed requests are counted too. The usage
  // {5, 7} is what the cache tests later expect a cache hit to restore.
  net::awaitable<ProviderResult> complete(ChatRequest request) const override {
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(request.messages.back().content);
    }
    if (fail_) co_return fail("refused");
    ChatResponse response;
    response.content = "answer to " + request.messages.back().content;
    response.usage = {5, 7};
    co_return response;
  }
  std::string name() const override { return "recorder"; }
  bool supports(std::string_view) const override { return true; }
  std::string endpoint() const override { return "http://127.0.0.1:9/v1"; }

  // Returns a copy taken under the lock, so callers can inspect the list while other requests keep
  // appending.
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  bool fail_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> prompts_;
};

// Keeps the last record seen for each task id; the std::map gives ended() a sorted order.
class Records final : public RunObserver {
 public:
  void tasks_known(std::vector<std::string>) override {}
  void task_started(const std::string&) override {}
  void task_ended(TaskRecord record) override {
    std::lock_guard lock(mu_);
    ended_[record.task_id] = std::move(record);
  }
  std::map<std::string, TaskRecord> ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, TaskRecord> ended_;
};

// An in-memory response cache keyed by text_of(), so two keys hit the same entry only if all of
// their joined fields match.
class MapCache final : public ResponseCache {
 public:
  std::optional<TaskRecord> lookup(const CacheKey& key) override {
    std::lock_guard lock(mu_);
    auto it = stored_.find(text_of(key));
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }
  void store(const CacheKey& key, const TaskRecord& record) override {
    std::lock_guard lock(mu_);
    stored_[text_of(key)] = record;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return stored_.size();
  }

 private:
  // Joins every request field with "|"; an absent temperature or max_tokens becomes "-", so for
  // example temperature 0.5 gives "0.500000" and keys with and without it stay apart.
  static std::string text_of(const CacheKey& key) {
    return key.provider + "|" + key.base_url + "|" + key.model + "|" + key.system + "|" +
           key.prompt + "|" + (key.temperature ? std::to_string(*key.temperature) : "-") + "|" +
           (key.max_tokens ? std::to_string(*key.max_tokens) : "-");
  }
  mutable std::mutex mu_;
  std::map<std::string, TaskRecord> stored_;
};

// Keeps the provider, the observer and the context together, so a test can inspect prompts and
// ended records after the run.
struct ObservedRun {
  std::shared_ptr<PromptRecorder> provider;
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::shared_ptr<const RunContext> context;
};

// The router holds only the recorder. done_before is set only when the map is non-empty, so a
// plain run keeps whatever run_context_with put there.
ObservedRun run_with(std::shared_ptr<ResponseCache> cache,
                     std::unordered_map<std::string, TaskRecord> done_before = {},
                     bool failing = false) {
  ObservedRun run;
  run.provider = std::make_shared<PromptRecorder>(failing);
  auto router =
      std::make_shared<const Router>(std::vector<std::shared_ptr<const Provider>>{run.provider});
  // A mutable copy of the built context lets cache and done_before be set before it is shared as
  // const.
  auto context = std::make_shared<RunContext>(*run_context_with(router, false, {}, run.records));
  context->cache = std::move(cache);
  if (!done_before.empty()) {
    context->done_before =
        std::make_shared<const std::unordered_map<std::string, TaskRecord>>(std::move(done_before));
  }
  run.context = std::move(context);
  return run;
}

// Token counts 11 and 13 differ from the recorder's 5 and 7, so a test can tell a replayed record
// from a fresh call.
TaskRecord completed(std::string id, std::string text) {
  TaskRecord record;
  record.task_id = std::move(id);
  record.text = std::move(text);
  record.call.model = "m";
  record.call.provider = "recorder";
  record.call.input_tokens = 11;
  record.call.output_tokens = 13;
  record.call.attempts = 1;
  return record;
}

// Chain a→b→c in which the prompts of b and c take the previous task's text through the {{id}}
// placeholders.
WorkflowIr three_step_workflow() {
  WorkflowIr ir = default_workflow_ir();
  ir.model = "m";
  auto task = [](std::string id, std::string prompt, std::vector<std::string> deps) {
    TaskIr t;
    t.id = std::move(id);
    t.prompt = std::move(prompt);
    t.depends_on = std::move(deps);
    return t;
  };
  ir.tasks = {task("a", "first", {}), task("b", "second after {{a}}", {"a"}),
              task("c", "third after {{b}}", {"b"})};
  return ir;
}

// With "a" done before, only b and c reach the provider: b's prompt is filled with "stored A", and
// c's with the recorder's answer to b.
TEST(ResumedRunTest, TasksCompletedBeforeAreNotCalledAndTheirTextsFillThePlaceholders) {
  ObservedRun run = run_with(nullptr, {{"a", completed("a", "stored A")}});
  RunOutputs outputs = run_task(run_workflow_ir(three_step_workflow(), {}, run.context)).value();

  EXPECT_EQ(run.provider->prompts(), (std::vector<std::string>{"second after stored A",
                                                               "third after answer to second "
                                                               "after stored A"}));
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0], (std::pair<std::string, std::string>{"a", "stored A"}));
  auto ended = run.records->ended();
  ASSERT_EQ(ended.size(), 3u);
  // The stored record comes back as it was, marked so that nobody stores it again.
  EXPECT_TRUE(ended["a"].replayed);
  // Input tokens of 11 show that the stored record came back unchanged instead of being rebuilt.
  EXPECT_EQ(ended["a"].call.input_tokens, std::optional<std::uint32_t>(11));
  EXPECT_FALSE(ended["b"].replayed);
  EXPECT_EQ(ended["b"].status, TaskStatus::Completed);
}

// Spec runs honour done_before as well: x is replayed and only "py" is sent.
TEST(ResumedRunTest, ASpecRunSkipsItsCompletedSpecs) {
  ObservedRun run = run_with(nullptr, {{"x", completed("x", "stored X")}});
  NodeSpec x;
  x.id = "x";
  x.prompt = "px";
  NodeSpec y;
  y.id = "y";
  y.prompt = "py";
  y.depends_on = {"x"};
  SpecRunReport report = run_task(execute_specs_report({x, y}, run.context)).value();

  EXPECT_EQ(run.provider->prompts(), (std::vector<std::string>{"py"}));
  EXPECT_EQ(report.outputs, (RunOutputs{{"x", "stored X"}, {"y", "answer to py"}}));
  EXPECT_TRUE(report.problems.empty());
  EXPECT_TRUE(run.records->ended()["x"].replayed);
}

// The first run stores all three answers; the second run sends nothing, yet c's text still nests
// every earlier answer, because cached texts fill the placeholders. Every record is then Cached,
// with 0 attempts and the stored usage of 5 and 7.
TEST(ResponseCacheTest, AnIdenticalRequestIsAnsweredFromTheCacheWithItsStoredUsage) {
  auto cache = std::make_shared<MapCache>();
  ObservedRun first = run_with(cache);
  run_task(run_workflow_ir(three_step_workflow(), {}, first.context));
  EXPECT_EQ(first.provider->prompts().size(), 3u);
  EXPECT_EQ(cache->size(), 3u);

  ObservedRun second = run_with(cache);
  RunOutputs outputs = run_task(run_workflow_ir(three_step_workflow(), {}, second.context)).value();
  EXPECT_TRUE(second.provider->prompts().empty());
  EXPECT_EQ(outputs.back(), (std::pair<std::string, std::string>{
                                "c",
                                "answer to third after answer to second after answer to "
                                "first"}));
  for (const auto& [id, record] : second.records->ended()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(record.status, TaskStatus::Cached);
    EXPECT_EQ(record.call.attempts, 0u);
    EXPECT_EQ(record.call.input_tokens, std::optional<std::uint32_t>(5));
    EXPECT_EQ(record.call.output_tokens, std::optional<std::uint32_t>(7));
  }
}

// Each of the four variants changes one field of the key (prompt, model, temperature, system), so
// each one misses the shared cache and calls the provider exactly once.
TEST(ResponseCacheTest, AnyPartOfTheRequestChangedIsAMissAndAFailureIsNeverStored) {
  auto cache = std::make_shared<MapCache>();
  WorkflowIr base = three_step_workflow();
  base.tasks.resize(1);
  ObservedRun first = run_with(cache);
  run_task(run_workflow_ir(base, {}, first.context));

  std::vector<WorkflowIr> changed(4, base);
  changed[0].tasks[0].prompt = "first!";
  changed[1].tasks[0].model = "other";
  changed[2].tasks[0].params.temperature = 0.5;
  changed[3].params.system = "be brief";
  for (std::size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    ObservedRun again = run_with(cache);
    run_task(run_workflow_ir(changed[i], {}, again.context));
    EXPECT_EQ(again.provider->prompts().size(), 1u);
  }

  // A fresh cache shows that the failed run stored nothing at all.
  auto empty = std::make_shared<MapCache>();
  ObservedRun failing = run_with(empty, {}, true);
  auto failed = run_task(run_workflow_ir(base, {}, failing.context));
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(empty->size(), 0u);
}

}  // namespace
}  // namespace quorvel
