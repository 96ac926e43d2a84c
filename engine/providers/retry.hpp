#pragma once

// When a failed model request is worth sending again, and how long to wait first.
//
// Only failures that another try can cure are retried: an exchange that failed before any
// answer, a time-out, and the statuses 408, 409, 429, 500, 502, 503, 504 and 529. Any other
// status and an answer that cannot be decoded are final. The wait is exponential back-off with
// full jitter (a uniform draw below min(cap, base * 2^retry)), unless the service said how long
// to wait (Retry-After as seconds or an HTTP date, or retry-after-ms), which then replaces it.

#include <ctime>
#include <optional>
#include <string_view>

#include "engine/base/error.hpp"

namespace quorvel {

inline constexpr double kBackoffBaseSeconds = 0.5;
inline constexpr double kBackoffCapSeconds = 30;
// A service asking for a longer wait than this fails the call at once instead.
inline constexpr double kLongestServerWaitSeconds = 60;

// Whether `error` may be cured by sending the same request again.
bool worth_retrying(const Error& error);

// Whether an HTTP status is worth another try (see above); 429 and 529 are rate limits.
bool retryable_status(long status);
bool rate_limit_status(long status);

// The computed wait before retry number `retry` (0 for the first retry), given a uniform
// draw `unit` in [0, 1).
double backoff_seconds(unsigned retry, double unit);

// The wait a service asked for, in seconds: `retry_after_ms` (milliseconds, a number) when it
// reads, else `retry_after` as delta-seconds or as an HTTP date (measured from `now`; a date in
// the past means 0). nullopt when neither says anything usable.
std::optional<double> server_wait_seconds(std::optional<std::string_view> retry_after_ms,
                                          std::optional<std::string_view> retry_after,
                                          std::time_t now);

}  // namespace quorvel
