/*
 * Tests the spec-run side of the engine. make_task_fn turns one NodeSpec into one chat request
 * routed through a Router, and the run's concurrency cap bounds run_workflow_ir. execute_specs,
 * execute_specs_report and execute_specs_with turn lists of specs into outputs and problem
 * reports. RecordingProvider and CountingProvider replace real providers and record each request
 * or the number of calls in flight. WithoutProviders clears the environment so the registry falls
 * back to the mock. A CapturingSink collects trace lines to check executor messages, and the
 * cancellation test points the registry at a local test server through LMSTUDIO_BASE_URL.
 */
#include "engine/exec/spec_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/runtime.hpp"
#include "engine/base/tracing.hpp"
#include "engine/exec/waves.hpp"
#include "engine/providers/mock.hpp"
#include "tests/support/cancellation.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/standin_server.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// Builds a NodeSpec whose prompt is "prompt of <id>". The prompt is set before id is moved into
// s.id because it reads id; for example, spec("a") gets the prompt "prompt of a", which the
// request tests expect as the single user message.
NodeSpec spec(std::string id, std::vector<std::string> depends_on = {},
              std::optional<std::string> model = std::nullopt) {
  NodeSpec s;
  s.prompt = "prompt of " + id;
  s.id = std::move(id);
  s.depends_on = std::move(depends_on);
  s.model = std::move(model);
  return s;
}

// The text the mock provider answers with. The chained and duplicate spec tests expect it for
// every id, and the failure test builds a MockProvider with it.
const std::string kMockAnswer = "[Task completed by agent]";

// Every variable the provider registry reads: unset, so spec runs go to the mock.
class WithoutProviders {
 public:
  // Each name is unset through env_, and env() exposes that same ScopedEnv so a test can set its
  // own variables on top, as the cancellation test does with LMSTUDIO_BASE_URL.
  WithoutProviders() {
    for (const char* name :
         {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "ZAI_API_KEY", "ZAI_BASE_URL", "GITHUB_TOKEN",
          "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_DEPLOYMENT",
          "AZURE_OPENAI_API_VERSION", "AZURE_FOUNDRY_API_KEY", "AZURE_FOUNDRY_ENDPOINT",
          "AZURE_FOUNDRY_DEPLOYMENT", "LITELLM_BASE_URL", "LITELLM_API_KEY", "LMSTUDIO_BASE_URL",
          "LMSTUDIO_API_KEY", "OLLAMA_HOST"}) {
      env_.unset(name);
    }
  }

  testing::ScopedEnv& env() { return env_; }

 private:
  testing::ScopedEnv env_;
};

// Serves every model, records each request, and answers "answer from {model}" or fails.
class RecordingProvider final : public Provider {
 public:
  // With a failure message, every call is still recorded and then fails with exactly that message;
  // without one, every call succeeds.
  explicit RecordingProvider(std::optional<std::string> failure = std::nullopt)
      : failure_(std::move(failure)) {}

  // The request is stored under mu_ before the failure check, so failed calls are counted too. The
  // content is built from request.model, so a test can read which model the router actually chose;
  // for example, a forced mock run answers "answer from mock".
  net::awaitable<ProviderResult> complete(ChatRequest request) const override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (failure_) co_return fail(*failure_);
    ChatResponse response;
    response.content = "answer from " + request.model;
    response.model = "reported-model";
    response.usage = {3, 4};
    co_return response;
  }
  std::string name() const override { return "recording"; }
  bool supports(std::string_view) const override { return true; }

  // Returns a copy taken under the lock, so callers get a stable snapshot even while other
  // coroutines are still appending.
  std::vector<ChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::optional<std::string> failure_;
  // Both the mutex and the vector are mutable because complete() and requests() are const members
  // of the Provider interface.
  mutable std::mutex mu_;
  mutable std::vector<ChatRequest> requests_;
};

// task_fn is held by value, so the task function lives as long as the coroutine frame that awaits
// it.
net::awaitable<Result<TaskOutput>> call(std::shared_ptr<const TaskFn> task_fn, NodeSpec spec) {
  co_return co_await (*task_fn)(std::move(spec));
}

