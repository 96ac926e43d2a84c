#include "engine/providers/openai_family.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "engine/base/json.hpp"
#include "engine/providers/router.hpp"
#include "tests/support/provider_calls.hpp"
#include "tests/support/standin_server.hpp"

namespace quorvel {
namespace {

using testing::CannedReply;
using testing::StandInServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer's model "served-model" differs from every requested model, so tests can show that the
// response model is read from the answer. total_tokens is present, but only the prompt and
// completion counts reach Usage.
const std::string kOkAnswer = R"({"id":"x","model":"served-model","choices":[{"index":0,
  "message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],
  "usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";

// One provider configuration and everything it is expected to send and log for the request built
// in EachMemberSendsItsExactRequestAndDecodesTheAnswer.
struct Member {
  std::string label;
  std::function<std::shared_ptr<Provider>(const std::string& base_url)> make;
  std::string name;
  std::string model;  // as the task gives it
  // The expected request target, including any query string.
  std::string target;
  Headers headers;  // between Host and Content-Length
  // The model written into the body: the GitHub row strips "github:", and the Azure rows send
  // their deployment name instead.
  std::string sent_model;
  std::string log_target;
  std::string event;
  // The fields expected on the debug event, in order. The Azure rows carry "deployment" where the
  // others carry "model".
  std::vector<trace::Field> event_fields;
  // The start of the error message for a non-success status. Every row uses its provider name,
  // except LM Studio.
  std::string error_prefix;
};

// The listed header order is what the test compares, so LiteLLM and LM Studio must send
// Content-Type before Authorization. Without a key, they send no Authorization at all.
std::vector<Member> members() {
  const std::pair<std::string, std::string> json = {"Content-Type", "application/json"};
  return {
      {"openai",
       [](auto& b) { return std::make_shared<OpenAiProvider>("sk-o", b, "openai"); },
       "openai",
       "gpt-4o",
       "/v1/chat/completions",
       {{"Authorization", "Bearer sk-o"}, json},
       "gpt-4o",
       "quorvel_providers::openai",
       "OpenAI-compatible request",
       testing::fields({{"model", "gpt-4o"}, {"provider", "openai"}}),
       "openai API error"},
      {"zai",
       [](auto& b) { return std::make_shared<OpenAiProvider>("zk", b, "zai"); },
       "zai",
       "zai:glm-4",
       "/v1/chat/completions",
       {{"Authorization", "Bearer zk"}, json},
       "zai:glm-4",
       "quorvel_providers::openai",
       "OpenAI-compatible request",
       testing::fields({{"model", "zai:glm-4"}, {"provider", "zai"}}),
       "zai API error"},
      {"github",
       [](auto& b) { return std::make_shared<GitHubModelsProvider>("ghp", b + "/inference/v1"); },
       "github-models",
       "github:gpt-4o",
       "/inference/v1/chat/completions",
       {{"Authorization", "Bearer ghp"}, json},
       "gpt-4o",
       "quorvel_providers::github",
       "GitHub Models request",
       testing::fields({{"model", "gpt-4o"}, {"provider", "github-models"}}),
       "github-models API error"},
      {"azure-openai",
       [](auto& b) {
         // The arguments are the key, the base URL, the deployment and the api-version. The
         // deployment goes into the path and the version into the query.
         return std::make_shared<AzureOpenAiProvider>("az-key", b, "dep-1", "2024-02-01");
       },
       "azure-openai",
       "azure:anything",
       "/openai/deployments/dep-1/chat/completions?api-version=2024-02-01",
       {{"api-key", "az-key"}, json},
       "dep-1",
       "quorvel_providers::azure_openai",
       "Azure OpenAI request",
       testing::fields({{"deployment", "dep-1"}, {"provider", "azure-openai"}}),
       "azure-openai API error"},
      {"azure-foundry",
       [](auto& b) { return std::make_shared<AzureFoundryProvider>("af-key", b, "dep-2"); },
       "azure-foundry",
       "foundry:phi",
       "/models/chat/completions?api-version=2024-05-01-preview",
       {{"api-key", "af-key"}, json},
       "dep-2",
       "quorvel_providers::azure_foundry",
       "Azure AI Foundry request",
       testing::fields({{"deployment", "dep-2"}, {"provider", "azure-foundry"}}),
       "azure-foundry API error"},
      {"litellm",
       [](auto& b) { return std::make_shared<LiteLlmProvider>(b, "lk"); },
       "litellm",
       "litellm:litellm:x",
       "/v1/chat/completions",
       {json, {"Authorization", "Bearer lk"}},
       "litellm:x",
       "quorvel_providers::litellm",
       "LiteLLM proxy request",
       testing::fields({{"model", "litellm:x"}, {"provider", "litellm"}}),
       "litellm API error"},
      {"litellm without key",
       [](auto& b) { return std::make_shared<LiteLlmProvider>(b, ""); },
       "litellm",
       "litellm:x",
       "/v1/chat/completions",
       {json},
       "x",
       "quorvel_providers::litellm",
       "LiteLLM proxy request",
       testing::fields({{"model", "x"}, {"provider", "litellm"}}),
       "litellm API error"},
      {"lmstudio",
       [](auto& b) { return std::make_shared<LmStudioProvider>(b, "lms", false); },
       "lmstudio",
       "lmstudio:qwen",
       "/v1/chat/completions",
       {json, {"Authorization", "Bearer lms"}},
       "qwen",
       "quorvel_providers::lmstudio",
       "LM Studio request",
       testing::fields({{"model", "qwen"}, {"provider", "lmstudio"}}),
       "LM Studio API error"},
      {"lmstudio catch-all without key",
       [](auto& b) { return std::make_shared<LmStudioProvider>(b, "", true); },
       "lmstudio",
       "mock",
       "/v1/chat/completions",
       {json},
       "mock",
       "quorvel_providers::lmstudio",
       "LM Studio request",
       testing::fields({{"model", "mock"}, {"provider", "lmstudio"}}),
       "LM Studio API error"},
  };
}

// The fixture holds no provider, because each test builds the providers it needs against server_.
class OpenAiFamilyTest : public ::testing::Test {
 protected:
  StandInServer server_;
  std::shared_ptr<trace::CapturingSink> sink_ = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink scoped_{sink_};
};

// Each row gets its own server and sink, so single_request() and the single-span check see only
// that member's call. The fixture's server_ and sink_ are unused here.
TEST_F(OpenAiFamilyTest, EachMemberSendsItsExactRequestAndDecodesTheAnswer) {
  for (const auto& m : members()) {
    SCOPED_TRACE(m.label);
    StandInServer server;
    server.reply_with({200, kOkAnswer});
    auto sink = std::make_shared<trace::CapturingSink>();
    trace::ScopedSink scoped(sink);
    auto provider = m.make(server.base_url());
    EXPECT_EQ(provider->name(), m.name);

    auto result = testing::call(
        *provider,
        testing::chat_request(
            m.model, {{Role::System, "Be brief"}, {Role::User, "Hi"}, {Role::Assistant, "Hello?"}},
            512, 0.7f));
    ASSERT_TRUE(result) << result.error().message;
    // Only four fields are given, so the remaining fields of ChatResponse take their defaults
    // here, unlike the Ollama test.
    EXPECT_EQ(*result, (ChatResponse{"Hello", "served-model", {11, 7}, FinishReason::Stop}));

    auto got = server.single_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, m.target);
    // Expected headers are Host first, then the row's own headers, then Content-Length computed
    // from the body actually received.
    Headers headers = {{"Host", "127.0.0.1:" + std::to_string(server.port())}};
    headers.insert(headers.end(), m.headers.begin(), m.headers.end());
    headers.emplace_back("Content-Length", std::to_string(got.body.size()));
    EXPECT_EQ(got.headers, headers);
    // Unlike Ollama, the body keeps messages as a role/content array, in the order given, and puts
    // max_tokens and temperature at the top level.
    EXPECT_EQ(got.body, R"({"model":")" + m.sent_model +
                            R"(","messages":[{"role":"system","content":"Be brief"},)"
                            R"({"role":"user","content":"Hi"},)"
                            R"({"role":"assistant","content":"Hello?"}],)"
                            R"("max_tokens":512,"temperature":0.7})");

