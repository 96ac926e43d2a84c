/*
 * Provides the steps every network provider shares around a model call. ChatSpan opens the
 * gen_ai.chat span and later records the response, and request_body_text and temperature_value
 * shape the request JSON. post_for_body loops over post_once, which turns one HTTP exchange into a
 * body or into an Error carrying the status and any requested wait. Between failed attempts it
 * sleeps a jittered back-off from backoff_seconds, or the service's own wait.
 */
#include "engine/providers/chat_call.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <random>

#include "engine/base/async.hpp"
#include "engine/base/redaction.hpp"
#include "engine/providers/http_status.hpp"
#include "engine/providers/retry.hpp"

namespace quorvel {

ChatSpan::ChatSpan(std::string_view target, std::string_view system, const ChatRequest& request) {
  // When info tracing is off for the target, span_ stays default-constructed, and record_response
  // then sees id 0 and does nothing.
  if (!trace::enabled(trace::Level::Info, target)) return;
  std::optional<std::string> max_tokens;
  // An absent max_tokens stays nullopt, so that attribute is declared empty.
  if (request.max_tokens) max_tokens = std::to_string(*request.max_tokens);
  span_ = trace::Span(trace::Level::Info, target, "gen_ai.chat",
                      {{"gen_ai.system", system},
                       {"gen_ai.operation.name", "chat"},
                       {"gen_ai.request.model", request.model},
                       {"gen_ai.request.max_tokens", max_tokens},
                       {"gen_ai.response.model", std::nullopt},
                       {"gen_ai.usage.input_tokens", std::nullopt},
                       {"gen_ai.usage.output_tokens", std::nullopt}});
}

void ChatSpan::record_response(const ChatResponse& response) {
  if (span_.id() == 0) return;
  span_.record("gen_ai.response.model", response.model);
  span_.record("gen_ai.usage.input_tokens", std::to_string(response.usage.input_tokens));
  span_.record("gen_ai.usage.output_tokens", std::to_string(response.usage.output_tokens));
}

std::string request_body_text(const Json& record) {
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json temperature_value(float temperature) {
  char text[32];
  // to_chars without a format writes the shortest text that reads back as the same float. Reading
  // that text as a double gives 0.7 for 0.7f. If writing fails, the plainly widened value is kept.
  auto written = std::to_chars(text, text + sizeof text, temperature);
  double shortest = static_cast<double>(temperature);
  if (written.ec == std::errc()) std::from_chars(text, written.ptr, shortest);
  return shortest;
}

namespace {

// One exchange; a non-2xx answer becomes an error carrying its status and requested wait.
boost::asio::awaitable<Result<std::string>> post_once(const HttpClient& http, std::string url,
                                                      HttpHeaders headers, std::string body,
                                                      const std::string& error_prefix,
                                                      RequestLimits limits) {
  auto answer = co_await http.post(std::move(url), std::move(headers), std::move(body), limits);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Any status outside 200 to 299, 1xx and 3xx included, is treated as a failure here.
  if (answer->status < 200 || answer->status > 299) {
    // A body cut short is as unreadable as a missing one. A service may echo the request,
    // credentials included, or answer with megabytes of markup and escape sequences.
    std::string text = answer->body_error ? std::string() : quote_outside_text(answer->body);
    auto failed =
        fail(rate_limit_status(answer->status) ? ErrorKind::RateLimit : ErrorKind::HttpStatus,
             fmt::format("{} {}: {}", error_prefix, http_status_text(answer->status), text));
    failed.error().status = answer->status;
    // retry_after is set only when the answer carried either header. server_wait_seconds receives
    // both header values and the current time.
    if (answer->retry_after || answer->retry_after_ms) {
      failed.error().retry_after =
          server_wait_seconds(answer->retry_after_ms, answer->retry_after, std::time(nullptr));
    }
    co_return failed;
  }
  // A 2xx answer whose body could not be read in full fails with the client's error rather than
  // yielding a partial body.
  if (answer->body_error) co_return std::unexpected(std::move(*answer->body_error));
  co_return std::move(answer->body);
}

double uniform_unit() {
  // One generator per thread, seeded once, so concurrent calls share no state and need no lock.
  thread_local std::mt19937_64 bits{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(bits);
}

void note_attempts(Error& error, unsigned attempts) {
  error.attempts = attempts;
  // A third failed attempt appends " (after 3 attempts)". A single attempt adds nothing to the
  // message.
  if (attempts > 1) error.message += fmt::format(" (after {} attempts)", attempts);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> post_for_body(std::shared_ptr<const HttpClient> http,
                                                          std::string url, HttpHeaders headers,
                                                          std::string body,
                                                          std::string error_prefix,
                                                          CallPolicy policy, unsigned* attempts) {
  for (unsigned attempt = 1;; ++attempt) {
    if (attempts != nullptr) *attempts = attempt;
    // With max_retries 2, attempts 1 and 2 may be retried and attempt 3 is last, so at most three
    // requests are sent.
    const bool last = attempt > policy.max_retries;
    // The request is kept for another attempt only while one may follow.
    Result<std::string> outcome;
    // The last attempt moves its arguments in because nothing needs them afterwards. Earlier
    // attempts pass copies, so the next one still has them.
    if (last) {
      outcome = co_await post_once(*http, std::move(url), std::move(headers), std::move(body),
                                   error_prefix, policy.limits);
    } else {
      outcome = co_await post_once(*http, url, headers, body, error_prefix, policy.limits);
    }
    if (outcome) co_return outcome;
    Error& error = outcome.error();
    if (last || !worth_retrying(error)) {
      note_attempts(error, attempt);
      co_return outcome;
    }
    // attempt - 1 counts earlier retries from zero, and uniform_unit supplies jitter in [0, 1).
    double wait = backoff_seconds(attempt - 1, uniform_unit());
    if (error.retry_after) {
      // The error is returned as it stands with its kind forced to RateLimit, keeping the
      // service's wait for the caller to see.
      if (*error.retry_after > kLongestServerWaitSeconds) {
        // Waiting that long would hold the run hostage; the caller decides instead.
        error.kind = ErrorKind::RateLimit;
        note_attempts(error, attempt);
        co_return outcome;
      }
      // A service's wait within the bound replaces the back-off entirely, even when it is shorter.
      wait = *error.retry_after;
    }
    if (trace::enabled(trace::Level::Info, "quorvel_providers::retry")) {
      trace::event(trace::Level::Info, "quorvel_providers::retry", "Retrying model request",
                   {{"attempt", std::to_string(attempt)},
                    {"status", error.status != 0 ? std::to_string(error.status) : std::string()},
                    {"wait_s", fmt::format("{:.3f}", wait)},
                    {"error", error.message}});
    }
    // The double wait in seconds is converted to the clock's own duration for sleep_for.
    co_await sleep_for(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)));
  }
}

}  // namespace quorvel
