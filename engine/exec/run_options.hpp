#pragma once

// The options of one run: time-outs, retries and the cap on model calls in flight. Each comes
// from the caller when given, else from its environment variable, else from its default; the
// binding resolves them once per run and the engines only read the result.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace quorvel {

struct RunOptions {
  // Seconds a whole model request may take, and its connection; 0 means no limit.
  double timeout_s = 600;
  double connect_timeout_s = 30;
  // How many times a failed request is sent again (only for failures worth another try).
  unsigned max_retries = 0;
  // Model calls of the run in flight at once; nullopt means no cap of our own.
  std::optional<std::size_t> max_concurrency;

  bool operator==(const RunOptions&) const = default;
};

// What the caller gave for this run; an absent value falls back to the variable, then the
// default.
struct RunOptionOverrides {
  std::optional<double> timeout_s;
  std::optional<unsigned> max_retries;
  std::optional<std::size_t> max_concurrency;
};

inline constexpr std::string_view kTimeoutVariable = "QUORVEL_TIMEOUT";
inline constexpr std::string_view kConnectTimeoutVariable = "QUORVEL_CONNECT_TIMEOUT";
inline constexpr std::string_view kMaxRetriesVariable = "QUORVEL_MAX_RETRIES";
inline constexpr std::string_view kMaxConcurrencyVariable = "QUORVEL_MAX_CONCURRENCY";

// Seconds as written by a person: a decimal number, finite and not negative ("1.5", "0").
// nullopt for anything else.
std::optional<double> parse_seconds(std::string_view text);

// A whole number from 0 up, in decimal digits only. nullopt for anything else.
std::optional<unsigned long long> parse_count(std::string_view text);

// Reads the four variables (unset or empty: the default) and applies `overrides` over them.
// A value that cannot be read fails the whole call with a message naming the variable and
// the value, for example "QUORVEL_TIMEOUT must be a number of seconds (0 for none), got 'soon'".
Result<RunOptions> resolve_run_options(const RunOptionOverrides& overrides = {});

}  // namespace quorvel