// Each case gives the model the request must name: force_mock sends "mock" even when a model is
// set, a spec with no model also goes to "mock", and only a set model without force_mock reaches
// that model.
TEST(ModelTaskFnTest, SendsThePromptAsOneUserMessageToTheChosenModel) {
  struct Case {
    bool force_mock;
    std::optional<std::string> model;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {true, "gpt-4o", "mock"},
      {false, std::nullopt, "mock"},
      {false, "gpt-4o", "gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto provider = std::make_shared<RecordingProvider>();
    auto router =
        std::make_shared<const Router>(std::vector<std::shared_ptr<const Provider>>{provider});
    auto task_fn = make_task_fn(run_context_with(router, c.force_mock));
    Result<TaskOutput> out = run_task(call(task_fn, spec("a", {}, c.model)));

    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->mutations.empty());
    // The task's output is a JSON object holding only the content key, with the provider's text.
    EXPECT_EQ(out->output.dump(), R"({"content":"answer from )" + c.sent + R"("})");
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].model, c.sent);
    EXPECT_EQ(requests[0].messages, (std::vector<ChatMessage>{{Role::User, "prompt of a"}}));
    // Without CallParams, the request asks for 512 tokens and leaves temperature and system unset.
    EXPECT_EQ(requests[0].max_tokens, std::optional<std::uint32_t>(512));
    EXPECT_FALSE(requests[0].temperature.has_value());
    EXPECT_FALSE(requests[0].system.has_value());
  }
}

// CallParams{"Be brief.", 0.7, 64, 2.5} supplies the system text, temperature, token limit and a
// time-out. The run's options supply a 45 s time-out, a 7 s connect time-out and 3 retries, and
// the task's 2.5 replaces only the 45.
TEST(ModelTaskFnTest, TheTasksParametersAndTheRunsOptionsShapeTheRequest) {
  auto provider = std::make_shared<RecordingProvider>();
  auto router =
      std::make_shared<const Router>(std::vector<std::shared_ptr<const Provider>>{provider});
  RunOptions options;
  options.timeout_s = 45;
  options.connect_timeout_s = 7;
  options.max_retries = 3;
  auto task_fn = make_task_fn(run_context_with(router, false, options));
  NodeSpec with = spec("a", {}, "gpt-4o");
  with.params = CallParams{"Be brief.", 0.7, 64, 2.5};
  ASSERT_TRUE(run_task(call(task_fn, with)).has_value());
  ASSERT_TRUE(run_task(call(task_fn, spec("b", {}, "gpt-4o"))).has_value());

  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].system, std::optional<std::string>("Be brief."));
  // The 0.7 given as a double is stored as a float, so it is compared with 0.7f.
  EXPECT_EQ(requests[0].temperature, std::optional<float>(0.7f));
  EXPECT_EQ(requests[0].max_tokens, std::optional<std::uint32_t>(64));
  EXPECT_TRUE(requests[0].max_tokens_chosen);
  // Worked through: policy {{2.5, 7}, 3} takes the task's 2.5 with the run's connect time-out of 7
  // and its 3 retries; the second request below keeps {{45, 7}, 3}.
  EXPECT_EQ(requests[0].policy, (CallPolicy{{2.5, 7}, 3}));
  // Unset, the request is the engine's default one, with the run's own time-out.
  EXPECT_FALSE(requests[1].system || requests[1].temperature);
  EXPECT_EQ(requests[1].max_tokens, std::optional<std::uint32_t>(512));
  EXPECT_FALSE(requests[1].max_tokens_chosen);
  EXPECT_EQ(requests[1].policy, (CallPolicy{{45, 7}, 3}));
}

// Answers after a short wait, counting the calls that are in flight at once.
class CountingProvider final : public Provider {
 public:
  // The counter rises on entry and falls after the sleep. The compare-exchange loop raises peak_
  // to the current count; on a failed exchange, compare_exchange_weak reloads peak, so the loop
  // ends once the stored peak is at least now or the store succeeds. The 5 ms sleep keeps calls
  // overlapping long enough to show the concurrency.
  net::awaitable<ProviderResult> complete(ChatRequest) const override {
    const int now = ++in_flight_;
    int peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    co_await sleep_for(5ms);
    --in_flight_;
    ChatResponse response;
    response.content = "done";
    co_return response;
  }
  std::string name() const override { return "counting"; }
  bool supports(std::string_view) const override { return true; }
  int peak() const { return peak_.load(); }