    auto spans = sink->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "gen_ai.chat");
    EXPECT_EQ(spans[0].target, m.log_target);
    EXPECT_EQ(spans[0].level, trace::Level::Info);
    EXPECT_EQ(testing::attributes_of(spans[0]),
              testing::chat_span_attributes(m.name, m.model, "512",
                                            std::make_tuple("served-model", "11", "7")));
    auto events = sink->find(m.event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, trace::Level::Debug);
    EXPECT_EQ(events[0].target, m.log_target);
    EXPECT_EQ(events[0].fields, m.event_fields);
  }
}

TEST_F(OpenAiFamilyTest, EachMemberReportsANonSuccessStatusWithItsPrefix) {
  // One 500 reply serves every member in the loop, and a fresh provider is built per row.
  server_.reply_with({500, "overloaded", "text/plain"});
  for (const auto& m : members()) {
    SCOPED_TRACE(m.label);
    auto provider = m.make(server_.base_url());
    auto result = testing::call(*provider, testing::chat_request(m.model, {{Role::User, "Hi"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, m.error_prefix + " 500 Internal Server Error: overloaded");
    EXPECT_EQ(result.error().kind, ErrorKind::HttpStatus);
    EXPECT_EQ(result.error().status, 500);
  }
  // Rate limits are told apart, and the router says where the failure happened.
  for (int status : {429, 529}) {
    server_.reply_with({status, "slow down", "text/plain"});
    Router router({std::make_shared<OpenAiProvider>("k", server_.base_url(), "openai")});
    auto result = testing::run_task(router.route(testing::chat_request("gpt-4o", {})));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::RateLimit) << status;
    EXPECT_EQ(result.error().status, status);
    EXPECT_EQ(result.error().provider, "openai");
    EXPECT_EQ(result.error().model, "gpt-4o");
  }
  // A failed call records nothing beyond the opening attributes.
  for (const auto& span : sink_->spans()) {
    EXPECT_FALSE(span.attribute("gen_ai.response.model")->value);
    EXPECT_FALSE(span.attribute("gen_ai.usage.input_tokens")->value);
  }
}

// Each optional field is written only when set. A set zero is still written, as in "max_tokens":0.
TEST_F(OpenAiFamilyTest, WritesOptionalFieldsOnlyWhenPresent) {
  server_.reply_with({200, kOkAnswer});
  struct Case {
    std::vector<ChatMessage> messages;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::string body;
  };
  // The cases cover: temperature 1.0 written as 1.0 and 0.1f as 0.1; the largest 32-bit
  // max_tokens; a quote, a line feed, a tab and byte 0x01 escaped while multi-byte UTF-8 passes
  // unchanged; and an ill-formed byte replaced by the three-byte replacement sequence.
  const Case cases[] = {
      {{{Role::User, "Hi"}},
       {},
       {},
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hi"}]})"},
      {{}, {}, {}, R"({"model":"gpt-4o","messages":[]})"},
      {{}, 0, {}, R"({"model":"gpt-4o","messages":[],"max_tokens":0})"},
      {{}, {}, 1.0f, R"({"model":"gpt-4o","messages":[],"temperature":1.0})"},
      {{}, {}, 0.1f, R"({"model":"gpt-4o","messages":[],"temperature":0.1})"},
      {{},
       4294967295u,
       0.0f,
       R"({"model":"gpt-4o","messages":[],"max_tokens":4294967295,"temperature":0.0})"},
      {{{Role::User, "h\xc3\xa9 \"q\"\n\t\x01"}},
       {},
       {},
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"h)"
       "\xc3\xa9"
       R"( \"q\"\n\t\u0001"}]})"},
      {{{Role::User, "bad \xff byte"}},
       {},
       {},
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"bad )"
       "\xef\xbf\xbd"
       R"( byte"}]})"},
  };
  OpenAiProvider provider("k", server_.base_url(), "openai");
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::call(
        provider, testing::chat_request("gpt-4o", c.messages, c.max_tokens, c.temperature)));
    EXPECT_EQ(server_.requests().back().body, c.body);
  }
  // A system text goes first, before the messages, as a system message.
  auto with_system = testing::chat_request("gpt-4o", {{Role::User, "Hi"}}, {}, {});
  // The system text is sent as a leading system message, before the user's messages.
  with_system.system = "terse";
  ASSERT_TRUE(testing::call(provider, std::move(with_system)));
  EXPECT_EQ(server_.requests().back().body,
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"terse"},)"
            R"({"role":"user","content":"Hi"}]})");
  // The span leaves max_tokens empty when the request has none.
  EXPECT_FALSE(sink_->spans().front().attribute("gen_ai.request.max_tokens")->value);
}

