/*
 * Reads each service's parsed answer into a ChatResponse with the decoding helpers, which throw
 * DecodeError naming the path of a member that is missing, null or of the wrong type. The OpenAI
 * and Anthropic readers require the model, the usage object and their list of choices or content
 * blocks. The Ollama reader requires only "response" and records which counters and which reason
 * were present.
 */
#include "engine/providers/answers.hpp"

#include <fmt/format.h>

namespace quorvel {

OaiAnswer read_oai_answer(const decoding::Value& answer) {
  using namespace decoding;
  expect_object(answer, "");
  const auto& choices = read_array(required(answer, "choices", ""), "choices");
  const auto& usage = required(answer, "usage", "");
  OaiAnswer out;
  out.response.model = read_string(required(answer, "model", ""), "model");
  // Every choice is checked for shape, so a malformed later choice fails the whole answer even
  // though only choice 0 is kept.
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const std::string where = fmt::format("choices[{}]", i);
    expect_object(choices[i], where);
    const std::string message_where = where + ".message";
    const auto& message = required(choices[i], "message", where);
    expect_object(message, message_where);
    std::string content;
    if (const auto* text = optional(message, "content")) {
      content = read_string(*text, message_where + ".content");
    }
    // A reason other than "length" or "tool_calls", or an absent or null one, counts as Stop.
    FinishReason finish = FinishReason::Stop;
    if (const auto* reason = optional(choices[i], "finish_reason")) {
      const std::string text = read_string(*reason, where + ".finish_reason");
      if (text == "length") finish = FinishReason::Length;
      if (text == "tool_calls") finish = FinishReason::ToolCalls;
    }
    // Only the first choice fills the response. With an empty list, has_choice stays false and
    // content stays empty.
    if (i == 0) {
      out.has_choice = true;
      out.response.content = std::move(content);
      out.response.finish_reason = finish;
    }
  }
  // usage is fetched before the loop but its shape is checked after it, so a bad choice is
  // reported before a bad usage object.
  expect_object(usage, "usage");
  out.response.usage.input_tokens =
      read_u32(required(usage, "prompt_tokens", "usage"), "usage.prompt_tokens");
  out.response.usage.output_tokens =
      read_u32(required(usage, "completion_tokens", "usage"), "usage.completion_tokens");
  return out;
}

ChatResponse read_anthropic_answer(const decoding::Value& answer) {
  using namespace decoding;
  expect_object(answer, "");
  const auto& blocks = read_array(required(answer, "content", ""), "content");
  ChatResponse out;
  out.model = read_string(required(answer, "model", ""), "model");
  // A stop reason other than the two recognised ones leaves finish_reason as ChatResponse set it.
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
    // The type is required even for a block without text, which is then skipped. A text under a
    // type other than "text" must still be a string but is not joined. For example, blocks "Hi",
    // tool_use, " there" give "Hi there".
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

ChatResponse read_ollama_answer(const decoding::Value& answer) {
  using namespace decoding;
  expect_object(answer, "");
  ChatResponse out;
  out.content = read_string(required(answer, "response", ""), "response");
  // Absent counters are zero; a present one must be a counter, null included.
  out.input_tokens_known = false;
  out.output_tokens_known = false;
  // find is used rather than optional, so a null counter counts as present and read_u32 rejects
  // it.
  if (auto it = answer.find("prompt_eval_count"); it != answer.end()) {
    out.usage.input_tokens = read_u32(*it, "prompt_eval_count");
    out.input_tokens_known = true;
  }
  if (auto it = answer.find("eval_count"); it != answer.end()) {
    out.usage.output_tokens = read_u32(*it, "eval_count");
    out.output_tokens_known = true;
  }
  // Older servers send no reason; one that is not a text is ignored rather than refused.
  out.finish_known = false;
  // finish_known becomes true for any text reason, but only "length" changes finish_reason.
  if (auto it = answer.find("done_reason"); it != answer.end() && it->is_string()) {
    out.finish_known = true;
    if (it->get_ref<const std::string&>() == "length") out.finish_reason = FinishReason::Length;
  }
  return out;
}

}  // namespace quorvel
