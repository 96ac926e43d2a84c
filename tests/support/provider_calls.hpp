/*
 * Helpers that build a ChatRequest, run a provider's complete() to completion on a fresh runtime
 * and check a result against an expected response or error text. They also flatten a captured
 * span's attributes into an ordered list of names and optional values, so a test can compare it
 * whole against the expected gen_ai.chat list.
 */
#pragma once

// Small helpers for provider tests: building requests, calling a provider to completion and
// reading what the tracing facade captured.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/tracing.hpp"
#include "engine/providers/provider.hpp"
#include "tests/support/run_task.hpp"

namespace quorvel::testing {

inline ChatRequest chat_request(std::string model, std::vector<ChatMessage> messages = {},
                                std::optional<std::uint32_t> max_tokens = std::nullopt,
                                std::optional<float> temperature = std::nullopt) {
  ChatRequest request;
  request.model = std::move(model);
  request.messages = std::move(messages);
  request.max_tokens = max_tokens;
  request.temperature = temperature;
  return request;
}

// Blocks until the provider's coroutine finishes; a failure the provider reports as a result stays
// in the returned value, while an escaping exception comes back from run_task as
// std::runtime_error.
inline ProviderResult call(const Provider& provider, ChatRequest request) {
  return run_task(provider.complete(std::move(request)));
}

// A row of a decoding table: the response, or the error text.
using Outcome = std::variant<ChatResponse, std::string>;

// Asserting first stops the test before it dereferences a failed result or reads the error of a
// successful one.
inline void expect_outcome(const ProviderResult& result, const Outcome& expected) {
  if (std::holds_alternative<ChatResponse>(expected)) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, std::get<ChatResponse>(expected));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, std::get<std::string>(expected));
  }
}

using Attributes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Keeps the span's order, so a comparison with the expected list also checks the order in which
// attributes were recorded.
inline Attributes attributes_of(const trace::SpanData& span) {
  Attributes out;
  for (const auto& a : span.attributes) out.emplace_back(a.name, a.value);
  return out;
}

// The expected "gen_ai.chat" attributes; `response` = {model, input, output} when recorded.
inline Attributes chat_span_attributes(
    std::string system, std::string model, std::optional<std::string> max_tokens,
    std::optional<std::tuple<std::string, std::string, std::string>> response = std::nullopt) {
  // The order must match what attributes_of yields. The last three entries stay unset unless a
  // response is given; the lines below fill them by index: 4 is the model, 5 input tokens, 6
  // output tokens.
  Attributes out = {{"gen_ai.system", std::move(system)},
                    {"gen_ai.operation.name", "chat"},
                    {"gen_ai.request.model", std::move(model)},
                    {"gen_ai.request.max_tokens", std::move(max_tokens)},
                    {"gen_ai.response.model", std::nullopt},
                    {"gen_ai.usage.input_tokens", std::nullopt},
                    {"gen_ai.usage.output_tokens", std::nullopt}};
  if (response) {
    out[4].second = std::get<0>(*response);
    out[5].second = std::get<1>(*response);
    out[6].second = std::get<2>(*response);
  }
  return out;
}

inline std::vector<trace::Field> fields(
    std::initializer_list<std::pair<const char*, std::string>> list) {
  std::vector<trace::Field> out;
  for (const auto& [name, value] : list) out.push_back({name, value});
  return out;
}

}  // namespace quorvel::testing