// The base URL and the path are joined as they stand. A trailing slash therefore gives "//", and a
// base ending in /v1 gives "/v1/v1".
TEST_F(OpenAiFamilyTest, UrlsAreConcatenatedWithoutTouchingSlashes) {
  server_.reply_with({200, kOkAnswer});
  const auto base = server_.base_url();
  struct Case {
    std::shared_ptr<Provider> provider;
    std::string model;
    std::string target;
  };
  // The Azure deployment is percent-encoded in the path, so a space becomes %20. Foundry leaves
  // its deployment out of the path and uses a fixed api-version.
  const Case cases[] = {
      {std::make_shared<OpenAiProvider>("k", base + "/", "openai"), "gpt-4",
       "//v1/chat/completions"},
      {std::make_shared<OpenAiProvider>("k", base + "/v1", "zai"), "glm-4",
       "/v1/v1/chat/completions"},
      {std::make_shared<LiteLlmProvider>(base + "/proxy", ""), "litellm:m",
       "/proxy/v1/chat/completions"},
      {std::make_shared<AzureOpenAiProvider>("k", base + "/", "my dep", "2024-02-01"), "azure:x",
       "//openai/deployments/my%20dep/chat/completions?api-version=2024-02-01"},
      {std::make_shared<AzureFoundryProvider>("k", base + "/sub", "d"), "foundry:x",
       "/sub/models/chat/completions?api-version=2024-05-01-preview"},
  };
  for (const auto& c : cases) {
    auto result = testing::call(*c.provider, testing::chat_request(c.model));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(server_.requests().back().target, c.target);
  }
}

