/*
 * Turns the four run-option variables into a RunOptions. Each set, non-empty variable is parsed
 * strictly, and the first unreadable one ends the call with an error naming it. The caller's
 * overrides are then laid over the result. parse_seconds and parse_count check every character
 * before std::from_chars sees the text.
 */
#include "engine/exec/run_options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorvel {
namespace {

// Unset and empty both mean "use the default", as with the provider variables.
std::optional<std::string_view> variable(std::string_view name) {
  // std::getenv needs a NUL-terminated name, so the view is copied into a std::string first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

std::unexpected<Error> bad_variable(std::string_view name, std::string_view what,
                                    std::string_view value) {
  // The value is shown shortened: it is the user's own text, but need not be short.
  constexpr std::size_t kShown = 40;
  // A 50-character value is shown as its first 40 characters followed by "..."; a value of 40
  // characters or fewer is shown whole.
  std::string shown(value.substr(0, kShown));
  if (value.size() > kShown) shown += "...";
  return fail(std::string(name) + " must be " + std::string(what) + ", got '" + shown + "'");
}

}  // namespace

std::optional<double> parse_seconds(std::string_view text) {
  // Digits with at most one decimal point: no sign, exponent, "inf" or "nan", so that what
  // a person can write is exactly what is accepted.
  bool digit = false;
  bool point = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // Catches the empty string and a lone ".", which both pass the loop without a digit.
  if (!digit) return std::nullopt;
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed. A run of digits too large for a double gives
  // result_out_of_range and so nullopt.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<unsigned long long> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long long value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty-one nines overflow unsigned long long and land here; the loop has already ensured every
  // character is a digit.
  if (parsed.ec != std::errc()) return std::nullopt;
  return value;
}

Result<RunOptions> resolve_run_options(const RunOptionOverrides& overrides) {
  RunOptions options;
  constexpr std::string_view kSeconds = "a number of seconds (0 for none)";
  if (auto text = variable(kTimeoutVariable)) {
    auto seconds = parse_seconds(*text);
    if (!seconds) return bad_variable(kTimeoutVariable, kSeconds, *text);
    options.timeout_s = *seconds;
  }
  if (auto text = variable(kConnectTimeoutVariable)) {
    auto seconds = parse_seconds(*text);
    if (!seconds) return bad_variable(kConnectTimeoutVariable, kSeconds, *text);
    options.connect_timeout_s = *seconds;
  }
  if (auto text = variable(kMaxRetriesVariable)) {
    auto count = parse_count(*text);
    // Counts that fit unsigned long long but not unsigned are refused rather than narrowed by the
    // cast below.
    if (!count || *count > std::numeric_limits<unsigned>::max()) {
      return bad_variable(kMaxRetriesVariable, "a whole number of retries (0 for none)", *text);
    }
    options.max_retries = static_cast<unsigned>(*count);
  }
  if (auto text = variable(kMaxConcurrencyVariable)) {
    auto count = parse_count(*text);
    // Zero is refused here, unlike for retries, as the message says.
    if (!count || *count == 0 || *count > std::numeric_limits<std::size_t>::max()) {
      return bad_variable(kMaxConcurrencyVariable, "a whole number of at least 1", *text);
    }
    options.max_concurrency = static_cast<std::size_t>(*count);
  }
  // Overrides go last, so the caller's value wins over its variable. The connect time-out has no
  // override.
  if (overrides.timeout_s) options.timeout_s = *overrides.timeout_s;
  if (overrides.max_retries) options.max_retries = *overrides.max_retries;
  if (overrides.max_concurrency) options.max_concurrency = *overrides.max_concurrency;
  return options;
}

}  // namespace quorvel
