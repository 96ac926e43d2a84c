#include "engine/providers/anthropic.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "tests/support/provider_calls.hpp"
#include "tests/support/standin_server.hpp"

namespace quorvel {
namespace {

using testing::StandInServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kOkAnswer =
    R"({"id":"msg","model":"claude-3-5-sonnet-20241022","content":[{"type":"text","text":"Hi!"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":4}})";

class AnthropicProviderTest : public ::testing::Test {
 protected:
  StandInServer server_;
  std::shared_ptr<trace::CapturingSink> sink_ = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink scoped_{sink_};
  AnthropicProvider provider_{"sk-ant-key", server_.base_url()};
};

TEST_F(AnthropicProviderTest, SendsTheExactRequestAndInstrumentsTheCall) {
  server_.reply_with({200, kOkAnswer});
  auto result = testing::call(
      provider_,
      testing::chat_request("claude-3-5-sonnet", {{Role::User, "Hi"}, {Role::Assistant, "Hello"}},
                            512, 0.5f));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result,
            (ChatResponse{"Hi!", "claude-3-5-sonnet-20241022", {12, 4}, FinishReason::Stop}));

  auto got = server_.single_request();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/messages");
  const Headers headers = {{"Host", "127.0.0.1:" + std::to_string(server_.port())},
                           {"x-api-key", "sk-ant-key"},
                           {"anthropic-version", "2023-06-01"},
                           {"content-type", "application/json"},
                           {"Content-Length", std::to_string(got.body.size())}};
  EXPECT_EQ(got.headers, headers);
  EXPECT_EQ(got.body, R"({"model":"claude-3-5-sonnet","messages":[{"role":"user","content":"Hi"},)"
                      R"({"role":"assistant","content":"Hello"}],"max_tokens":512,)"
                      R"("temperature":0.5})");

  auto spans = sink_->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].target, "quorvel_providers::anthropic");
  EXPECT_EQ(spans[0].name, "gen_ai.chat");
  EXPECT_EQ(
      testing::attributes_of(spans[0]),
      testing::chat_span_attributes("anthropic", "claude-3-5-sonnet", "512",
                                    std::make_tuple("claude-3-5-sonnet-20241022", "12", "4")));
  auto events = sink_->find("Anthropic request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, trace::Level::Debug);
  EXPECT_EQ(events[0].target, "quorvel_providers::anthropic");
  EXPECT_EQ(events[0].fields, testing::fields({{"model", "claude-3-5-sonnet"}}));
}

