#pragma once

// The Anthropic Messages API provider, "anthropic", serving models whose name begins with
// "claude-". The system prompt travels in its own field (the request's `system`, else the
// first System message), "max_tokens" is always sent (4096 when the request has none), and
// the answer's text blocks are joined. Immutable; owns one HttpClient shared by its
// concurrent calls.
//
// complete() fails with the HTTP client's message (invalid URL, connection, TLS), with
// "Anthropic API error {status text}: {body}" on a non-2xx answer, and with
// "error decoding response body: ..." on an answer that is not the record.

#include <memory>
#include <string>

#include "engine/providers/http_client.hpp"
#include "engine/providers/provider.hpp"

namespace quorvel {

class AnthropicProvider final : public Provider {
 public:
  // Requests go to base_url + "/v1/messages".
  AnthropicProvider(std::string api_key, std::string base_url);

  boost::asio::awaitable<ProviderResult> complete(ChatRequest request) const override;
  std::string name() const override { return "anthropic"; }
  bool supports(std::string_view model) const override { return model.starts_with("claude-"); }

  const std::string& url() const { return url_; }
  std::string endpoint() const override { return url_for_records(url_); }

 private:
  std::string url_;
  HttpHeaders headers_;
  std::shared_ptr<const HttpClient> http_;
};

}  // namespace quorvel
