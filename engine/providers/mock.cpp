/*
 * Builds the canned answer for mock models. The content is the fixed text and the model echoes the
 * request. Token counts are byte lengths divided by four, and the finish reason is always Stop.
 */
#include "engine/providers/mock.hpp"

namespace quorvel {

ChatResponse MockProvider::answer(const std::string& canned, const ChatRequest& request) {
  ChatResponse response;
  response.content = canned;
  response.model = request.model;
  for (const auto& m : request.messages) {
    // Integer division: a 3-byte message adds 0 tokens and a 10-byte one adds 2.
    response.usage.input_tokens += static_cast<std::uint32_t>(m.content.size() / 4);
  }
  response.usage.output_tokens = static_cast<std::uint32_t>(canned.size() / 4);
  response.finish_reason = FinishReason::Stop;
  return response;
}

boost::asio::awaitable<ProviderResult> MockProvider::complete(ChatRequest request) const {
  co_return answer(answer_, request);
}

}  // namespace quorvel
