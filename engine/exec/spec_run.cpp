/*
 * Runs a list of NodeSpec through a graph actor and the Executor, then reads the final snapshot
 * into per-id outputs and problems. The model task function checks three sources in order: a
 * resumed run's journal (done_before), then the response cache, then the router under an optional
 * call slot. When recording is on, it tells the observer of the start and end. TaskClock and
 * task_record turn each outcome into the TaskRecord the observer and cache share.
 */
#include "engine/exec/spec_run.hpp"

#include <string_view>
#include <unordered_set>

#include "engine/base/ids.hpp"
#include "engine/exec/executor.hpp"
#include "engine/exec/scheduler.hpp"
#include "engine/graph/actor.hpp"

namespace quorvel {

namespace {

// The cache's key of a request about to be routed; nullopt when no provider takes the model
// (the call fails anyway, and a failure is never cached).
std::optional<CacheKey> cache_key_of(const Router& router, const ChatRequest& request,
                                     const CallParams& params) {
  // Keying needs the provider's name and endpoint, so a model that no provider takes gets no key
  // and is never looked up.
  const Provider* provider = router.choose(request.model);
  if (provider == nullptr) return std::nullopt;
  CacheKey key;
  key.provider = provider->name();
  key.base_url = provider->endpoint();
  key.model = request.model;
  key.system = request.system.value_or("");
  // The request holds a single user message here, so the last message is the task's prompt.
  key.prompt = request.messages.empty() ? std::string() : request.messages.back().content;
  key.temperature = params.temperature;
  key.max_tokens = params.max_tokens;
  return key;
}

// A request answered from the cache: the stored answer and usage, under this request's model.
TaskOutput cached_output(TaskRecord stored, std::string model) {
  // attempts is reset to 0 and from_cache set, so task_record reports the task as Cached rather
  // than Completed.
  TaskOutput out = output_of(stored);
  out.call.model = std::move(model);
  out.call.attempts = 0;
  out.call.from_cache = true;
  return out;
}

net::awaitable<Result<TaskOutput>> run_model_task(std::shared_ptr<const RunContext> run,
                                                  NodeSpec spec, bool record_each) {
  // Spec runs are told here, under the task's own id, rather than by a wrapper: a second
  // coroutine frame per task would cost more than the record.
  std::optional<TaskClock> clock;
  std::string id;
  // A journaled task returns before task_started, so the observer sees only its end, marked
  // replayed.
  if (run->done_before) {
    if (auto it = run->done_before->find(spec.id); it != run->done_before->end()) {
      if (record_each && run->observer) {
        TaskRecord record = it->second;
        record.replayed = true;
        run->observer->task_ended(std::move(record));
      }
      co_return output_of(it->second);
    }
  }
  if (record_each && run->observer) {
    id = spec.id;
    run->observer->task_started(id);
    // The clock exists only when this task is reported, and every later task_ended call is guarded
    // by it.
    clock.emplace();
  }
  ChatRequest request;
  request.model = run->force_mock ? "mock" : spec.model.value_or("mock");
  request.messages.push_back(ChatMessage{Role::User, std::move(spec.prompt)});
  CallParams& params = spec.params;
  request.system = std::move(params.system);
  request.max_tokens = params.max_tokens.value_or(512);
  // Records whether 512 was the task's own choice or only the default.
  request.max_tokens_chosen = params.max_tokens.has_value();
  if (params.temperature) request.temperature = static_cast<float>(*params.temperature);
  request.policy = run->call_policy(params.timeout);
  std::optional<CacheKey> key;
  // The cache is consulted before a call slot is taken, so a hit never waits for a slot.
  if (run->cache) {
    key = cache_key_of(*run->router, request, params);
    if (key) {
      if (std::optional<TaskRecord> stored = run->cache->lookup(*key)) {
        Result<TaskOutput> outcome = cached_output(std::move(*stored), request.model);
        if (clock) run->observer->task_ended(task_record(std::move(id), outcome, *clock));
        co_return outcome;
      }
    }
  }
  Semaphore::Permit permit;
  // The permit lives in a local until the coroutine returns, covering the routed call and
  // everything after it.
  if (run->call_slots) permit = co_await run->call_slots->acquire();
  // What the call reported, kept for the run's records and for the cache.
  const bool recorded = run->observer || key;
  CallRecord call;
  if (recorded) call.model = request.model;
  ProviderResult response = co_await run->router->route(std::move(request));
  // A placeholder: both branches below overwrite it.
  Result<TaskOutput> outcome = fail("");
  if (!response) {
    outcome = std::unexpected(std::move(response.error()));
  } else {
    if (recorded) {
      call.provider = std::move(response->provider);
      if (response->input_tokens_known) call.input_tokens = response->usage.input_tokens;
      if (response->output_tokens_known) call.output_tokens = response->usage.output_tokens;
      if (response->finish_known) call.finish_reason = response->finish_reason;
      call.attempts = response->attempts;
    }
    // Only successes are stored; the stored record carries this call's provider, tokens and
    // attempts.
    if (key) {
      TaskRecord answer;
      answer.task_id = spec.id;
      answer.text = response->content;
      answer.call = call;
      run->cache->store(*key, answer);
    }
    Json output = Json::object();
    output["content"] = std::move(response->content);
    outcome = TaskOutput{{}, std::move(output), std::move(call)};
  }
  if (clock) run->observer->task_ended(task_record(std::move(id), outcome, *clock));
  co_return outcome;
}

std::string output_text(const NodeState& state) {
  return state.result ? content_text(*state.result) : std::string();
}

// Why a task has no output, or nullopt when it completed.
std::optional<std::string> problem_of(const NodeState& state) {
  // Every status but Completed yields a reason, which the report lists beside the task's empty or
  // partial output.
  switch (state.status) {
    case NodeStatus::Completed:
      return std::nullopt;
    case NodeStatus::Failed:
      return state.error.value_or("failed");
    case NodeStatus::Pending:
      return "did not run: a dependency failed, never ran or is missing";
    case NodeStatus::Held:
      return "did not run: the task was held";
    case NodeStatus::Running:
      return "did not finish: the run ended while the task was running";
    case NodeStatus::Skipped:
      return "skipped by a graph change";
  }
  // Reached only for a status value outside the listed ones.
  return "did not complete";
}

}  // namespace

TaskOutput output_of(const TaskRecord& record) {
  Json output = Json::object();
  output["content"] = record.text;
  return TaskOutput{{}, std::move(output), record.call};
}

std::string content_text(const Json& output) {
  // A non-object output, a missing "content" member, or a non-string one all give "".
  if (!output.is_object()) return "";
  auto content = output.find("content");
  if (content == output.end() || !content->is_string()) return "";
  return content->get<std::string>();
}

// started_at uses the wall clock for reporting, while elapsed uses the steady clock, so a
// wall-clock change cannot skew latency.
TaskClock::TaskClock()
    : started_at_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                      .count()),
      start_(std::chrono::steady_clock::now()) {}