TEST(OpenAiFamilySupportsTest, PrefixRulesAreBytewiseAndCaseSensitive) {
  const std::string base = "http://127.0.0.1:9";
  OpenAiProvider openai("k", base, "openai");
  OpenAiProvider other_name("k", base, "custom");
  OpenAiProvider zai("k", base, "zai");
  GitHubModelsProvider github("t", base);
  AzureOpenAiProvider azure("k", base, "d", "v");
  AzureFoundryProvider foundry("k", base, "d");
  LiteLlmProvider litellm(base, "");
  LmStudioProvider lmstudio(base, "", false);
  LmStudioProvider lmstudio_any(base, "", true);
  struct Case {
    const Provider* provider;
    std::string model;
    bool served;
  };
  // For openai, "gpt-4o", "o1-mini" and "o3" match but "gpt4" and "GPT-4" do not. other_name shows
  // that the provider name does not change these rules. zai takes "zai:" names and "glm-4.5" but
  // refuses "gpt-4o".
  const Case cases[] = {
      {&openai, "gpt-4o", true},
      {&openai, "o1-mini", true},
      {&openai, "o3", true},
      {&openai, "GPT-4", false},
      {&openai, "gpt4", false},
      {&openai, "glm-4", false},
      {&openai, "", false},
      {&other_name, "gpt-4o", true},
      {&zai, "zai:x", true},
      {&zai, "glm-4.5", true},
      {&zai, "gpt-4o", false},
      {&zai, "ZAI:x", false},
      {&github, "github:gpt-4o", true},
      {&github, "gpt-4o", false},
      {&azure, "azure:x", true},
      {&azure, "Azure:x", false},
      {&foundry, "foundry:x", true},
      {&foundry, "azure:x", false},
      {&litellm, "litellm:x", true},
      {&litellm, "x", false},
      {&lmstudio, "lmstudio:x", true},
      {&lmstudio, "mock", false},
      {&lmstudio_any, "mock", true},
      {&lmstudio_any, "", true},
  };
  for (const auto& c : cases) {
    // Any mismatch is reported with the provider name and the model that was checked.
    EXPECT_EQ(c.provider->supports(c.model), c.served)
        << c.provider->name() << " with model '" << c.model << "'";
  }
}

