#include "engine/providers/registry.hpp"

#include <gtest/gtest.h>

#include "engine/base/json.hpp"
#include "engine/providers/anthropic.hpp"
#include "engine/providers/ollama.hpp"
#include "engine/providers/openai_family.hpp"
#include "tests/support/provider_calls.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/standin_server.hpp"

namespace quorvel {
namespace {

using testing::RecordedRequest;
using testing::StandInServer;
using Names = std::vector<std::string>;
using Vars = std::vector<std::pair<std::string, std::string>>;

const char* const kProviderVars[] = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "ZAI_API_KEY",
    "ZAI_BASE_URL",
    "GITHUB_TOKEN",
    "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_ENDPOINT",
    "AZURE_OPENAI_DEPLOYMENT",
    "AZURE_OPENAI_API_VERSION",
    "AZURE_FOUNDRY_API_KEY",
    "AZURE_FOUNDRY_ENDPOINT",
    "AZURE_FOUNDRY_DEPLOYMENT",
    "LITELLM_BASE_URL",
    "LITELLM_API_KEY",
    "LMSTUDIO_BASE_URL",
    "LMSTUDIO_API_KEY",
    "OLLAMA_HOST",
};

// Starts every test from an environment without provider variables. Requests that are not
// for 127.0.0.1 would go to a proxy port on loopback where nobody listens, so a test that
// routes by mistake to a real service fails without leaving the machine.
class RouterFromEnvTest : public ::testing::Test {
 protected:
  RouterFromEnvTest() {
    for (const char* name : kProviderVars) env_.unset(name);
    const auto nowhere = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    env_.set("http_proxy", nowhere).set("https_proxy", nowhere).set("all_proxy", nowhere);
    env_.set("no_proxy", "127.0.0.1");
  }

  void set(const Vars& vars) {
    for (const auto& [name, value] : vars) env_.set(name, value);
  }

  static Names names(const Router& router) {
    Names out;
    for (const auto& p : router.providers()) out.push_back(p->name());
    return out;
  }

  static const Provider* find(const Router& router, const std::string& name) {
    for (const auto& p : router.providers()) {
      if (p->name() == name) return p.get();
    }
    return nullptr;
  }

  static std::string url_of(const Provider* provider) {
    if (auto* p = dynamic_cast<const OpenAiFamilyProvider*>(provider)) return p->url();
    if (auto* p = dynamic_cast<const AnthropicProvider*>(provider)) return p->url();
    if (auto* p = dynamic_cast<const OllamaProvider*>(provider)) return p->url();
    return "<no provider>";
  }

