/*
 * Decides whether a failed model request should be sent again and how long to wait before it.
 * worth_retrying sorts errors by kind, and for HTTP and rate-limit errors it asks
 * retryable_status. backoff_seconds scales a uniform draw supplied by the caller by an
 * exponentially growing ceiling. server_wait_seconds reads the service's own hint: first the
 * millisecond header, then Retry-After as seconds, then Retry-After as a date parsed by curl. The
 * functions share no state.
 */
#include "engine/providers/retry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace quorvel {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A non-negative finite decimal number, the whole text.
std::optional<double> plain_number(std::string_view text) {
  text = trimmed(text);
  // A leading sign is refused so the result is never negative.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto parsed =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole trimmed text must be consumed, so "1.5s" fails; fixed format refuses exponents such
  // as "1e3", and isfinite rejects infinity and NaN.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool rate_limit_status(long status) { return status == 429 || status == 529; }

bool retryable_status(long status) {
  switch (status) {
    case 408:
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

bool worth_retrying(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Network:
    case ErrorKind::Timeout:
      return true;
    case ErrorKind::HttpStatus:
    case ErrorKind::RateLimit:
      return retryable_status(error.status);
    default:
      return false;
  }
}

double backoff_seconds(unsigned retry, double unit) {
  // 2^retry via ldexp, with the exponent bounded at 62: with base 0.5 and cap 30, retry 0 gives
  // 0.5, retry 3 gives 4, and retry 6 gives 32, capped to 30.
  const double ceiling =
      std::min(kBackoffCapSeconds, kBackoffBaseSeconds * std::ldexp(1.0, std::min(retry, 62u)));
  // A draw outside [0, 1] is clamped, so the wait stays between 0 and the ceiling; unit 0.5 at
  // retry 2 waits 1.0 s.
  return std::clamp(unit, 0.0, 1.0) * ceiling;
}

std::optional<double> server_wait_seconds(std::optional<std::string_view> retry_after_ms,
                                          std::optional<std::string_view> retry_after,
                                          std::time_t now) {
  if (retry_after_ms) {
    // "1500" gives 1.5 s; an unreadable value falls through to Retry-After rather than ending the
    // search.
    if (auto ms = plain_number(*retry_after_ms)) return *ms / 1000.0;
  }
  if (!retry_after) return std::nullopt;
  if (auto seconds = plain_number(*retry_after)) return *seconds;
  // curl_getdate needs a NUL-terminated string, so the trimmed view is copied.
  const std::string date(trimmed(*retry_after));
  const std::time_t when = curl_getdate(date.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // A date already past gives 0, never a negative wait.
  return when > now ? static_cast<double>(when - now) : 0.0;
}

}  // namespace quorvel
