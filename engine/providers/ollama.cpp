/*
 * Sends a conversation to the generate endpoint as one flattened prompt. complete() strips the
 * "ollama:" routing prefix and builds the JSON body, then posts it through post_for_body with the
 * request's retry policy. It decodes the reply with read_ollama_answer and stamps it with the
 * requested model and the attempt count. The ChatSpan is opened before anything can fail, and it
 * records a response only on the success path.
 */
#include "engine/providers/ollama.hpp"

#include "engine/base/json.hpp"
#include "engine/base/tracing.hpp"
#include "engine/providers/answers.hpp"
#include "engine/providers/chat_call.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel_providers::ollama";
constexpr std::string_view kPrefix = "ollama:";

// Maps a role to its line label in the flattened prompt; the trailing return covers a value
// outside the enum and labels it as a user line.
std::string_view role_label(Role role) {
  switch (role) {
    case Role::System:
      return "System: ";
    case Role::User:
      return "User: ";
    case Role::Assistant:
      return "Assistant: ";
  }
  return "User: ";
}

}  // namespace

// Each message becomes label, content and a newline, so [User "hi", Assistant "yo"] gives "User:
// hi\nAssistant: yo\n". An empty list gives an empty prompt, and `system` is not part of it.
std::string OllamaProvider::flatten(const std::vector<ChatMessage>& messages) {
  std::string prompt;
  for (const auto& m : messages) {
    prompt.append(role_label(m.role));
    prompt.append(m.content);
    prompt.push_back('\n');
  }
  return prompt;
}

OllamaProvider::OllamaProvider(std::string base_url, bool accept_any_model)
    : url_(base_url + "/api/generate"),
      accept_any_model_(accept_any_model),
      http_(std::make_shared<HttpClient>()) {}

boost::asio::awaitable<ProviderResult> OllamaProvider::complete(ChatRequest request) const {
  ChatSpan span(kTarget, "ollama", request);
  std::string_view model = request.model;
  // A model without the prefix, which reaches here only through accept_any_model, is sent as is.
  if (model.starts_with(kPrefix)) model.remove_prefix(kPrefix.size());
  if (trace::enabled(trace::Level::Debug, kTarget)) {
    trace::event(trace::Level::Debug, kTarget, "Ollama request", {{"model", model}});
  }
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = flatten(request.messages);
  body["stream"] = false;
  if (request.system) body["system"] = *request.system;
  // The engine's default max_tokens is not sent here: only a limit the task chose.
  const bool num_predict = request.max_tokens && request.max_tokens_chosen;
  // The options object is added only when at least one of its two fields would be set.
  if (request.temperature || num_predict) {
    Json options = Json::object();
    if (request.temperature) options["temperature"] = temperature_value(*request.temperature);
    if (num_predict) options["num_predict"] = *request.max_tokens;
    body["options"] = std::move(options);
  }
  HttpHeaders headers{{"Content-Type", "application/json"}};
  unsigned attempts = 0;
  auto text = co_await post_for_body(http_, url_, std::move(headers), request_body_text(body),
                                     "Ollama error", request.policy, &attempts);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = decoding::decode_body(*text, read_ollama_answer);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The answer names the model as requested, prefix included, not the one sent.
  answer->model = std::move(request.model);
  answer->attempts = attempts;
  span.record_response(*answer);
  co_return std::move(*answer);
}

}  // namespace quorvel
