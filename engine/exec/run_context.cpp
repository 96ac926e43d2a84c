/*
 * Builds the context one run shares: make_run_context resolves the options and the router from the
 * environment, and run_context_with fills the RunContext from them. call_policy merges a task's
 * timeout with the run's options, and two helpers give statuses and finish reasons their
 * lower-case names.
 */
#include "engine/exec/run_context.hpp"

#include "engine/providers/registry.hpp"

namespace quorvel {

// A task's own timeout wins; with nullopt and options.timeout_s of 30 the limit is 30. The connect
// timeout and retries come from the run.
CallPolicy RunContext::call_policy(std::optional<double> timeout_s) const {
  CallPolicy policy;
  policy.limits.timeout_s = timeout_s.value_or(options.timeout_s);
  policy.limits.connect_timeout_s = options.connect_timeout_s;
  policy.max_retries = options.max_retries;
  return policy;
}

std::shared_ptr<const RunContext> run_context_with(std::shared_ptr<const Router> router,
                                                   bool force_mock, RunOptions options,
                                                   std::shared_ptr<RunObserver> observer) {
  auto context = std::make_shared<RunContext>();
  context->router = std::move(router);
  context->force_mock = force_mock;
  // Read before options is moved below; with no cap, call_slots stays null.
  if (options.max_concurrency) context->call_slots = Semaphore::create(*options.max_concurrency);
  context->options = std::move(options);
  context->observer = std::move(observer);
  return context;
}

Result<std::shared_ptr<const RunContext>> make_run_context(const RunOptionOverrides& overrides,
                                                           std::shared_ptr<RunObserver> observer) {
  auto options = resolve_run_options(overrides);
  if (!options) return std::unexpected(std::move(options.error()));
  // With no service configured, force_mock sends every task to the mock.
  auto [router, any_configured] = router_from_env();
  return run_context_with(std::move(router), !any_configured, std::move(*options),
                          std::move(observer));
}

std::string_view task_status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::Completed:
      return "completed";
    case TaskStatus::Failed:
      return "failed";
    case TaskStatus::Skipped:
      return "skipped";
    case TaskStatus::Cancelled:
      return "cancelled";
    case TaskStatus::Cached:
      return "cached";
  }
  // A value outside the enum reads as "failed".
  return "failed";
}

std::string_view finish_reason_name(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop:
      return "stop";
    case FinishReason::Length:
      return "length";
    case FinishReason::ToolCalls:
      return "tool_calls";
  }
  // A value outside the enum reads as "stop".
  return "stop";
}

}  // namespace quorvel
