#include "engine/providers/chat_call.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "engine/base/redaction.hpp"
#include "engine/providers/http_status.hpp"
#include "engine/providers/retry.hpp"

namespace quorvel {

ChatSpan::ChatSpan(std::string_view target, std::string_view system, const ChatRequest& request) {
  if (!trace::enabled(trace::Level::Info, target)) return;
  std::optional<std::string> max_tokens;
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
  auto written = std::to_chars(text, text + sizeof text, temperature);
  double shortest = static_cast<double>(temperature);
  if (written.ec == std::errc()) std::from_chars(text, written.ptr, shortest);
  return shortest;
}

boost::asio::awaitable<Result<std::string>> post_for_body(std::shared_ptr<const HttpClient> http,
                                                          std::string url, HttpHeaders headers,
                                                          std::string body,
                                                          std::string error_prefix) {
  auto answer = co_await http->post(std::move(url), std::move(headers), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    // A body cut short is as unreadable as a missing one. A service may echo the request,
    // credentials included, or answer with megabytes of markup and escape sequences.
    std::string text = answer->body_error ? std::string() : quote_outside_text(answer->body);
    auto failed =
        fail(rate_limit_status(answer->status) ? ErrorKind::RateLimit : ErrorKind::HttpStatus,
             fmt::format("{} {}: {}", error_prefix, http_status_text(answer->status), text));
    failed.error().status = answer->status;
    co_return failed;
  }
  if (answer->body_error) co_return std::unexpected(std::move(*answer->body_error));
  co_return std::move(answer->body);
}

}  // namespace quorvel
