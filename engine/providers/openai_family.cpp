/*
 * Implements every chat-completions member with one class driven by a constant OaiMember row. The
 * constructor turns the row and the credential into fixed headers and an error prefix, and
 * supports() matches the row's served prefixes. complete() picks the model to send, posts the body
 * built by oai_request_body through post_for_body, decodes it with read_oai_answer and rejects an
 * answer without a choice. The subclasses only pick a row, a name and a URL shape. member_ holds a
 * reference, so a row must outlive its provider; the rows here are namespace-scope constants.
 */
#include "engine/providers/openai_family.hpp"

#include <fmt/format.h>

#include <array>

#include "engine/base/json.hpp"
#include "engine/base/redaction.hpp"
#include "engine/base/tracing.hpp"
#include "engine/providers/answers.hpp"
#include "engine/providers/chat_call.hpp"

namespace quorvel {

namespace detail {

// How the credential enters the headers; member_headers reads it once, at construction.
enum class Auth {
  Bearer,             // "Authorization: Bearer {credential}"
  BearerUnlessEmpty,  // the same, and no header at all for an empty credential
  ApiKey,             // "api-key: {credential}"
};

// What one member of the family does differently.
struct OaiMember {
  std::string_view target;
  std::string_view event_message;
  std::string_view event_model_field;  // the event field that holds the model sent
  std::string_view strip_prefix;       // removed from the request's model before sending
  bool sends_deployment;               // the configured deployment is sent as the model
  Auth auth;
  bool content_type_first;        // Content-Type before the authentication header
  std::string_view error_prefix;  // before " API error"; empty: the provider's name
  // Unused slots stay empty strings, which supports() skips; kGitHub fills one slot of three.
  std::array<std::string_view, 3> served_prefixes;
};

}  // namespace detail

namespace {

using detail::Auth;
using detail::OaiMember;

// clang-format off
constexpr OaiMember kOpenAi{"quorvel_providers::openai", "OpenAI-compatible request", "model",
                            "", false, Auth::Bearer, false, "", {"gpt-", "o1", "o3"}};
// Same target and event texts as kOpenAi; only the served prefixes differ. With an empty
// error_prefix the provider's name is used, giving "zai API error".
constexpr OaiMember kZai{"quorvel_providers::openai", "OpenAI-compatible request", "model",
                         "", false, Auth::Bearer, false, "", {"zai:", "glm-"}};
constexpr OaiMember kGitHub{"quorvel_providers::github", "GitHub Models request", "model",
                            "github:", false, Auth::Bearer, false, "github-models", {"github:"}};
// The deployment rows strip no prefix, because sends_deployment replaces the model entirely; their
// event field is named "deployment" to match.
constexpr OaiMember kAzureOpenAi{"quorvel_providers::azure_openai", "Azure OpenAI request",
                                 "deployment", "", true, Auth::ApiKey, false, "azure-openai",
                                 {"azure:"}};
constexpr OaiMember kAzureFoundry{"quorvel_providers::azure_foundry", "Azure AI Foundry request",
                                  "deployment", "", true, Auth::ApiKey, false, "azure-foundry",
                                  {"foundry:"}};
// The two proxy rows allow a missing key and put Content-Type before Authorization.
constexpr OaiMember kLiteLlm{"quorvel_providers::litellm", "LiteLLM proxy request", "model",
                             "litellm:", false, Auth::BearerUnlessEmpty, true, "litellm",
                             {"litellm:"}};
constexpr OaiMember kLmStudio{"quorvel_providers::lmstudio", "LM Studio request", "model",
                              "lmstudio:", false, Auth::BearerUnlessEmpty, true, "LM Studio",
                              {"lmstudio:"}};
// clang-format on

HttpHeaders member_headers(const OaiMember& member, const std::string& credential) {
  // The credential is registered before it is copied into a header, even when BearerUnlessEmpty
  // then sends no header for it.
  register_credential(credential);
  HttpHeaders headers;
  std::optional<std::pair<std::string, std::string>> auth;
  switch (member.auth) {
    case Auth::Bearer:
      auth.emplace("Authorization", "Bearer " + credential);
      break;
    case Auth::BearerUnlessEmpty:
      if (!credential.empty()) auth.emplace("Authorization", "Bearer " + credential);
      break;
    case Auth::ApiKey:
      auth.emplace("api-key", credential);
      break;
  }
  // Exactly one of the two Content-Type lines runs, so the header appears once, before or after
  // the optional auth header. For kLiteLlm with an empty key the list holds Content-Type alone.
  if (member.content_type_first) headers.emplace_back("Content-Type", "application/json");
  if (auth) headers.push_back(std::move(*auth));
  if (!member.content_type_first) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// Builds the chat-completions JSON: the given model, the messages with their role names, and
// max_tokens and temperature only when set.
std::string oai_request_body(const std::string& model, const ChatRequest& request) {
  Json body = Json::object();
  body["model"] = model;
  Json messages = Json::array();
  auto add = [&messages](Role role, const std::string& content) {
    Json message = Json::object();
    message["role"] = role_name(role);
    message["content"] = content;
    messages.push_back(std::move(message));
  };
  // The protocol has no system field of its own: the text goes first, as a system message.
  if (request.system) add(Role::System, *request.system);
  for (const auto& m : request.messages) add(m.role, m.content);
  body["messages"] = std::move(messages);
  // max_tokens_chosen is ignored here: any set limit is sent, the engine default included.
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.temperature) body["temperature"] = temperature_value(*request.temperature);
  return request_body_text(body);
}

}  // namespace

// error_prefix_ is fixed here from the row's prefix, or from the provider name when the row leaves
// it empty; kLmStudio gives "LM Studio API error". The headers are also built once, so a different
// credential needs a new provider.
OpenAiFamilyProvider::OpenAiFamilyProvider(const OaiMember& member, std::string name,
                                           std::string url, const std::string& credential,
                                           std::string deployment, bool accept_any_model)
    : member_(member),
      name_(std::move(name)),
      url_(std::move(url)),
      headers_(member_headers(member, credential)),
      deployment_(std::move(deployment)),
      accept_any_model_(accept_any_model),
      error_prefix_(fmt::format("{} API error", member.error_prefix.empty()
                                                    ? std::string_view(name_)
                                                    : member.error_prefix)),
      http_(std::make_shared<HttpClient>()) {}

// accept_any_model wins over the prefixes. Otherwise a model matches when it starts with any
// non-empty served prefix: "o3-mini" matches for kOpenAi but "glm-4" does not.
bool OpenAiFamilyProvider::supports(std::string_view model) const {
  if (accept_any_model_) return true;
  for (auto prefix : member_.served_prefixes) {
    if (!prefix.empty() && model.starts_with(prefix)) return true;
  }
  return false;
}

// Deployment members ignore the requested model. The others drop strip_prefix only when it is
// present, so with kGitHub "github:x" becomes "x"; kOpenAi strips nothing.
std::string OpenAiFamilyProvider::model_to_send(const std::string& requested) const {
  if (member_.sends_deployment) return deployment_;
  std::string_view model = requested;
  if (!member_.strip_prefix.empty() && model.starts_with(member_.strip_prefix)) {
    model.remove_prefix(member_.strip_prefix.size());
  }
  return std::string(model);
}

boost::asio::awaitable<ProviderResult> OpenAiFamilyProvider::complete(ChatRequest request) const {
  // The span receives the request before any failure path, and a response is recorded only after
  // every check below has passed.
  ChatSpan span(member_.target, name_, request);
  const std::string model = model_to_send(request.model);
  if (trace::enabled(trace::Level::Debug, member_.target)) {
    trace::event(trace::Level::Debug, member_.target, member_.event_message,
                 {{member_.event_model_field, model}, {"provider", name_}});
  }
  unsigned attempts = 0;
  auto body = co_await post_for_body(http_, url_, headers_, oai_request_body(model, request),
                                     error_prefix_, request.policy, &attempts);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = decoding::decode_body(*body, read_oai_answer);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A decoded answer without a choice is turned into a failure, and its attempt count is dropped
  // with it.
  if (!answer->has_choice) co_return fail("No choices in response");
  answer->response.attempts = attempts;
  span.record_response(answer->response);
  co_return std::move(answer->response);
}

// Only the exact name "zai" selects kZai. Every other name, "openai" included, gets kOpenAi's
// prefixes and carries that name in its errors.
OpenAiProvider::OpenAiProvider(std::string api_key, std::string base_url, std::string name)
    : OpenAiFamilyProvider(name == "zai" ? kZai : kOpenAi, name, base_url + "/v1/chat/completions",
                           api_key, "", false) {}

GitHubModelsProvider::GitHubModelsProvider(std::string token, std::string base_url)
    : OpenAiFamilyProvider(kGitHub, "github-models", base_url + "/chat/completions", token, "",
                           false) {}

// The deployment is used twice: in the URL path and, through sends_deployment, as the model in the
// body.
AzureOpenAiProvider::AzureOpenAiProvider(std::string api_key, std::string endpoint,
                                         std::string deployment, std::string api_version)
    : OpenAiFamilyProvider(kAzureOpenAi, "azure-openai",
                           fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}",
                                       endpoint, deployment, api_version),
                           api_key, deployment, false) {}

// The URL carries the fixed kAzureFoundryApiVersion; the deployment appears only in the body.
AzureFoundryProvider::AzureFoundryProvider(std::string api_key, std::string endpoint,
                                           std::string deployment)
    : OpenAiFamilyProvider(kAzureFoundry, "azure-foundry",
                           fmt::format("{}/models/chat/completions?api-version={}", endpoint,
                                       kAzureFoundryApiVersion),
                           api_key, std::move(deployment), false) {}

LiteLlmProvider::LiteLlmProvider(std::string base_url, std::string api_key)
    : OpenAiFamilyProvider(kLiteLlm, "litellm", base_url + "/v1/chat/completions", api_key, "",
                           false) {}

// The only member here whose constructor passes accept_any_model through from its caller.
LmStudioProvider::LmStudioProvider(std::string base_url, std::string api_key, bool accept_any_model)
    : OpenAiFamilyProvider(kLmStudio, "lmstudio", base_url + "/v1/chat/completions", api_key, "",
                           accept_any_model) {}

}  // namespace quorvel