// One row per rule of the answer record; every member reads it the same way.
TEST_F(OpenAiFamilyTest, DecodesTheAnswerRecordByItsRules) {
  // Both counts are valid here, so any failure in a case built with answer() comes from the
  // choices or from the text passed as rest.
  const std::string usage = R"("usage":{"prompt_tokens":3,"completion_tokens":5})";
  // Builds an answer with the given choices and the valid usage. Extra top-level members are put
  // before the closing brace.
  const auto answer = [&](const std::string& choices, const std::string& rest = "") {
    return R"({"model":"m","choices":)" + choices + "," + usage + rest + "}";
  };
  struct Case {
    std::string label;
    std::string body;
    testing::Outcome expected;  // the response or the error text
  };
  const ChatResponse hello{"Hello", "m", {3, 5}, FinishReason::Stop};
  // Copies the response, applies one change, and returns the copy, so each case changes hello only
  // where it differs.
  auto with = [](ChatResponse r, auto change) {
    change(r);
    return r;
  };
  const std::string decode = "error decoding response body: ";
  // A finish_reason that is absent, null or unrecognised, even "Length" in another case, decodes
  // as Stop. Only the first choice is used, yet each later choice is still checked for a message.
  // Null is treated as missing for model, usage and the counts, while content that is null or
  // missing becomes "".
  const Case cases[] = {
      {"plain", answer(R"([{"message":{"content":"Hello"},"finish_reason":"stop"}])"), hello},
      {"unknown keys ignored",
       answer(R"([{"message":{"content":"Hello","x":1},"y":[]}])", R"(,"z":{"a":null})"), hello},
      {"content null", answer(R"([{"message":{"content":null}}])"),
       with(hello, [](auto& r) { r.content = ""; })},
      {"content missing", answer(R"([{"message":{"role":"assistant"}}])"),
       with(hello, [](auto& r) { r.content = ""; })},
      {"finish length", answer(R"([{"message":{"content":"Hello"},"finish_reason":"length"}])"),
       with(hello, [](auto& r) { r.finish_reason = FinishReason::Length; })},
      {"finish tool_calls",
       answer(R"([{"message":{"content":"Hello"},"finish_reason":"tool_calls"}])"),
       with(hello, [](auto& r) { r.finish_reason = FinishReason::ToolCalls; })},
      {"finish other", answer(R"([{"message":{"content":"Hello"},"finish_reason":"Length"}])"),
       hello},
      {"finish null", answer(R"([{"message":{"content":"Hello"},"finish_reason":null}])"), hello},
      {"later choices ignored",
       answer(
           R"([{"message":{"content":"Hello"}},{"message":{"content":"B"},"finish_reason":"length"}])"),
       hello},
      {"largest counts",
       R"({"model":"m","choices":[{"message":{"content":"Hello"}}],"usage":{"prompt_tokens":4294967295,"completion_tokens":0}})",
       with(hello,
            [](auto& r) {
              // The largest 32-bit count, 4294967295, is accepted; 4294967296 is rejected in a
              // later case.
              r.usage = {4294967295u, 0};
            })},
      {"empty choices", answer("[]"), std::string("No choices in response")},
      {"empty choices without usage", R"({"model":"m","choices":[]})",
       decode + "missing field `usage`"},
      {"usage missing", R"({"model":"m","choices":[{"message":{"content":"Hello"}}]})",
       decode + "missing field `usage`"},
      {"usage null", R"({"model":"m","choices":[{"message":{}}],"usage":null})",
       decode + "missing field `usage`"},
      {"model missing", R"({"choices":[{"message":{}}],)" + usage + "}",
       decode + "missing field `model`"},
      {"model null", R"({"model":null,"choices":[{"message":{}}],)" + usage + "}",
       decode + "missing field `model`"},
      {"choices missing", R"({"model":"m",)" + usage + "}", decode + "missing field `choices`"},
      {"choices not an array", answer(R"({"message":{}})"),
       decode + "invalid type for `choices`: expected an array, got object"},
      {"message missing", answer(R"([{"finish_reason":"stop"}])"),
       decode + "missing field `choices[0].message`"},
      {"message missing in a later choice", answer(R"([{"message":{}},{}])"),
       decode + "missing field `choices[1].message`"},
      {"content not text", answer(R"([{"message":{"content":[1]}}])"),
       decode + "invalid type for `choices[0].message.content`: expected a string, got array"},
      {"finish_reason not text", answer(R"([{"message":{},"finish_reason":1}])"),
       decode + "invalid type for `choices[0].finish_reason`: expected a string, got integer"},
      {"prompt_tokens missing", R"({"model":"m","choices":[],"usage":{"completion_tokens":1}})",
       decode + "missing field `usage.prompt_tokens`"},
      {"completion_tokens null",
       R"({"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":null}})",
       decode + "missing field `usage.completion_tokens`"},
      {"count negative",
       R"({"model":"m","choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1}})",
       decode + "invalid value for `usage.prompt_tokens`: -1 is negative"},
      {"count above u32",
       R"({"model":"m","choices":[],"usage":{"prompt_tokens":4294967296,"completion_tokens":1}})",
       decode + "invalid value for `usage.prompt_tokens`: 4294967296 is larger than 4294967295"},
      {"count fractional",
       R"({"model":"m","choices":[],"usage":{"prompt_tokens":1.0,"completion_tokens":1}})",
       decode + "invalid type for `usage.prompt_tokens`: expected an unsigned 32-bit integer, got "
                "floating-point number"},
      {"count as text",
       R"({"model":"m","choices":[],"usage":{"prompt_tokens":"1","completion_tokens":1}})",
       decode + "invalid type for `usage.prompt_tokens`: expected an unsigned 32-bit integer, got "
                "string"},
      {"answer not an object", "[1]",
       decode + "invalid type for the answer: expected an object, got array"},
  };
  OpenAiProvider provider("k", server_.base_url(), "openai");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.reply_with({200, c.body});
    auto result = testing::call(provider, testing::chat_request("gpt-4o", {{Role::User, "Hi"}}));
    // expect_outcome compares either the whole response or the exact error text, whichever the
    // case holds.
    testing::expect_outcome(result, c.expected);
  }
}

