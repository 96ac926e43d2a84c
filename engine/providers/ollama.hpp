#pragma once

// The Ollama generate provider, "ollama", serving models whose name begins with "ollama:"
// (sent without it), or every model when `accept_any_model`. The conversation is flattened
// into one prompt of "System: ", "User: " and "Assistant: " lines; no credentials,
// max_tokens or temperature are sent. Immutable; owns one HttpClient shared by its
// concurrent calls.
//
// complete() fails with the HTTP client's message (invalid URL, connection, TLS), with
// "Ollama error {status text}: {body}" on a non-2xx answer, and with
// "error decoding response body: ..." on an answer that is not the record.

#include <memory>
#include <string>

#include "engine/providers/http_client.hpp"
#include "engine/providers/provider.hpp"

namespace quorvel {

class OllamaProvider final : public Provider {
 public:
  // Requests go to base_url + "/api/generate".
  OllamaProvider(std::string base_url, bool accept_any_model);

  boost::asio::awaitable<ProviderResult> complete(ChatRequest request) const override;
  std::string name() const override { return "ollama"; }
  bool supports(std::string_view model) const override {
    return accept_any_model_ || model.starts_with("ollama:");
  }

  const std::string& url() const { return url_; }
  std::string endpoint() const override { return url_for_records(url_); }
  bool accepts_any_model() const { return accept_any_model_; }

  // The prompt a conversation is flattened into.
  static std::string flatten(const std::vector<ChatMessage>& messages);

 private:
  std::string url_;
  bool accept_any_model_;
  std::shared_ptr<const HttpClient> http_;
};

}  // namespace quorvel
