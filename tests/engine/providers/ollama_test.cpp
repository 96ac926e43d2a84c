#include "engine/providers/ollama.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "tests/support/provider_calls.hpp"
#include "tests/support/standin_server.hpp"

namespace quorvel {
namespace {

using testing::StandInServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

class OllamaProviderTest : public ::testing::Test {
 protected:
  // Declared first because provider_ reads server_.base_url() in its initializer, and members are
  // built in declaration order.
  StandInServer server_;
  std::shared_ptr<trace::CapturingSink> sink_ = std::make_shared<trace::CapturingSink>();
  // Routes trace output into sink_ for the fixture's lifetime, so the provider's span and debug
  // event land there. It follows sink_ so that sink_ exists when this initializer runs.
  trace::ScopedSink scoped_{sink_};
  // false makes this a prefix-only provider; OllamaSupportsTest shows that true claims every model
  // name.
  OllamaProvider provider_{server_.base_url(), false};
};

// The server reports "llama3:latest", yet the response carries the requested "ollama:llama3", so
// the answer's model field is not used.
TEST_F(OllamaProviderTest, SendsTheFlattenedPromptAndEchoesTheRequestedModel) {
  server_.reply_with(
      {200, R"({"model":"llama3:latest","response":"Hello","done":true,"prompt_eval_count":9,)"
            R"("eval_count":2})"});
  // The arguments are the model, the messages, max_tokens 512 and temperature 0.2. Because
  // max_tokens_chosen is left unset, the 512 must not reach the body.
  auto request = testing::chat_request("ollama:llama3",
                                       {{Role::System, "Be brief"}, {Role::User, "Hi"}}, 512, 0.2f);
  // The request's system text is sent as the separate "system" field, while the System-role
  // message is flattened into the prompt with the others.
  request.system = "terse";
  auto result = testing::call(provider_, std::move(request));
  ASSERT_TRUE(result) << result.error().message;
  // No done_reason: the reason is not known (older servers send none).
  EXPECT_EQ(*result, (ChatResponse{
                         "Hello", "ollama:llama3", {9, 2}, FinishReason::Stop, true, true, false}));

  auto got = server_.single_request();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/generate");
  const Headers headers = {{"Host", "127.0.0.1:" + std::to_string(server_.port())},
                           {"Content-Type", "application/json"},
                           {"Content-Length", std::to_string(got.body.size())}};
  EXPECT_EQ(got.headers, headers);
  // The "ollama:" prefix is stripped from the sent model, and the request asks for a non-streaming
  // answer. Only temperature appears in options, because the 512 limit was not chosen by the
  // caller.
  EXPECT_EQ(got.body, R"({"model":"llama3","prompt":"System: Be brief\nUser: Hi\n","stream":false,)"
                      R"("system":"terse","options":{"temperature":0.2}})");

  auto spans = sink_->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].target, "quorvel_providers::ollama");
  // The span's response-model attribute is the requested "ollama:llama3", with input and output
  // counts 9 and 2 taken from prompt_eval_count and eval_count.
  EXPECT_EQ(testing::attributes_of(spans[0]),
            testing::chat_span_attributes("ollama", "ollama:llama3", "512",
                                          std::make_tuple("ollama:llama3", "9", "2")));
  auto events = sink_->find("Ollama request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quorvel_providers::ollama");
  EXPECT_EQ(events[0].level, trace::Level::Debug);
  // The debug event names the model as sent, without the prefix.
  EXPECT_EQ(events[0].fields, testing::fields({{"model", "llama3"}}));
}

TEST_F(OllamaProviderTest, SendsOnlyTheCallParametersThatAreSet) {
  server_.reply_with({200, R"({"model":"m","response":"ok","done":true})"});
  struct Case {
    std::optional<std::uint32_t> max_tokens;
    bool chosen;
    std::optional<float> temperature;
    std::string tail;  // what follows "stream":false
  };
  // With temperature present, options lists temperature before num_predict. num_predict appears
  // only when max_tokens_chosen is true.
  const Case cases[] = {
      {512, false, std::nullopt, "}"},  // the engine's default limit is not Ollama's to send
      {64, true, std::nullopt, R"(,"options":{"num_predict":64}})"},
      {64, true, 0.5f, R"(,"options":{"temperature":0.5,"num_predict":64}})"},
  };
  for (const Case& c : cases) {
    auto request = testing::chat_request("m", {{Role::User, "Hi"}}, c.max_tokens, c.temperature);
    request.max_tokens_chosen = c.chosen;
    ASSERT_TRUE(testing::call(provider_, std::move(request)));
    // requests().back() is the request made by this iteration, since the server keeps every
    // request it has seen.
    EXPECT_EQ(server_.requests().back().body,
              R"({"model":"m","prompt":"User: Hi\n","stream":false)" + c.tail);
  }
}