TEST_F(OpenAiFamilyTest, HostileBodiesFailCleanly) {
  // Deep but well-formed: read, rejected as a record, and released without recursion.
  const std::string deep =
      R"({"model":"m","choices":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  OpenAiProvider provider("k", server_.base_url(), "openai");
  server_.reply_with({200, deep});
  auto result = testing::call(provider, testing::chat_request("gpt-4o"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error decoding response body: missing field `usage`");
}

TEST_F(OpenAiFamilyTest, BodiesThatAreNotJsonFailWithTheReadersMessage) {
  // The cases are an empty body, plain text, data after a complete object, an ill-formed byte
  // inside a string, and 200,000 unclosed brackets.
  const std::string cases[] = {
      "", "not json", R"({"model":"m"} trailing)", R"({"model":"m\xff"})", std::string(200000, '['),
  };
  OpenAiProvider provider("k", server_.base_url(), "openai");
  for (const auto& body : cases) {
    server_.reply_with({200, body});
    auto result = testing::call(provider, testing::chat_request("gpt-4o"));
    ASSERT_FALSE(result);
    // Only the prefix is checked, because the rest of the message is the JSON reader's own
    // wording.
    EXPECT_TRUE(result.error().message.starts_with("error decoding response body: parse error"))
        << result.error().message;
  }
}

// An error body enters the message quoted: at most 1,000 bytes of it, cut before a character
// that would cross that bound, and control characters a terminal would obey shown escaped.
TEST_F(OpenAiFamilyTest, ErrorBodiesAreQuotedShortAndPrintable) {
  // The marker that follows a cut body.
  const std::string cut = "\u2026[truncated]";
  struct Case {
    std::string label;
    std::string body;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "overloaded", "overloaded"},
      {"line feeds and tabs stay", "a\n\tb", "a\n\tb"},
      {"escape sequences", std::string("\x1b[31mred\x1b[0m\r\n\x07\x7f\x00!", 18),
       "\\x1b[31mred\\x1b[0m\\x0d\n\\x07\\x7f\\x00!"},
      {"C1 control",
       "a\xc2\x9b"
       "2Jb\xc2\xa0"
       "c",
       "a\\xc2\\x9b"
       "2Jb\xc2\xa0"
       "c"},
      {"exactly 1000 bytes", std::string(1000, 'a'), std::string(1000, 'a')},
      {"1001 bytes", std::string(1001, 'a'), std::string(1000, 'a') + cut},
      {"20 MB", std::string(20'000'000, 'b'), std::string(1000, 'b') + cut},
      {"a character across the bound", std::string(999, 'a') + "\xc3\xa9" + "z",
       std::string(999, 'a') + cut},
      {"ill-formed bytes", "x\xff\xfey", "x\xef\xbf\xbd\xef\xbf\xbdy"},
  };
  OpenAiProvider provider("k", server_.base_url(), "openai");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.reply_with({500, c.body, "text/plain"});
    auto result = testing::call(provider, testing::chat_request("gpt-4o"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "openai API error 500 Internal Server Error: " + c.quoted);
  }
}

// The JSON reader's message quotes the token it stopped at, which may be the whole body.
TEST_F(OpenAiFamilyTest, DecodingErrorsQuoteLittleOfTheBody) {
  // The provider's key is placed inside the bodies below, so the test can show that the message
  // never repeats it.
  OpenAiProvider provider("sk-decoding-SECRET", server_.base_url(), "openai");
  // Each body opens a string and never closes it, so the reader fails at that string. A message
  // quoting it raw would hold up to 2,000,000 bytes, the key, or an ESC byte.
  const std::string bodies[] = {
      R"({"model":")" + std::string(2'000'000, 'm'),
      R"({"model":"Bearer sk-decoding-SECRET)" + std::string(5'000, 'm'),
      R"({"model":"Bearer sk-decoding-SECRET)"
      "\x1b[2J",
  };
  for (const auto& body : bodies) {
    server_.reply_with({200, body});
    auto result = testing::call(provider, testing::chat_request("gpt-4o"));
    ASSERT_FALSE(result);
    const std::string& message = result.error().message;
    EXPECT_TRUE(message.starts_with("error decoding response body: parse error")) << message;
    // The bound holds even for the 2,000,000-byte body.
    EXPECT_LE(message.size(), 1100u);
    EXPECT_EQ(message.find("sk-decoding-SECRET"), std::string::npos) << message;
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
  }
}