TEST_F(AnthropicProviderTest, ChoosesTheSystemPromptAndTokenLimitByItsRules) {
  server_.reply_with({200, kOkAnswer});
  struct Case {
    std::string label;
    std::vector<ChatMessage> messages;
    std::optional<std::string> system;
    std::optional<std::uint32_t> max_tokens;
    std::string body;
  };
  const Case cases[] = {
      {"no system at all",
       {{Role::User, "Hi"}},
       {},
       {},
       R"({"model":"claude-x","messages":[{"role":"user","content":"Hi"}],"max_tokens":4096})"},
      {"first System message",
       {{Role::System, "Be brief"}, {Role::User, "Hi"}},
       {},
       512,
       R"({"model":"claude-x","messages":[{"role":"user","content":"Hi"}],"max_tokens":512,)"
       R"("system":"Be brief"})"},
      {"later System messages dropped",
       {{Role::User, "Hi"}, {Role::System, "one"}, {Role::Assistant, "A"}, {Role::System, "two"}},
       {},
       {},
       R"({"model":"claude-x","messages":[{"role":"user","content":"Hi"},)"
       R"({"role":"assistant","content":"A"}],"max_tokens":4096,"system":"one"})"},
      {"system field wins",
       {{Role::System, "message"}, {Role::User, "Hi"}},
       "field",
       {},
       R"({"model":"claude-x","messages":[{"role":"user","content":"Hi"}],"max_tokens":4096,)"
       R"("system":"field"})"},
      {"empty system field is still sent",
       {},
       "",
       1,
       R"({"model":"claude-x","messages":[],"max_tokens":1,"system":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = testing::chat_request("claude-x", c.messages, c.max_tokens);
    request.system = c.system;
    ASSERT_TRUE(testing::call(provider_, std::move(request)));
    EXPECT_EQ(server_.requests().back().body, c.body);
  }
  // The span shows the request's own limit: empty when 4096 was substituted.
  EXPECT_FALSE(sink_->spans().front().attribute("gen_ai.request.max_tokens")->value);
}

TEST_F(AnthropicProviderTest, DecodesTheAnswerRecordByItsRules) {
  const std::string usage = R"("usage":{"input_tokens":3,"output_tokens":5})";
  const auto answer = [&](const std::string& content, const std::string& rest = "") {
    return R"({"model":"m","content":)" + content + "," + usage + rest + "}";
  };
  const ChatResponse empty{"", "m", {3, 5}, FinishReason::Stop};
  auto with = [](ChatResponse r, auto change) {
    change(r);
    return r;
  };
  const std::string decode = "error decoding response body: ";
  struct Case {
    std::string label;
    std::string body;
    testing::Outcome expected;
  };
  const Case cases[] = {
      {"text blocks joined, others skipped",
       answer(R"([{"type":"text","text":"Hello"},{"type":"tool_use","id":"t","input":{}},)"
              R"({"type":"text","text":" world"}])"),
       with(empty, [](auto& r) { r.content = "Hello world"; })},
      {"text of another type ignored", answer(R"([{"type":"thinking","text":"hmm"}])"), empty},
      {"text block without text", answer(R"([{"type":"text"},{"type":"text","text":null}])"),
       empty},
      {"no blocks", answer("[]"), empty},
      {"stop max_tokens", answer("[]", R"(,"stop_reason":"max_tokens")"),
       with(empty, [](auto& r) { r.finish_reason = FinishReason::Length; })},
      {"stop tool_use", answer("[]", R"(,"stop_reason":"tool_use")"),
       with(empty, [](auto& r) { r.finish_reason = FinishReason::ToolCalls; })},
      {"stop end_turn", answer("[]", R"(,"stop_reason":"end_turn")"), empty},
      {"stop other", answer("[]", R"(,"stop_reason":"stop_sequence")"), empty},
      {"stop null", answer("[]", R"(,"stop_reason":null)"), empty},
      {"usage missing", R"({"model":"m","content":[]})", decode + "missing field `usage`"},
      {"model missing", R"({"content":[],)" + usage + "}", decode + "missing field `model`"},
      {"content missing", R"({"model":"m",)" + usage + "}", decode + "missing field `content`"},
      {"content null", R"({"model":"m","content":null,)" + usage + "}",
       decode + "missing field `content`"},
      {"block without type", answer(R"([{"type":"text","text":"a"},{"text":"b"}])"),
       decode + "missing field `content[1].type`"},
      {"text not a string", answer(R"([{"type":"text","text":5}])"),
       decode + "invalid type for `content[0].text`: expected a string, got integer"},
      {"stop_reason not a string", answer("[]", R"(,"stop_reason":true)"),
       decode + "invalid type for `stop_reason`: expected a string, got boolean"},
      {"input_tokens missing", R"({"model":"m","content":[],"usage":{"output_tokens":5}})",
       decode + "missing field `usage.input_tokens`"},
      {"output_tokens negative",
       R"({"model":"m","content":[],"usage":{"input_tokens":1,"output_tokens":-5}})",
       decode + "invalid value for `usage.output_tokens`: -5 is negative"},
      {"not JSON", "<html>",
       decode + "parse error at line 1, column 1: syntax error while "
                "parsing value - invalid literal; last read: '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.reply_with({200, c.body});
    auto result = testing::call(provider_, testing::chat_request("claude-x"));
    testing::expect_outcome(result, c.expected);
  }
}

TEST_F(AnthropicProviderTest, FailuresGiveItsErrorTexts) {
  server_.reply_with({429, R"({"type":"error"})"});
  auto result = testing::call(provider_, testing::chat_request("claude-x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            R"(Anthropic API error 429 Too Many Requests: {"type":"error"})");
  for (const auto& span : sink_->spans()) {
    EXPECT_FALSE(span.attribute("gen_ai.response.model")->value);
  }

  const auto refused = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  AnthropicProvider nobody("k", refused);
  result = testing::call(nobody, testing::chat_request("claude-x"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().message.starts_with("error sending request to " + refused + "/v1/messages: "))
      << result.error().message;
}

TEST(AnthropicSupportsTest, ServesClaudeModelsOnly) {
  AnthropicProvider provider("k", "http://127.0.0.1:9");
  EXPECT_EQ(provider.name(), "anthropic");
  const std::pair<const char*, bool> cases[] = {
      {"claude-3-opus", true}, {"claude-", true}, {"claude", false},
      {"Claude-3", false},     {"mock", false},   {"", false},
  };
  for (const auto& [model, served] : cases) EXPECT_EQ(provider.supports(model), served) << model;
}

}  // namespace
}  // namespace quorvel
