#include "engine/providers/anthropic.hpp"

#include <fmt/format.h>

#include "engine/base/json.hpp"
#include "engine/base/tracing.hpp"
#include "engine/providers/chat_call.hpp"
#include "engine/providers/decoding.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel_providers::anthropic";
constexpr std::uint32_t kDefaultMaxTokens = 4096;

std::string anthropic_request_body(const ChatRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  Json messages = Json::array();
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
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  if (request.system) {
    body["system"] = *request.system;
  } else if (first_system != nullptr) {
    body["system"] = *first_system;
  }
  return request_body_text(body);
}

ChatResponse read_anthropic_answer(const decoding::Value& answer) {
  using namespace decoding;
  expect_object(answer, "");
  const auto& blocks = read_array(required(answer, "content", ""), "content");
  ChatResponse out;
  out.model = read_string(required(answer, "model", ""), "model");
  if (const auto* reason = optional(answer, "stop_reason")) {
    const std::string text = read_string(*reason, "stop_reason");
    if (text == "max_tokens") out.finish_reason = FinishReason::Length;
    if (text == "tool_use") out.finish_reason = FinishReason::ToolCalls;
  }
  const auto& usage = required(answer, "usage", "");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string where = fmt::format("content[{}]", i);
    expect_object(blocks[i], where);
    const std::string type = read_string(required(blocks[i], "type", where), where + ".type");
    const auto* text = optional(blocks[i], "text");
    if (text == nullptr) continue;
    std::string piece = read_string(*text, where + ".text");
    if (type == "text") out.content += piece;
  }
  expect_object(usage, "usage");
  out.usage.input_tokens = read_u32(required(usage, "input_tokens", "usage"), "usage.input_tokens");
  out.usage.output_tokens =
      read_u32(required(usage, "output_tokens", "usage"), "usage.output_tokens");
  return out;
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url)
    : url_(base_url + "/v1/messages"),
      headers_{{"x-api-key", std::move(api_key)},
               {"anthropic-version", "2023-06-01"},
               {"content-type", "application/json"}},
      http_(std::make_shared<HttpClient>()) {}

boost::asio::awaitable<ProviderResult> AnthropicProvider::complete(ChatRequest request) const {
  ChatSpan span(kTarget, "anthropic", request);
  if (trace::enabled(trace::Level::Debug, kTarget)) {
    trace::event(trace::Level::Debug, kTarget, "Anthropic request", {{"model", request.model}});
  }
  auto body = co_await post_for_body(http_, url_, headers_, anthropic_request_body(request),
                                     "Anthropic API error");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = decoding::decode_body(*body, read_anthropic_answer);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  span.record_response(*answer);
  co_return std::move(*answer);
}

}  // namespace quorvel