// An answer may echo the request too: what it puts in the span shows no key.
TEST_F(OpenAiFamilyTest, AnswersEchoingTheKeyLeaveItOutOfTheSpan) {
  // The responder copies the request's Authorization header into the answer's model, so the key
  // comes back in a field the span records.
  server_.set_responder([](const testing::RecordedRequest& r) {
    Json answer = {{"model", r.header("Authorization").value_or("")},
                   {"choices", Json::array({{{"message", {{"content", "hi"}}}}})},
                   {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 2}}}};
    return CannedReply{200, answer.dump()};
  });
  OpenAiProvider provider("sk-echoed-SECRET-42", server_.base_url(), "openai");
  auto result = testing::call(provider, testing::chat_request("gpt-4o"));
  ASSERT_TRUE(result) << result.error().message;
  auto spans = sink_->spans();
  ASSERT_EQ(spans.size(), 1u);
  // The call succeeds, and the span shows the scheme word with the key replaced by "[redacted]".
  EXPECT_EQ(spans[0].attribute("gen_ai.response.model")->value, "Bearer [redacted]");
}

TEST_F(OpenAiFamilyTest, ExchangeFailuresGiveClearTexts) {
  OpenAiProvider provider("k", server_.base_url(), "openai");
  const auto request = testing::chat_request("gpt-4o", {{Role::User, "Hi"}});
  struct Case {
    CannedReply reply;
    std::string expected;
    bool exact = true;
  };
  const std::string url = server_.base_url() + "/v1/chat/completions";
  const Case cases[] = {
      {{404, "", "text/plain"}, "openai API error 404 Not Found: "},
      {{429, R"({"error":"slow down"})"},
       R"(openai API error 429 Too Many Requests: {"error":"slow down"})"},
      {{599, "odd"}, "openai API error 599 <unknown status code>: odd"},
      {{502, "bad \xff gateway", "text/plain"},
       "openai API error 502 Bad Gateway: bad \xef\xbf\xbd gateway"},
      // A body cut short on an error status counts as unreadable.
      {{500, "half of this is lost", "text/plain", {}, true},
       "openai API error 500 Internal Server Error: "},
      // On a successful status the cut is the client's error.
      {{200, kOkAnswer, "application/json", {}, true},
       "error reading response body from " + url + ": ",
       false},
  };
  for (const auto& c : cases) {
    server_.reply_with(c.reply);
    auto result = testing::call(provider, request);
    ASSERT_FALSE(result);
    if (c.exact) {
      EXPECT_EQ(result.error().message, c.expected);
    } else {
      EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
    }
  }

  // A port from unused_port has no listener, so the send fails, and the message names the base URL
  // joined with the path.
  const auto refused = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  OpenAiProvider nobody("k", refused, "openai");
  auto result = testing::call(nobody, request);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("error sending request to " + refused +
                                                 "/v1/chat/completions: "))
      << result.error().message;
}

}  // namespace
}  // namespace quorvel
