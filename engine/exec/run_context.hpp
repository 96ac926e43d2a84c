#pragma once

// What one run needs from outside itself, gathered once when it starts: the router over the
// configured model services (and through them the process's HTTP engine), the run's options,
// and the cap on its model calls in flight. The binding builds it once per call and hands it to
// whichever engine runs the work; nothing inside a run reads the environment again.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/base/async.hpp"
#include "engine/base/error.hpp"
#include "engine/exec/response_cache.hpp"
#include "engine/exec/run_events.hpp"
#include "engine/exec/run_options.hpp"
#include "engine/providers/router.hpp"

namespace quorvel {

struct RunContext {
  std::shared_ptr<const Router> router;
  // Every task goes to the mock when no model service is configured.
  bool force_mock = false;
  RunOptions options;
  // One permit per model call in flight; null when the run sets no cap.
  std::shared_ptr<Semaphore> call_slots;
  // Told of each task's start and end; null when nobody asked.
  std::shared_ptr<RunObserver> observer;
  // Answers identical requests without a call; null unless the run asked for it.
  std::shared_ptr<ResponseCache> cache;
  // A resumed run's tasks that completed before, by task id: they are not run again, and
  // their records (marked replayed) and texts stand in for them. Null for a new run.
  std::shared_ptr<const std::unordered_map<std::string, TaskRecord>> done_before;

  // The policy of a call whose task asked for `timeout_s` (or nothing).
  CallPolicy call_policy(std::optional<double> timeout_s) const;
};

// Reads the provider variables and the run options (see resolve_run_options); fails only on
// an option that cannot be read.
Result<std::shared_ptr<const RunContext>> make_run_context(
    const RunOptionOverrides& overrides = {}, std::shared_ptr<RunObserver> observer = nullptr);

// A context with the given router and options, reading nothing.
std::shared_ptr<const RunContext> run_context_with(std::shared_ptr<const Router> router,
                                                   bool force_mock, RunOptions options = {},
                                                   std::shared_ptr<RunObserver> observer = nullptr);

}  // namespace quorvel