// flatten writes "Label: content\n" for each message, in order, and adds nothing else. Content is
// not escaped, so "two\nlines\n" leaves a blank line before the next label. An empty list gives an
// empty prompt.
TEST(OllamaFlattenTest, OneLabelledLinePerMessageAndNothingElse) {
  struct Case {
    std::vector<ChatMessage> messages;
    std::string prompt;
  };
  const Case cases[] = {
      {{}, ""},
      {{{Role::User, "Hi"}}, "User: Hi\n"},
      {{{Role::System, "S"}, {Role::User, "U"}, {Role::Assistant, "A"}},
       "System: S\nUser: U\nAssistant: A\n"},
      {{{Role::User, "two\nlines\n"}, {Role::User, ""}}, "User: two\nlines\n\nUser: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(OllamaProvider::flatten(c.messages), c.prompt);
}

// Absent counters decode as 0 and are marked unknown. A null counter is a type error, whereas a
// null response counts as missing. A done_reason that is not a string is ignored, not rejected.
TEST_F(OllamaProviderTest, DecodesTheAnswerRecordByItsRules) {
  const std::string decode = "error decoding response body: ";
  struct Case {
    std::string label;
    std::string body;
    std::variant<Usage, std::string> expected;          // counters of a success, or the error text
    // Says, in order, whether the input count and the output count were present in the answer.
    std::pair<bool, bool> counts_known = {true, true};  // input, output
    std::optional<FinishReason> finish = std::nullopt;  // nullopt: not reported
  };
  const Case cases[] = {
      {"counters present", R"({"response":"r","prompt_eval_count":1,"eval_count":2})", Usage{1, 2}},
      {"counters absent", R"({"response":"r"})", Usage{0, 0}, {false, false}},
      {"stopped",
       R"({"response":"r","eval_count":3,"done_reason":"stop"})",
       Usage{0, 3},
       {false, true},
       FinishReason::Stop},
      {"cut at the limit",
       R"({"response":"r","done_reason":"length"})",
       Usage{0, 0},
       {false, false},
       FinishReason::Length},
      {"reason not a text", R"({"response":"r","done_reason":5})", Usage{0, 0}, {false, false}},
      {"one counter absent", R"({"response":"r","eval_count":7})", Usage{0, 7}, {false, true}},
      {"counter null", R"({"response":"r","eval_count":null})",
       decode + "invalid type for `eval_count`: expected an unsigned 32-bit integer, got null"},
      {"counter too large", R"({"response":"r","prompt_eval_count":4294967296})",
       decode + "invalid value for `prompt_eval_count`: 4294967296 is larger than 4294967295"},
      {"response missing", R"({"done":true})", decode + "missing field `response`"},
      {"response null", R"({"response":null})", decode + "missing field `response`"},
      {"response not text", R"({"response":{}})",
       decode + "invalid type for `response`: expected a string, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case replaces the canned reply before its own call, so every call reads its own case's
    // body.
    server_.reply_with({200, c.body});
    auto result = testing::call(provider_, testing::chat_request("ollama:m"));
    if (std::holds_alternative<Usage>(c.expected)) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->content, "r");
      EXPECT_EQ(result->usage, std::get<Usage>(c.expected));
      EXPECT_EQ(std::make_pair(result->input_tokens_known, result->output_tokens_known),
                c.counts_known);
      // finish_known must be false whenever the case names no reason, including when done_reason
      // was a number.
      EXPECT_EQ(result->finish_known, c.finish.has_value());
      if (c.finish) EXPECT_EQ(result->finish_reason, *c.finish);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, std::get<std::string>(c.expected));
    }
  }
}

TEST_F(OllamaProviderTest, FailuresGiveItsErrorTexts) {
  // The error text joins the status code, its reason phrase and the raw body.
  server_.reply_with({404, R"({"error":"model 'x' not found"})"});
  auto result = testing::call(provider_, testing::chat_request("ollama:x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            R"(Ollama error 404 Not Found: {"error":"model 'x' not found"})");

  // The missing scheme is only reported when a call is made, and the message shows the full URL
  // with /api/generate appended. The catch-all flag plays no part here.
  OllamaProvider schemeless("localhost:11434", true);
  result = testing::call(schemeless, testing::chat_request("m"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "invalid URL `localhost:11434/api/generate`: no scheme (http:// or https://)");
}

TEST(OllamaSupportsTest, PrefixOrEverythingWhenCatchAll) {
  // Port 9 is never contacted, because only name() and supports() are called.
  OllamaProvider prefixed("http://127.0.0.1:9", false);
  OllamaProvider catch_all("http://127.0.0.1:9", true);
  EXPECT_EQ(prefixed.name(), "ollama");
  EXPECT_TRUE(prefixed.supports("ollama:llama3"));
  // The prefix match is case-sensitive.
  EXPECT_FALSE(prefixed.supports("Ollama:llama3"));
  EXPECT_FALSE(prefixed.supports("mock"));
  EXPECT_TRUE(catch_all.supports("mock"));
  // A catch-all provider accepts even the empty model name.
  EXPECT_TRUE(catch_all.supports(""));
}

}  // namespace
}  // namespace quorvel