double TaskClock::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

TaskRecord task_record(std::string task_id, const Result<TaskOutput>& outcome,
                       const TaskClock& clock) {
  TaskRecord record;
  record.task_id = std::move(task_id);
  record.started_at = clock.started_at();
  record.latency_s = clock.elapsed();
  if (outcome) {
    // A failure leaves the token counts and finish reason unset; only model, provider and attempts
    // come from the Error.
    record.status = outcome->call.from_cache ? TaskStatus::Cached : TaskStatus::Completed;
    record.text = content_text(outcome->output);
    record.call = outcome->call;
  } else {
    const Error& error = outcome.error();
    record.status = TaskStatus::Failed;
    record.error = error.message;
    record.call.model = error.model;
    record.call.provider = error.provider;
    record.call.attempts = error.attempts;
  }
  return record;
}

std::shared_ptr<const TaskFn> make_task_fn(std::shared_ptr<const RunContext> run,
                                           bool record_each) {
  // The lambda only forwards, so each call's coroutine owns its own context reference and
  // does not depend on the callable outliving it.
  return std::make_shared<const TaskFn>([run = std::move(run), record_each](NodeSpec spec) {
    return run_model_task(run, std::move(spec), record_each);
  });
}

// g++ 12 inlines an Asio coroutine frame's recycling allocator (aligned_alloc) next to the
// frame's own operator delete, which frees through the same allocator, and warns wrongly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<Result<SpecRunReport>> execute_specs_with(std::vector<NodeSpec> specs,
                                                         std::shared_ptr<const TaskFn> task_fn,
                                                         SpecRunSettings settings) {
  // The ids are copied before the specs move into the graph, since the report is built from them
  // afterwards.
  auto [actor, handle, events] =
      GraphActor::create(GraphConfig{new_run_id(), settings.snapshot_interval});
  // The event receiver is kept, unread, until the run returns.
  std::vector<std::string> ids;
  ids.reserve(specs.size());
  for (const auto& spec : specs) ids.push_back(spec.id);
  actor.graph().build(std::move(specs));
  auto executor = co_await net::this_coro::executor;
  GraphActor::spawn(std::move(actor), executor);

  {
    // The Executor lives in its own scope, so it is destroyed before the snapshot is read.
    Executor run(std::make_shared<const Scheduler>(handle), handle, std::move(task_fn),
                 settings.workers, settings.poll_interval_ms);
    Result<void> ran = co_await run.run();
    // Only the executor's own error fails the run; failed tasks show up in the snapshot instead.
    if (!ran) co_return std::unexpected(std::move(ran.error()));
  }

  std::optional<GraphSnapshot> snapshot = co_await handle.snapshot();
  SpecRunReport report;
  report.outputs.reserve(ids.size());
  // Views of the ids already in `outputs`, which never reallocates (reserved above).
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  // Duplicate ids are reported once. For example, ids "a", "b", "a" give outputs for a and b only.
  for (auto& id : ids) {
    if (seen.contains(id)) continue;
    // Without a snapshot, each id gets a problem but no output entry, which leaves outputs empty.
    if (!snapshot) {
      report.problems.push_back({id, "no result: the run's task graph was not available"});
      seen.insert(id);  // `ids` is not changed on this path, so the view stays valid
      continue;
    }
    auto node = snapshot->nodes.find(id);
    if (node == snapshot->nodes.end()) {
      report.problems.push_back({id, "did not run"});
      // The id is moved out of ids. Later views are taken from the copy stored in outputs, which
      // stays put.
      report.outputs.emplace_back(std::move(id), "");
    } else {
      if (auto problem = problem_of(node->second)) report.problems.push_back({id, *problem});
      report.outputs.emplace_back(std::move(id), output_text(node->second));
    }
    seen.insert(report.outputs.back().first);
  }
  co_return report;
}
#pragma GCC diagnostic pop