 private:
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> peak_{0};
};

// Runs 100 independent tasks twice. With a cap of 8, the peak must lie between 2 and 8, which
// shows both the bound and real parallelism; with no cap, it must go above 8.
TEST(ModelTaskFnTest, TheRunsCapBoundsTheCallsInFlight) {
  for (std::optional<std::size_t> cap :
       {std::optional<std::size_t>(8), std::optional<std::size_t>()}) {
    SCOPED_TRACE(cap ? std::to_string(*cap) : "no cap");
    auto provider = std::make_shared<CountingProvider>();
    auto router =
        std::make_shared<const Router>(std::vector<std::shared_ptr<const Provider>>{provider});
    RunOptions options;
    options.max_concurrency = cap;
    WorkflowIr ir;
    ir.model = "gpt-4o";
    for (int i = 0; i < 100; ++i) {
      TaskIr task;
      task.id = "t" + std::to_string(i);
      task.prompt = "p";
      ir.tasks.push_back(std::move(task));
    }
    // The workflow has no inputs, and every task takes the workflow-level model gpt-4o.
    auto outputs = run_task(run_workflow_ir(ir, {}, run_context_with(router, false, options)));
    ASSERT_TRUE(outputs) << outputs.error().message;
    EXPECT_EQ(outputs->size(), 100u);
    if (cap) {
      EXPECT_LE(provider->peak(), 8);
      EXPECT_GT(provider->peak(), 1);
    } else {
      EXPECT_GT(provider->peak(), 8);
    }
  }
}

// With only a MockProvider registered, a request for gpt-4o gets no provider, and the router's
// message becomes the task error. A provider that fails passes its own message through unchanged.
TEST(ModelTaskFnTest, ProviderFailureBecomesTheTaskError) {
  struct Case {
    std::shared_ptr<const Provider> provider;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::make_shared<MockProvider>(kMockAnswer), "No provider found for model: gpt-4o"},
      {std::make_shared<RecordingProvider>("HTTP 503: overloaded"), "HTTP 503: overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto router =
        std::make_shared<const Router>(std::vector<std::shared_ptr<const Provider>>{c.provider});
    Result<TaskOutput> out =
        run_task(call(make_task_fn(run_context_with(router, false)), spec("a", {}, "gpt-4o")));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, c.error);
  }
}

// b depends on a, and both get the mock answer. The trace must show the start line with 4 workers
// and the completion line exactly once each.
TEST(SpecRunTest, ChainedSpecsBothGetTheMockAnswer) {
  WithoutProviders env;
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  // The model is ignored when nothing is configured.
  auto result = run_task(execute_specs({spec("a", {}, "gpt-4o"), spec("b", {"a"})}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (RunOutputs{{"a", kMockAnswer}, {"b", kMockAnswer}}));
  EXPECT_EQ(sink->find("All tasks complete. Executor done.").size(), 1u);
  EXPECT_EQ(sink->find("Executor started (workers=4)").size(), 1u);
}

TEST(SpecRunTest, EmptyListEndsAfterTheStallWithNoOutputs) {
  // The one test with the real poll interval and stall limit: about 5 s.
  WithoutProviders env;
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  const auto start = Clock::now();
  // An empty list never has a ready task, so the executor ends only through its stall limit, with
  // no outputs and no problems.
  auto result = run_task(execute_specs_report({}));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->outputs.empty());
  EXPECT_TRUE(result->problems.empty());
  EXPECT_EQ(
      sink->find("Executor stalled: no ready tasks and not all terminal after 100 polls").size(),
      1u);
  // The elapsed window of 4.5 s to 8 s checks that the stall limit really waited rather than
  // ending at once.
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 8s);
}