  testing::ScopedEnv env_;
};

TEST_F(RouterFromEnvTest, EmptyEnvironmentBuildsTheLocalServersAndTheMock) {
  auto [router, any_configured] = router_from_env();
  EXPECT_FALSE(any_configured);
  EXPECT_EQ(names(*router), (Names{"lmstudio", "ollama", "mock"}));
  EXPECT_EQ(url_of(find(*router, "lmstudio")), "http://127.0.0.1:1234/v1/chat/completions");
  EXPECT_EQ(url_of(find(*router, "ollama")), "http://127.0.0.1:11434/api/generate");
  EXPECT_FALSE(router->providers()[0]->supports("mock"));
  EXPECT_FALSE(router->providers()[1]->supports("mock"));

  auto answer = testing::run_task(router->route(testing::chat_request("mock")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content, "[Task completed by agent]");
  for (const std::string model : {"gpt-4o", "azure:x", ""}) {
    auto missing = testing::run_task(router->route(testing::chat_request(model)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No provider found for model: " + model);
  }
}

TEST_F(RouterFromEnvTest, EverythingSetKeepsTheFixedOrder) {
  set({{"ANTHROPIC_API_KEY", "a"},
       {"OPENAI_API_KEY", "o"},
       {"ZAI_API_KEY", "z"},
       {"GITHUB_TOKEN", "g"},
       {"AZURE_OPENAI_API_KEY", "k"},
       {"AZURE_OPENAI_ENDPOINT", "http://127.0.0.1:9"},
       {"AZURE_OPENAI_DEPLOYMENT", "d"},
       {"AZURE_FOUNDRY_API_KEY", "k"},
       {"AZURE_FOUNDRY_ENDPOINT", "http://127.0.0.1:9"},
       {"AZURE_FOUNDRY_DEPLOYMENT", "d"},
       {"LITELLM_BASE_URL", "http://127.0.0.1:9"},
       {"LMSTUDIO_BASE_URL", "http://127.0.0.1:9"},
       {"OLLAMA_HOST", "http://127.0.0.1:9"}});
  auto [router, any_configured] = router_from_env();
  EXPECT_TRUE(any_configured);
  EXPECT_EQ(names(*router), (Names{"anthropic", "openai", "zai", "github-models", "azure-openai",
                                   "azure-foundry", "litellm", "lmstudio", "ollama", "mock"}));
}

TEST_F(RouterFromEnvTest, BuildsWhatTheVariablesConfigure) {
  const std::string bad_utf8 = "k\xff";
  struct Case {
    std::string label;
    Vars vars;
    Names built;  // before lmstudio, ollama, mock
    bool any_configured;
  };
  const Case cases[] = {
      {"empty key still counts", {{"ANTHROPIC_API_KEY", ""}}, {"anthropic"}, true},
      {"ill-formed UTF-8 counts as unset", {{"OPENAI_API_KEY", bad_utf8}}, {}, false},
      {"ZAI base URL without key", {{"ZAI_BASE_URL", "http://127.0.0.1:9"}}, {}, false},
      {"Azure OpenAI without deployment",
       {{"AZURE_OPENAI_API_KEY", "k"}, {"AZURE_OPENAI_ENDPOINT", "http://127.0.0.1:9"}},
       {},
       false},
      {"Azure OpenAI with an ill-formed deployment",
       {{"AZURE_OPENAI_API_KEY", "k"},
        {"AZURE_OPENAI_ENDPOINT", "e"},
        {"AZURE_OPENAI_DEPLOYMENT", bad_utf8}},
       {},
       false},
      {"Azure Foundry without key",
       {{"AZURE_FOUNDRY_ENDPOINT", "e"}, {"AZURE_FOUNDRY_DEPLOYMENT", "d"}},
       {},
       false},
      {"Azure triples with empty values",
       {{"AZURE_FOUNDRY_API_KEY", ""},
        {"AZURE_FOUNDRY_ENDPOINT", ""},
        {"AZURE_FOUNDRY_DEPLOYMENT", ""}},
       {"azure-foundry"},
       true},
      {"LiteLLM key alone", {{"LITELLM_API_KEY", "k"}}, {}, false},
      {"LiteLLM base URL alone", {{"LITELLM_BASE_URL", "http://127.0.0.1:9"}}, {"litellm"}, true},
      {"GitHub token", {{"GITHUB_TOKEN", "t"}}, {"github-models"}, true},
      {"LM Studio key alone", {{"LMSTUDIO_API_KEY", "k"}}, {}, false},
      {"LM Studio base URL", {{"LMSTUDIO_BASE_URL", "http://127.0.0.1:9"}}, {}, true},
      {"Ollama host", {{"OLLAMA_HOST", "http://127.0.0.1:9"}}, {}, true},
      {"empty Ollama host still counts", {{"OLLAMA_HOST", ""}}, {}, true},
      {"ill-formed Ollama host counts as unset", {{"OLLAMA_HOST", bad_utf8}}, {}, false},
      {"base-URL overrides alone",
       {{"OPENAI_BASE_URL", "http://127.0.0.1:9"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScopedEnv scoped;
    for (const auto& [name, value] : c.vars) scoped.set(name, value);
    auto [router, any_configured] = router_from_env();
    Names expected = c.built;
    expected.insert(expected.end(), {"lmstudio", "ollama", "mock"});
    EXPECT_EQ(names(*router), expected);
    EXPECT_EQ(any_configured, c.any_configured);
  }
}

TEST_F(RouterFromEnvTest, BaseUrlsComeFromTheVariablesOrTheDefaults) {
  set({{"ANTHROPIC_API_KEY", "a"},
       {"OPENAI_API_KEY", "o"},
       {"ZAI_API_KEY", "z"},
       {"GITHUB_TOKEN", "g"},
       {"AZURE_OPENAI_API_KEY", "k"},
       {"AZURE_OPENAI_ENDPOINT", "https://az.example"},
       {"AZURE_OPENAI_DEPLOYMENT", "gpt4o"},
       {"AZURE_FOUNDRY_API_KEY", "k"},
       {"AZURE_FOUNDRY_ENDPOINT", "https://af.example"},
       {"AZURE_FOUNDRY_DEPLOYMENT", "phi"}});
  struct Case {
    Vars vars;
    std::string provider;
    std::string url;
  };
  const Case cases[] = {
      {{}, "anthropic", "https://api.anthropic.com/v1/messages"},
      {{{"ANTHROPIC_BASE_URL", "http://gw:8080"}}, "anthropic", "http://gw:8080/v1/messages"},
      {{{"ANTHROPIC_BASE_URL", ""}}, "anthropic", "https://api.anthropic.com/v1/messages"},
      {{}, "openai", "https://api.openai.com/v1/chat/completions"},
      {{{"OPENAI_BASE_URL", "http://gw/v1"}}, "openai", "http://gw/v1/chat/completions"},
      {{{"OPENAI_BASE_URL", "http://gw/v1/"}}, "openai", "http://gw/v1/chat/completions"},
      {{{"OPENAI_BASE_URL", "http://gw"}}, "openai", "http://gw/v1/chat/completions"},
      {{{"OPENAI_BASE_URL", "http://gw/openai/v1"}},
       "openai",
       "http://gw/openai/v1/chat/completions"},
      {{}, "zai", "https://api.z.ai/v1/v1/chat/completions"},
      {{{"ZAI_BASE_URL", "http://z"}}, "zai", "http://z/v1/chat/completions"},
      {{{"ZAI_BASE_URL", ""}}, "zai", "/v1/chat/completions"},
      {{}, "github-models", "https://models.github.ai/inference/v1/chat/completions"},
      {{},
       "azure-openai",
       "https://az.example/openai/deployments/gpt4o/chat/completions?api-version=2024-02-01"},
      {{{"AZURE_OPENAI_API_VERSION", "2025-01-01-preview"}},
       "azure-openai",
       "https://az.example/openai/deployments/gpt4o/chat/"
       "completions?api-version=2025-01-01-preview"},
      {{},
       "azure-foundry",
       "https://af.example/models/chat/completions?api-version=2024-05-01-preview"},
      {{{"LITELLM_BASE_URL", "http://lite:4000"}},
       "litellm",
       "http://lite:4000/v1/chat/completions"},
      {{}, "lmstudio", "http://127.0.0.1:1234/v1/chat/completions"},
      {{{"LMSTUDIO_BASE_URL", "http://box:1234"}},
       "lmstudio",
       "http://box:1234/v1/chat/completions"},
      {{}, "ollama", "http://127.0.0.1:11434/api/generate"},
      {{{"OLLAMA_HOST", "http://box:11434"}}, "ollama", "http://box:11434/api/generate"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv scoped;
    for (const auto& [name, value] : c.vars) scoped.set(name, value);
    auto [router, any_configured] = router_from_env();
    EXPECT_EQ(url_of(find(*router, c.provider)), c.url) << c.provider;
  }
}

// Answers in the format of the service the path belongs to, naming the model it was sent.
testing::CannedReply service_answer(const RecordedRequest& request) {
  const auto model = Json::parse(request.body).value("model", "");
  if (request.target.ends_with("/v1/messages")) {
    return {
        200,
        R"({"model":")" + model +
            R"(","content":[{"type":"text","text":"anthropic"}],"usage":{"input_tokens":1,"output_tokens":1}})"};
  }
  if (request.target.ends_with("/api/generate")) return {200, R"({"response":"ollama"})"};
  return {
      200,
      R"({"model":")" + model +
          R"(","choices":[{"message":{"content":"chat"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})"};
}

TEST_F(RouterFromEnvTest, RoutesEachModelToTheServiceItsVariablesName) {
  StandInServer server(service_answer);
  const auto base = server.base_url();
  set({{"ANTHROPIC_API_KEY", "ak"},
       {"ANTHROPIC_BASE_URL", base},
       {"OPENAI_API_KEY", "ok"},
       {"OPENAI_BASE_URL", base + "/v1"},
       {"ZAI_API_KEY", "zk"},
       {"ZAI_BASE_URL", base + "/zai"},
       {"AZURE_OPENAI_API_KEY", "azk"},
       {"AZURE_OPENAI_ENDPOINT", base + "/az"},
       {"AZURE_OPENAI_DEPLOYMENT", "dep"},
       {"AZURE_FOUNDRY_API_KEY", "afk"},
       {"AZURE_FOUNDRY_ENDPOINT", base + "/af"},
       {"AZURE_FOUNDRY_DEPLOYMENT", "phi"},
       {"LITELLM_BASE_URL", base + "/lite"},
       {"LMSTUDIO_BASE_URL", base + "/lms"},
       {"LMSTUDIO_API_KEY", ""},
       {"OLLAMA_HOST", base + "/oll"}});
  struct Case {
    std::string model;
    std::string target;
    std::string sent_model;
    std::vector<std::string> auth;  // "name: value" of the authentication header, if any
  };
  const Case cases[] = {
      {"claude-3-haiku", "/v1/messages", "claude-3-haiku", {"x-api-key: ak"}},
      {"gpt-4o", "/v1/chat/completions", "gpt-4o", {"Authorization: Bearer ok"}},
      {"glm-4", "/zai/v1/chat/completions", "glm-4", {"Authorization: Bearer zk"}},
      {"azure:x",
       "/az/openai/deployments/dep/chat/completions?api-version=2024-02-01",
       "dep",
       {"api-key: azk"}},
      {"foundry:x",
       "/af/models/chat/completions?api-version=2024-05-01-preview",
       "phi",
       {"api-key: afk"}},
      {"litellm:x", "/lite/v1/chat/completions", "x", {}},
      // LM Studio's catch-all comes before Ollama and the mock.
      {"ollama:llama3", "/lms/v1/chat/completions", "ollama:llama3", {}},
      {"mock", "/lms/v1/chat/completions", "mock", {}},
      {"", "/lms/v1/chat/completions", "", {}},
  };
  auto [router, any_configured] = router_from_env();
  EXPECT_TRUE(any_configured);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto before = server.requests().size();
    auto answer = testing::run_task(router->route(testing::chat_request(c.model)));
    ASSERT_TRUE(answer) << answer.error().message;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& got = requests.back();
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(Json::parse(got.body).value("model", "?"), c.sent_model);
    std::vector<std::string> auth;
    for (const auto& [name, value] : got.headers) {
      if (name == "Authorization" || name == "api-key" || name == "x-api-key") {
        auth.push_back(name + ": " + value);
      }
    }
    EXPECT_EQ(auth, c.auth);
  }
}

TEST_F(RouterFromEnvTest, OptionalKeysAndTheOllamaCatchAll) {
  StandInServer server(service_answer);
  const auto base = server.base_url();
  struct Case {
    Vars vars;
    std::string model;
    std::string target;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {{{"OLLAMA_HOST", base}}, "mock", "/api/generate", std::nullopt},
      {{{"LITELLM_BASE_URL", base}, {"LITELLM_API_KEY", "lk"}},
       "litellm:m",
       "/v1/chat/completions",
       "Bearer lk"},
      {{{"LITELLM_BASE_URL", base}, {"LITELLM_API_KEY", ""}},
       "litellm:m",
       "/v1/chat/completions",
       std::nullopt},
      {{{"LMSTUDIO_BASE_URL", base}, {"LMSTUDIO_API_KEY", "sk"}},
       "m",
       "/v1/chat/completions",
       "Bearer sk"},
      {{{"LMSTUDIO_BASE_URL", base}, {"LMSTUDIO_API_KEY", ""}},
       "m",
       "/v1/chat/completions",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.vars.front().first);
    testing::ScopedEnv scoped;
    for (const auto& [name, value] : c.vars) scoped.set(name, value);
    auto [router, any_configured] = router_from_env();
    auto answer = testing::run_task(router->route(testing::chat_request(c.model)));
    ASSERT_TRUE(answer) << answer.error().message;
    const auto got = server.requests().back();
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.header("Authorization"), c.authorization);
  }
}

// Keys travel only in their request header: not in errors, events or span attributes.
TEST_F(RouterFromEnvTest, KeysNeverLeaveTheirHeader) {
  const std::vector<std::string> secrets = {
      "sk-ant-SECRET-1",  "sk-oai-SECRET-2",  "zai-SECRET-3",     "azure-SECRET-4",
      "foundry-SECRET-5", "litellm-SECRET-6", "lmstudio-SECRET-7"};
  StandInServer server;
  server.reply_with({401, R"({"error":"invalid key"})"});
  const auto refused = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink scoped_sink(sink);
  std::vector<std::string> errors;
  for (const auto& base : {server.base_url(), refused}) {
    testing::ScopedEnv scoped;
    scoped.set("ANTHROPIC_API_KEY", secrets[0]).set("ANTHROPIC_BASE_URL", base);
    scoped.set("OPENAI_API_KEY", secrets[1]).set("OPENAI_BASE_URL", base);
    scoped.set("ZAI_API_KEY", secrets[2]).set("ZAI_BASE_URL", base);
    scoped.set("AZURE_OPENAI_API_KEY", secrets[3]).set("AZURE_OPENAI_ENDPOINT", base);
    scoped.set("AZURE_OPENAI_DEPLOYMENT", "d");
    scoped.set("AZURE_FOUNDRY_API_KEY", secrets[4]).set("AZURE_FOUNDRY_ENDPOINT", base);
    scoped.set("AZURE_FOUNDRY_DEPLOYMENT", "d");
    scoped.set("LITELLM_API_KEY", secrets[5]).set("LITELLM_BASE_URL", base);
    scoped.set("LMSTUDIO_API_KEY", secrets[6]).set("LMSTUDIO_BASE_URL", base);
    auto [router, any_configured] = router_from_env();
    for (const std::string model :
         {"claude-x", "gpt-x", "glm-x", "azure:x", "foundry:x", "litellm:x", "lmstudio:x"}) {
      auto answer = testing::run_task(router->route(testing::chat_request(model)));
      ASSERT_FALSE(answer) << model;
      errors.push_back(answer.error().message);
    }
  }
  EXPECT_EQ(server.requests().size(), 7u);  // the keys did reach the service
  EXPECT_EQ(errors.front(), R"(Anthropic API error 401 Unauthorized: {"error":"invalid key"})");
  std::vector<std::string> seen = errors;
  for (const auto& e : sink->events()) {
    seen.push_back(e.message);
    for (const auto& f : e.fields) seen.push_back(f.value);
  }
  for (const auto& span : sink->spans()) {
    for (const auto& a : span.attributes) seen.push_back(a.value.value_or(""));
  }
  EXPECT_GT(sink->spans().size(), 10u);
  for (const auto& text : seen) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// A service may echo the request, headers included, in its error body: every key the registry
// read shows as "[redacted]" in the message, and nowhere in events or spans.
TEST_F(RouterFromEnvTest, KeysEchoedByAServiceAreRedacted) {
  StandInServer server([](const RecordedRequest& r) {
    std::string echoed;
    for (const auto& [name, value] : r.headers) echoed += name + ": " + value + "\n";
    return testing::CannedReply{401, echoed, "text/plain"};
  });
  const auto base = server.base_url();
  set({{"ANTHROPIC_API_KEY", "sk-ant-SECRET-1"},
       {"ANTHROPIC_BASE_URL", base},
       {"OPENAI_API_KEY", "sk-oai-SECRET-2"},
       {"OPENAI_BASE_URL", base},
       {"ZAI_API_KEY", "zai-SECRET-3"},
       {"ZAI_BASE_URL", base},
       {"AZURE_OPENAI_API_KEY", "azure-SECRET-4"},
       {"AZURE_OPENAI_ENDPOINT", base},
       {"AZURE_OPENAI_DEPLOYMENT", "d"},
       {"AZURE_FOUNDRY_API_KEY", "foundry-SECRET-5"},
       {"AZURE_FOUNDRY_ENDPOINT", base},
       {"AZURE_FOUNDRY_DEPLOYMENT", "d"},
       {"LITELLM_API_KEY", "litellm-SECRET-6"},
       {"LITELLM_BASE_URL", base},
       {"LMSTUDIO_API_KEY", "lmstudio-SECRET-7"},
       {"LMSTUDIO_BASE_URL", base},
       {"GITHUB_TOKEN", "github-SECRET-8"}});
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink scoped_sink(sink);
  auto [router, any_configured] = router_from_env();
  // GitHub Models has a fixed address; its token reaches the stand-in through a provider of
  // the same kind built for it.
  const auto github = std::make_shared<GitHubModelsProvider>("github-SECRET-8", base);
  struct Case {
    std::string model;
    const Provider* provider;
    std::string shown;  // the authentication line as the message shows it
  };
  const Case cases[] = {
      {"claude-x", nullptr, "x-api-key: [redacted]\n"},
      {"gpt-x", nullptr, "Authorization: Bearer [redacted]\n"},
      {"glm-x", nullptr, "Authorization: Bearer [redacted]\n"},
      {"azure:x", nullptr, "api-key: [redacted]\n"},
      {"foundry:x", nullptr, "api-key: [redacted]\n"},
      {"litellm:x", nullptr, "Authorization: Bearer [redacted]\n"},
      {"lmstudio:x", nullptr, "Authorization: Bearer [redacted]\n"},
      {"github:x", github.get(), "Authorization: Bearer [redacted]\n"},
  };
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto answer = c.provider ? testing::call(*c.provider, testing::chat_request(c.model))
                             : testing::run_task(router->route(testing::chat_request(c.model)));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find(c.shown), std::string::npos) << answer.error().message;
    seen.push_back(answer.error().message);
  }
  EXPECT_EQ(server.requests().size(), 8u);  // every key did reach the service
  for (const auto& e : sink->events()) {
    seen.push_back(e.message);
    for (const auto& f : e.fields) seen.push_back(f.value);
  }
  for (const auto& span : sink->spans()) {
    for (const auto& a : span.attributes) seen.push_back(a.value.value_or(""));
  }
  for (const auto& text : seen) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quorvel