net::awaitable<Result<SpecRunReport>> execute_specs_report(std::vector<NodeSpec> specs,
                                                           std::shared_ptr<const RunContext> run) {
  // Default settings: 4 workers, polling every 50 ms, snapshot interval 1000.
  const SpecRunSettings settings;
  auto task_fn = make_task_fn(run, true);
  if (run->observer) {
    std::vector<std::string> ids;
    ids.reserve(specs.size());
    for (const auto& spec : specs) ids.push_back(spec.id);
    // The observer learns the full id list, duplicates included, before any task starts.
    run->observer->tasks_known(std::move(ids));
  }
  co_return co_await execute_specs_with(std::move(specs), std::move(task_fn), settings);
}

net::awaitable<Result<SpecRunReport>> execute_specs_report(std::vector<NodeSpec> specs) {
  auto run = make_run_context();
  // Failing to build the context from the environment fails the run before any graph is made.
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return co_await execute_specs_report(std::move(specs), std::move(*run));
}

net::awaitable<Result<RunOutputs>> execute_specs(std::vector<NodeSpec> specs) {
  Result<SpecRunReport> report = co_await execute_specs_report(std::move(specs));
  // The problems are dropped; outputs are passed on whatever the tasks' statuses were.
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return std::move(report->outputs);
}

}  // namespace quorvel
