#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// Parameters of a model call that a task may set, and a workflow may set as defaults for its
// tasks, and that travel with a task to its model call. An absent value leaves the request as
// it is without it (max_tokens 512, no system text, no temperature, the run's time-out). In the
// workflow record's JSON each set value is its own key ("system", "temperature", "max_tokens",
// "timeout"), written only when set, so a record without them keeps its exact text.
struct CallParams {
  std::optional<std::string> system;
  std::optional<double> temperature;        // finite, >= 0
  std::optional<std::uint32_t> max_tokens;  // >= 1
  std::optional<double> timeout;            // seconds, finite, >= 0; 0 means none

  // `this` with every absent value taken from `defaults`.
  CallParams over(const CallParams& defaults) const;
  bool operator==(const CallParams&) const = default;
};

}  // namespace quorvel
