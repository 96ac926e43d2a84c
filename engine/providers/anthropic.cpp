/*
 * Builds the Anthropic Messages request body from a ChatRequest and posts it through
 * post_for_body. The answer is decoded with read_anthropic_answer, and a ChatSpan records the
 * model and usage on success. The URL and headers are fixed at construction, and the API key is
 * passed to register_credential.
 */
#include "engine/providers/anthropic.hpp"

#include <fmt/format.h>

#include "engine/base/json.hpp"
#include "engine/base/redaction.hpp"
#include "engine/base/tracing.hpp"
#include "engine/providers/answers.hpp"
#include "engine/providers/chat_call.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel_providers::anthropic";
constexpr std::uint32_t kDefaultMaxTokens = 4096;

std::string anthropic_request_body(const ChatRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  Json messages = Json::array();
  // System messages are left out of "messages". Only the first one's text is kept, as the fallback
  // for "system".
  const std::string* first_system = nullptr;
  for (const auto& m : request.messages) {
    if (m.role == Role::System) {
      if (first_system == nullptr) first_system = &m.content;
      continue;
    }
    Json message = Json::object();
    message["role"] = role_name(m.role);
    message["content"] = m.content;
    messages.push_back(std::move(message));
  }
  body["messages"] = std::move(messages);
  // A request without max_tokens sends 4096.
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  // request.system wins over any System message. With neither, no "system" member is sent.
  if (request.system) {
    body["system"] = *request.system;
  } else if (first_system != nullptr) {
    body["system"] = *first_system;
  }
  if (request.temperature) body["temperature"] = temperature_value(*request.temperature);
  return request_body_text(body);
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url)
    : url_(base_url + "/v1/messages"),
      headers_{{"x-api-key", std::move(api_key)},
               {"anthropic-version", "2023-06-01"},
               {"content-type", "application/json"}},
      http_(std::make_shared<HttpClient>()) {
  // headers_.front() is the x-api-key entry built just above, so the key itself is registered.
  register_credential(headers_.front().second);
}

boost::asio::awaitable<ProviderResult> AnthropicProvider::complete(ChatRequest request) const {
  ChatSpan span(kTarget, "anthropic", request);
  if (trace::enabled(trace::Level::Debug, kTarget)) {
    trace::event(trace::Level::Debug, kTarget, "Anthropic request", {{"model", request.model}});
  }
  unsigned attempts = 0;
  // attempts is set on every path, but it is copied into the answer only when decoding succeeds.
  auto body = co_await post_for_body(http_, url_, headers_, anthropic_request_body(request),
                                     "Anthropic API error", request.policy, &attempts);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = decoding::decode_body(*body, read_anthropic_answer);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  answer->attempts = attempts;
  span.record_response(*answer);
  co_return std::move(*answer);
}

}  // namespace quorvel
