#include "engine/exec/waves.hpp"

#include <algorithm>
#include <string_view>

#include "engine/base/ids.hpp"
#include "engine/base/task_group.hpp"
#include "engine/exec/spec_run.hpp"

namespace quorvel {

std::string render_prompt(std::string_view prompt,
                          const std::unordered_map<std::string, std::string>& context) {
  if (context.empty() || prompt.find("{{") == std::string_view::npos) return std::string(prompt);
  std::string out;
  out.reserve(prompt.size());
  std::size_t i = 0;
  while (i < prompt.size()) {
    std::size_t open = prompt.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(prompt, i, open - i);
    std::size_t close = prompt.find("}}", open + 2);
    if (close == std::string_view::npos) {
      i = open;
      break;
    }
    auto it = context.find(std::string(prompt.substr(open + 2, close - open - 2)));
    if (it != context.end()) {
      out.append(it->second);
      i = close + 2;
    } else {
      // Not a known name: keep one brace and look again from the next character, so a
      // placeholder that starts inside this one ("{{{{a}}") is still found.
      out.push_back('{');
      i = open + 1;
    }
  }
  out.append(prompt.substr(std::min(i, prompt.size())));
  return out;
}

std::string shorten_for_context(std::string_view output) {
  if (output.size() <= kContextLimitBytes) return std::string(output);
  std::size_t cut = kContextLimitBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the character at the cut.
  while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
  std::string out(output.substr(0, cut));
  out.append(kTruncatedMarker);
  return out;
}

namespace {

// What one wave member finishes with. Default-constructible for co_spawn.
struct WaveResult {
  std::string task_id;
  Result<TaskOutput> outcome = fail("");
  std::size_t index = 0;                  // in the workflow's task list
  std::optional<TaskRecord> record = {};  // only when the run is observed
};

net::awaitable<WaveResult> run_one(std::string task_id, std::size_t index, NodeSpec spec,
                                   std::shared_ptr<const TaskFn> task_fn,
                                   std::shared_ptr<RunObserver> observer,
                                   std::optional<TaskClock> clock) {
  if (!observer) {
    auto outcome = co_await (*task_fn)(std::move(spec));
    co_return WaveResult{std::move(task_id), std::move(outcome), index};
  }
  observer->task_started(task_id);
  auto outcome = co_await (*task_fn)(std::move(spec));
  // Told by the run, not here: a member that ends after the run failed is reported cancelled.
  TaskRecord record = task_record(task_id, outcome, *clock);
  co_return WaveResult{std::move(task_id), std::move(outcome), index, std::move(record)};
}

// A task a resumed run completed before: its stored text stands in for a call.
net::awaitable<WaveResult> replay_one(std::string task_id, std::size_t index, TaskRecord stored,
                                      bool observed) {
  TaskOutput out = output_of(stored);
  std::optional<TaskRecord> record;
  if (observed) {
    stored.replayed = true;
    record = std::move(stored);
  }
  co_return WaveResult{std::move(task_id), std::move(out), index, std::move(record)};
}

}  // namespace

net::awaitable<Result<RunOutputs>> run_workflow_ir_with(WorkflowIr ir, RunInputs inputs,
                                                        std::shared_ptr<const TaskFn> task_fn,
                                                        std::shared_ptr<const RunContext> run) {
  const std::shared_ptr<RunObserver> observer = run ? run->observer : nullptr;
  const bool calls_capped = run && run->call_slots;
  const bool force_mock = run && run->force_mock;
  const auto done_before = run ? run->done_before : nullptr;
  std::unordered_map<std::string, std::string> context;
  for (auto& [name, value] : inputs) context[std::move(name)] = std::move(value);
  RunOutputs results;
  std::unordered_map<std::string, std::size_t> result_index;
  std::vector<TaskIr> tasks = std::move(ir.tasks);
  const std::string default_model = std::move(ir.model);
  auto executor = co_await net::this_coro::executor;
  // Kept only for an observer: the ids of tasks that are told cancelled when the run fails.
  std::vector<std::string> ids;
  std::vector<bool> ended;
  // Per task, once spawned: the model it asked for and when it started.
  std::vector<std::string> models;
  std::vector<std::optional<TaskClock>> clocks;
  if (observer) {
    ids.reserve(tasks.size());
    for (const auto& task : tasks) ids.push_back(task.id);
    ended.assign(tasks.size(), false);
    models.resize(tasks.size());
    clocks.resize(tasks.size());
    observer->tasks_known(ids);
  }

  // Readiness in time linear in tasks plus dependency entries, instead of rescanning every
  // remaining task per wave: each task counts its distinct dependencies not yet completed,
  // and each dependency name lists the tasks waiting for it. The views point into the tasks'
  // depends_on, which stays untouched for the whole run.
  std::vector<std::size_t> unmet(tasks.size(), 0);
  std::unordered_map<std::string_view, std::vector<std::size_t>> waiting;
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    for (const auto& dep : tasks[i].depends_on) {
      auto& waiters = waiting[dep];
      // Tasks register in order, so a name this task already gave is the last entry.
      if (waiters.empty() || waiters.back() != i) {
        waiters.push_back(i);
        ++unmet[i];
      }
    }
    if (unmet[i] == 0) ready.push_back(i);
  }

