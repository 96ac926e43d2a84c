/*
 * Builds the router from the process environment. A cloud provider is added only when its
 * variables are present; the two Azure members need an endpoint and a deployment as well as a key.
 * LM Studio, Ollama and the mock are then always appended, in that order. The returned flag tells
 * whether anything beyond these defaults was configured: either a service with credentials, or an
 * explicit LM Studio or Ollama address.
 */
#include "engine/providers/registry.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/redaction.hpp"
#include "engine/base/utf8.hpp"
#include "engine/providers/anthropic.hpp"
#include "engine/providers/mock.hpp"
#include "engine/providers/ollama.hpp"
#include "engine/providers/openai_family.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com";
constexpr std::string_view kZaiBaseUrl = "https://api.z.ai/v1";
constexpr std::string_view kLmStudioBaseUrl = "http://127.0.0.1:1234";
constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434";
constexpr std::string_view kAzureOpenAiApiVersion = "2024-02-01";
constexpr std::string_view kMockAnswer = "[Task completed by agent]";

// Set means present with a well-formed UTF-8 value; an empty value is set.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one whose bytes are not valid UTF-8 both read as absent, so a malformed
  // key leaves its provider out instead of failing.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A key or token: remembered as a credential as soon as it is read, so that no message or log
// line of the engine shows it, whether or not a provider ends up using it.
std::optional<std::string> credential(const char* name) {
  auto value = env(name);
  // Registration happens before any provider is built, so a skipped provider's key is still
  // redacted, such as an Azure key without an endpoint.
  if (value) register_credential(*value);
  return value;
}

// The base-URL overrides follow the official SDKs: an empty value means "not used", and
// OPENAI_BASE_URL may name the API root with its "/v1" (the SDK's form) or without it.
std::string override_or(const char* name, std::string_view fixed, bool drop_v1) {
  auto value = env(name);
  // An empty override falls back to the fixed URL.
  if (!value || value->empty()) return std::string(fixed);
  // With drop_v1, "base/v1/" becomes "base" and "base" stays unchanged. Only one trailing slash
  // and one "/v1" are removed, and the provider appends "/v1/chat/completions" again.
  if (drop_v1) {
    std::string_view text = *value;
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.ends_with("/v1")) text.remove_suffix(3);
    return std::string(text);
  }
  return *value;
}

}  // namespace

RouterFromEnv router_from_env() {
  std::vector<std::shared_ptr<const Provider>> providers;

  if (auto key = credential("ANTHROPIC_API_KEY")) {
    providers.push_back(std::make_shared<AnthropicProvider>(
        std::move(*key), override_or("ANTHROPIC_BASE_URL", kAnthropicBaseUrl, false)));
  }
  if (auto key = credential("OPENAI_API_KEY")) {
    providers.push_back(std::make_shared<OpenAiProvider>(
        std::move(*key), override_or("OPENAI_BASE_URL", kOpenAiBaseUrl, true), "openai"));
  }
  if (auto key = credential("ZAI_API_KEY")) {
    providers.push_back(std::make_shared<OpenAiProvider>(
        std::move(*key), env("ZAI_BASE_URL").value_or(std::string(kZaiBaseUrl)), "zai"));
  }
  if (auto token = credential("GITHUB_TOKEN")) {
    // The GitHub provider always uses its default base URL; no variable overrides it.
    providers.push_back(std::make_shared<GitHubModelsProvider>(std::move(*token)));
  }
  {
    auto key = credential("AZURE_OPENAI_API_KEY");
    auto endpoint = env("AZURE_OPENAI_ENDPOINT");
    auto deployment = env("AZURE_OPENAI_DEPLOYMENT");
    // All three values are required, although the key was already registered when one of the
    // others is missing.
    if (key && endpoint && deployment) {
      providers.push_back(std::make_shared<AzureOpenAiProvider>(
          std::move(*key), std::move(*endpoint), std::move(*deployment),
          env("AZURE_OPENAI_API_VERSION").value_or(std::string(kAzureOpenAiApiVersion))));
    }
  }
  {
    auto key = credential("AZURE_FOUNDRY_API_KEY");
    auto endpoint = env("AZURE_FOUNDRY_ENDPOINT");
    auto deployment = env("AZURE_FOUNDRY_DEPLOYMENT");
    if (key && endpoint && deployment) {
      providers.push_back(std::make_shared<AzureFoundryProvider>(
          std::move(*key), std::move(*endpoint), std::move(*deployment)));
    }
  }
  // LITELLM_BASE_URL alone enables the provider, even when empty. The key is optional, and an
  // absent one means no Authorization header.
  if (auto base = env("LITELLM_BASE_URL")) {
    providers.push_back(std::make_shared<LiteLlmProvider>(
        std::move(*base), credential("LITELLM_API_KEY").value_or("")));
  }
  // Taken before the local providers, which are always added and so never count as configured
  // services.
  const bool any_service = !providers.empty();

  auto lmstudio_base = env("LMSTUDIO_BASE_URL");
  // Setting LMSTUDIO_BASE_URL, even to an empty string, makes LM Studio accept every model.
  const bool lmstudio_catch_all = lmstudio_base.has_value();
  providers.push_back(std::make_shared<LmStudioProvider>(
      lmstudio_base.value_or(std::string(kLmStudioBaseUrl)),
      credential("LMSTUDIO_API_KEY").value_or(""), lmstudio_catch_all));

  auto ollama_host = env("OLLAMA_HOST");
  const bool ollama_catch_all = ollama_host.has_value();
  // OLLAMA_HOST follows the same rule and is used verbatim as the base URL.
  providers.push_back(std::make_shared<OllamaProvider>(
      ollama_host.value_or(std::string(kOllamaBaseUrl)), ollama_catch_all));

  // The mock goes last and serves "mock" names without any variable.
  providers.push_back(std::make_shared<MockProvider>(std::string(kMockAnswer)));

  return {std::make_shared<const Router>(std::move(providers)),
          any_service || lmstudio_catch_all || ollama_catch_all};
}

}  // namespace quorvel
