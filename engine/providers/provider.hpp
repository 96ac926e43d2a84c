#pragma once

// The one request/response contract behind which every model service sits.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/providers/http_client.hpp"

namespace quorvel {

enum class Role { System, User, Assistant };

// "system", "user", "assistant": the spelling on every wire format that carries a role.
std::string_view role_name(Role role);

struct ChatMessage {
  Role role = Role::User;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// How a model call is sent: the limits of each request, and how many times a failure worth
// another try is sent again.
struct CallPolicy {
  RequestLimits limits;
  unsigned max_retries = 0;
  bool operator==(const CallPolicy&) const = default;
};

struct ChatRequest {
  std::string model;  // as the task gave it, routing prefix included
  std::vector<ChatMessage> messages;
  // Sent in each protocol's own form: Anthropic's and Ollama's `system`, a first system
  // message for the OpenAI family.
  std::optional<std::string> system;
  std::optional<std::uint32_t> max_tokens;
  // Whether max_tokens is the task's own choice rather than the engine's default: services
  // that otherwise send no limit (Ollama's options.num_predict) send only a chosen one.
  bool max_tokens_chosen = false;
  std::optional<float> temperature;  // Ollama: options.temperature
  CallPolicy policy;
};

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool operator==(const Usage&) const = default;
};

enum class FinishReason { Stop, ToolCalls, Length };

struct ChatResponse {
  std::string content;
  std::string model;
  Usage usage;
  FinishReason finish_reason = FinishReason::Stop;
  // Whether the service reported the counts and the reason (Ollama may leave them out).
  bool input_tokens_known = true;
  bool output_tokens_known = true;
  bool finish_known = true;
  // Requests sent for this answer, retries included.
  unsigned attempts = 1;
  // The provider that served it; set by the router.
  std::string provider;
  bool operator==(const ChatResponse&) const = default;
};

// Callers only ever use the message.
using ProviderError = Error;
using ProviderResult = Result<ChatResponse>;

// A model service. Implementations are immutable after construction and shared between
// concurrent calls; complete() may run on any runtime thread, many at once. Failures are
// ProviderError values; the only exception is cancellation of the awaiting coroutine
// (boost::system::system_error with operation_aborted), as with every engine wait.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual boost::asio::awaitable<ProviderResult> complete(ChatRequest request) const = 0;
  virtual std::string name() const = 0;
  // Pure and cheap: whether this provider serves `model`.
  virtual bool supports(std::string_view model) const = 0;
  // Where requests go, as it may be stored or shown (no user info, query or credential);
  // "" for a provider that sends nothing over the network.
  virtual std::string endpoint() const { return {}; }
};

}  // namespace quorvel