TEST(SpecRunTest, DuplicateIdsGiveOneEntryInOrderOfFirstOccurrence) {
  WithoutProviders env;
  // The second "x" adds no output entry, and z's dependency on x is met; the outputs keep the
  // order x, y, z in which the ids first appear.
  auto result = run_task(execute_specs({spec("x"), spec("y"), spec("x"), spec("z", {"x"})}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (RunOutputs{{"x", kMockAnswer}, {"y", kMockAnswer}, {"z", kMockAnswer}}));
}

// Fails "a"; answers "text of {id}" otherwise, and "d" adds the task "extra".
net::awaitable<Result<TaskOutput>> failing_or_growing(NodeSpec task) {
  // Failing "a" leaves b and c, which hang on it, never run. "d" succeeds and also adds the task
  // "extra" through an AddNode mutation.
  if (task.id == "a") co_return fail("model refused");
  TaskOutput out;
  out.output = Json::object();
  out.output["content"] = "text of " + task.id;
  if (task.id == "d") out.mutations.push_back(mutation::AddNode{spec("extra")});
  co_return out;
}

// a fails, b and c wait on it, and e waits on the id "ghost", which no spec has. Each of them gets
// an empty output and a problem entry, and only d produces text.
TEST(SpecRunTest, ReportsFailedAndNeverRunTasksAndOnlyInputIds) {
  auto task_fn = std::make_shared<const TaskFn>(
      [](NodeSpec spec) { return failing_or_growing(std::move(spec)); });
  SpecRunSettings fast;
  // A 1 ms poll interval keeps this run short; the empty-list test is the one that uses the real
  // interval.
  fast.poll_interval_ms = 1;
  auto report = run_task(execute_specs_with(
      {spec("a"), spec("b", {"a"}), spec("c", {"b"}), spec("d"), spec("e", {"ghost"})}, task_fn,
      fast));
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // "extra", added by d's mutation, ran but is not an input id.
  EXPECT_EQ(report->outputs,
            (RunOutputs{{"a", ""}, {"b", ""}, {"c", ""}, {"d", "text of d"}, {"e", ""}}));
  std::vector<std::string> ids;
  for (const auto& problem : report->problems) {
    ids.push_back(problem.id);
    EXPECT_FALSE(problem.error.empty()) << problem.id;
  }
  // Problems keep the input order a, b, c, e, and only a's error is the model's own message.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(report->problems[0].error, "model refused");
}

TEST(SpecRunTest, CancellingTheRunWithdrawsItsModelCalls) {
  testing::StandInServer server;
  // The server holds each reply for an hour, so a call ends early only if it is withdrawn.
  server.reply_with({200, "{}", "application/json", std::chrono::hours(1)});
  WithoutProviders env;
  // The proxy variables are unset so the requests go straight to the local server rather than
  // through a proxy.
  env.env().set("LMSTUDIO_BASE_URL", server.base_url()).unset("http_proxy").unset("all_proxy");
  Runtime runtime(2);
  auto strand = net::make_strand(runtime.executor());
  net::cancellation_signal cancel;
  // The completion handler stores ended_with(error) here, and expect_cancelled checks it from
  // another thread.
  std::promise<std::optional<boost::system::error_code>> finished;
  net::co_spawn(strand, execute_specs_report({spec("a"), spec("b")}),
                net::bind_cancellation_slot(
                    cancel.slot(), [&finished](std::exception_ptr error, Result<SpecRunReport>) {
                      finished.set_value(testing::ended_with(error));
                    }));
  // Waiting for both requests (one per spec) makes sure the cancel lands while both calls are in
  // flight.
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  // The signal is emitted on the strand the run is on, because an Asio cancellation_signal and its
  // slot are not synchronized across threads.
  net::post(strand, [&cancel] { cancel.emit(net::cancellation_type::terminal); });

  testing::expect_cancelled(finished.get_future());
  // Both calls were taken back: their connections are closed, not left waiting an hour.
  const auto deadline = Clock::now() + 5s;
  // Connections may close shortly after cancellation, so the count is polled for up to 5 s before
  // it is checked.
  while (server.open_connections() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server.open_connections(), 0u);
}

}  // namespace
}  // namespace quorvel
