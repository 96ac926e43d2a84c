#pragma once

// The providers that speak the OpenAI chat-completions protocol. They share one request
// body, one answer record and one call; a row of a table in the source gives what differs
// between members (URL form, authentication header, model sent, prefix, event and error
// texts). Each member is immutable after construction, owns one HttpClient shared by its
// concurrent calls, and never fails at construction: a bad URL or key shows as the error of
// a call.
//
// complete() fails with the HTTP client's message (invalid URL, connection, TLS), with
// "{prefix} API error {status text}: {body}" on a non-2xx answer, with
// "error decoding response body: ..." on an answer that is not the record, and with
// "No choices in response" on an empty "choices" array.

#include <memory>
#include <string>
#include <string_view>

#include "engine/providers/http_client.hpp"
#include "engine/providers/provider.hpp"

namespace quorvel {

// The GitHub Models inference base URL; requests go to it + "/chat/completions".
inline constexpr std::string_view kGitHubModelsBaseUrl = "https://models.github.ai/inference/v1";

// The API version every Azure AI Foundry request names.
inline constexpr std::string_view kAzureFoundryApiVersion = "2024-05-01-preview";

namespace detail {
struct OaiMember;
}

class OpenAiFamilyProvider : public Provider {
 public:
  boost::asio::awaitable<ProviderResult> complete(ChatRequest request) const override;
  std::string name() const override { return name_; }
  bool supports(std::string_view model) const override;

  // The URL every request of this provider is sent to.
  const std::string& url() const { return url_; }
  std::string endpoint() const override { return url_for_records(url_); }
  bool accepts_any_model() const { return accept_any_model_; }

 protected:
  // `credential` is the key or token of the member's authentication header; `deployment` is
  // sent as the model by the members that send one.
  OpenAiFamilyProvider(const detail::OaiMember& member, std::string name, std::string url,
                       const std::string& credential, std::string deployment,
                       bool accept_any_model);

 private:
  std::string model_to_send(const std::string& requested) const;

  const detail::OaiMember& member_;
  std::string name_;
  std::string url_;
  HttpHeaders headers_;
  std::string deployment_;
  bool accept_any_model_;
  std::string error_prefix_;
  std::shared_ptr<const HttpClient> http_;
};

// "openai" or "zai" (the name alone selects the model rule): gpt-, o1, o3 for any name but
// "zai"; zai: and glm- for "zai". Sends the model unchanged to base_url +
// "/v1/chat/completions" with "Authorization: Bearer {api_key}".
class OpenAiProvider final : public OpenAiFamilyProvider {
 public:
  OpenAiProvider(std::string api_key, std::string base_url, std::string name);
};

// "github-models", models "github:*" sent without the prefix to base_url + "/chat/completions".
// The base URL is fixed in use; tests point it elsewhere.
class GitHubModelsProvider final : public OpenAiFamilyProvider {
 public:
  explicit GitHubModelsProvider(std::string token,
                                std::string base_url = std::string(kGitHubModelsBaseUrl));
};

// "azure-openai", models "azure:*"; always sends `deployment` as the model, with the header
// "api-key".
class AzureOpenAiProvider final : public OpenAiFamilyProvider {
 public:
  AzureOpenAiProvider(std::string api_key, std::string endpoint, std::string deployment,
                      std::string api_version);
};

// "azure-foundry", models "foundry:*"; like Azure OpenAI with the models endpoint and the
// fixed API version kAzureFoundryApiVersion.
class AzureFoundryProvider final : public OpenAiFamilyProvider {
 public:
  AzureFoundryProvider(std::string api_key, std::string endpoint, std::string deployment);
};

// "litellm", models "litellm:*" sent without the prefix; no Authorization header when
// `api_key` is empty.
class LiteLlmProvider final : public OpenAiFamilyProvider {
 public:
  LiteLlmProvider(std::string base_url, std::string api_key);
};

// "lmstudio", models "lmstudio:*" sent without the prefix, or every model when
// `accept_any_model`; no Authorization header when `api_key` is empty.
class LmStudioProvider final : public OpenAiFamilyProvider {
 public:
  LmStudioProvider(std::string base_url, std::string api_key, bool accept_any_model);
};

}  // namespace quorvel
