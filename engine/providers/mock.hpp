#pragma once

#include <string>

#include "engine/providers/provider.hpp"

namespace quorvel {

// Answers every request with a canned text, without any I/O. Serves every model whose name
// begins with "mock" (byte-wise, case-sensitive). Never fails.
class MockProvider final : public Provider {
 public:
  explicit MockProvider(std::string answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<ProviderResult> complete(ChatRequest request) const override;
  std::string name() const override { return "mock"; }
  bool supports(std::string_view model) const override { return model.starts_with("mock"); }

  // The token estimate: byte length / 4 per message, summed; `system` is not counted.
  static ChatResponse answer(const std::string& canned, const ChatRequest& request);

 private:
  std::string answer_;
};

}  // namespace quorvel
