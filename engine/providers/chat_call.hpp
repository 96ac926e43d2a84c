#pragma once

// What every network provider does around one model call: the "gen_ai.chat" span, the JSON
// body text, and the POST whose non-2xx answers become "{prefix} {status text}: {body}".

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/json.hpp"
#include "engine/base/tracing.hpp"
#include "engine/providers/http_client.hpp"
#include "engine/providers/provider.hpp"

namespace quorvel {

// The info span "gen_ai.chat" under `target` with the attributes, in order: gen_ai.system,
// gen_ai.operation.name ("chat"), gen_ai.request.model (the model as received),
// gen_ai.request.max_tokens (empty when absent), and gen_ai.response.model,
// gen_ai.usage.input_tokens, gen_ai.usage.output_tokens declared empty. Closed on destruction.
class ChatSpan {
 public:
  ChatSpan(std::string_view target, std::string_view system, const ChatRequest& request);

  // Records the response model and usage; called only for a successful call.
  void record_response(const ChatResponse& response);

 private:
  trace::Span span_;
};

// The body text of a request record: compact, keys in insertion order, non-ASCII written as
// is; an ill-formed UTF-8 sequence in a text becomes U+FFFD rather than failing.
std::string request_body_text(const Json& record);

// A temperature as the JSON number of its shortest single-precision spelling (0.7f is written
// 0.7, not 0.699999988079071).
Json temperature_value(float temperature);

// POSTs `body` and yields the body of a 2xx answer. A non-2xx answer fails with
// "{error_prefix} {status text}: {body}", the body quoted by quote_outside_text (at most 1,000
// bytes, credentials redacted, control characters escaped; empty when it could not be read);
// a failed exchange or a body cut short on a 2xx answer fails with the HTTP client's message.
//
// Each request is bounded by `policy.limits`. A failure worth another try (retry.hpp) is sent
// again up to `policy.max_retries` times, after a back-off or the wait the service asked for;
// a service asking for more than kLongestServerWaitSeconds fails the call at once as a rate
// limit. The final error says how many attempts were made when there was more than one, and
// carries the service's requested wait and the attempts (also stored in `*attempts`, when given,
// on every path). Each retry is traced. Cancellation ends a back-off at
// once (operation_aborted, as every engine wait).
boost::asio::awaitable<Result<std::string>> post_for_body(
    std::shared_ptr<const HttpClient> http, std::string url, HttpHeaders headers, std::string body,
    std::string error_prefix, CallPolicy policy = {}, unsigned* attempts = nullptr);

}  // namespace quorvel
