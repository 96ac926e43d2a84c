#pragma once

// What a run tells its observer while it goes on: which task started, and the record of each
// task that ended. Runs without an observer pay nothing for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/provider.hpp"

namespace quorvel {

// What a task's model call reported, beside its text.
struct CallRecord {
  std::string model;                          // as sent, routing prefix included
  std::string provider;                       // "" when no provider was found
  std::optional<std::uint32_t> input_tokens;  // nullopt: the service did not say
  std::optional<std::uint32_t> output_tokens;
  std::optional<FinishReason> finish_reason;
  unsigned attempts = 0;
  // Answered from the run's response cache: no request was sent.
  bool from_cache = false;
};

// Cached: completed with an answer from the response cache, without a call.
enum class TaskStatus { Completed, Failed, Skipped, Cancelled, Cached };

// "completed", "failed", "skipped", "cancelled", "cached".
std::string_view task_status_name(TaskStatus status);
// "stop", "length", "tool_calls".
std::string_view finish_reason_name(FinishReason reason);

struct TaskRecord {
  std::string task_id;
  TaskStatus status = TaskStatus::Completed;
  std::string text;  // the output; "" unless completed
  CallRecord call;
  double started_at = 0;  // Unix seconds
  double latency_s = 0;
  std::optional<std::string> error;
  // Completed in an earlier run of a resumed run and taken from its journal, not run again.
  bool replayed = false;
};

// Receives a run's events. Called from any runtime thread, possibly at once from several:
// implementations lock for themselves, return quickly and never block.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The ids of the run's tasks, in the order they were given, once known.
  virtual void tasks_known(std::vector<std::string> task_ids) = 0;
  virtual void task_started(const std::string& task_id) = 0;
  virtual void task_ended(TaskRecord record) = 0;
};

}  // namespace quorvel