  std::size_t remaining = tasks.size();
  std::vector<std::size_t> next;
  while (remaining > 0) {
    if (ready.empty()) {
      co_return fail(ErrorKind::Script, "Cycle or unresolvable dependency in workflow");
    }
    remaining -= ready.size();

    TaskGroup<WaveResult> wave(executor);
    for (std::size_t i : ready) {
      TaskIr& task = tasks[i];
      if (done_before) {
        if (auto it = done_before->find(task.id); it != done_before->end()) {
          if (observer) {
            models[i] = it->second.call.model;
            clocks[i].emplace();
          }
          wave.spawn(replay_one(task.id, i, it->second, observer != nullptr));
          continue;
        }
      }
      NodeSpec spec;
      spec.id = new_run_id();
      spec.prompt = render_prompt(task.prompt, context);
      spec.model = task.model ? std::move(task.model) : default_model;
      spec.params = task.params.over(ir.params);
      if (observer) {
        models[i] = force_mock ? "mock" : spec.model.value_or("mock");
        clocks[i].emplace();
      }
      std::optional<TaskClock> clock = observer ? clocks[i] : std::nullopt;
      wave.spawn(run_one(std::move(task.id), i, std::move(spec), task_fn, observer, clock));
    }
    next.clear();
    while (auto finished = co_await wave.next()) {
      if (!*finished) co_return fail("Task panicked: " + finished->error().message);
      WaveResult& done = **finished;
      if (observer && done.record) {
        ended[done.index] = true;
        observer->task_ended(std::move(*done.record));
      }
      if (!done.outcome) {
        if (observer) {
          for (std::size_t j : ready) {
            if (ended[j]) continue;
            TaskRecord cancelled;
            cancelled.task_id = ids[j];
            cancelled.status = TaskStatus::Cancelled;
            cancelled.error = "cancelled: task " + done.task_id + " failed";
            cancelled.call.model = models[j];
            // Its request was under way, unless it was still waiting for one of the run's
            // call slots, which nobody can tell from here.
            cancelled.call.attempts = calls_capped ? 0 : 1;
            cancelled.started_at = clocks[j]->started_at();
            cancelled.latency_s = clocks[j]->elapsed();
            observer->task_ended(std::move(cancelled));
          }
        }
        Error error = std::move(done.outcome.error());
        error.message = "Task " + done.task_id + " failed: " + error.message;
        error.task_id = std::move(done.task_id);
        co_return std::unexpected(std::move(error));
      }
      std::string text = content_text(done.outcome->output);
      context[done.task_id] = shorten_for_context(text);
      if (auto it = result_index.find(done.task_id); it != result_index.end()) {
        results[it->second].second = std::move(text);
      } else {
        result_index.emplace(done.task_id, results.size());
        results.emplace_back(done.task_id, std::move(text));
      }
      // Only the first completion of an id counts; a task given the same id again is done
      // without releasing anyone twice.
      if (auto it = waiting.find(done.task_id); it != waiting.end()) {
        for (std::size_t j : it->second) {
          if (--unmet[j] == 0) next.push_back(j);
        }
        waiting.erase(it);
      }
    }
    // A wave starts in the order of the workflow's task list, whatever order its
    // dependencies completed in.
    std::sort(next.begin(), next.end());
    std::swap(ready, next);
  }
  co_return results;
}

net::awaitable<Result<RunOutputs>> run_workflow_ir(WorkflowIr ir, RunInputs inputs,
                                                   std::shared_ptr<const RunContext> run) {
  auto task_fn = make_task_fn(run);
  co_return co_await run_workflow_ir_with(std::move(ir), std::move(inputs), std::move(task_fn),
                                          std::move(run));
}

net::awaitable<Result<RunOutputs>> run_workflow_ir(WorkflowIr ir, RunInputs inputs) {
  auto run = make_run_context();
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return co_await run_workflow_ir(std::move(ir), std::move(inputs), std::move(*run));
}

}  // namespace quorvel
