#pragma once

// The engine's HTTP client: POST with ordered headers and a body, answered with the status
// and the body as text. One libcurl multi handle is driven by one thread of the client's own,
// started on the first request (most clients a run builds are never used) and stopped when
// the client is destroyed. TLS verifies against the system CA store and nothing turns that
// off; SSL_CERT_FILE / SSL_CERT_DIR, when set at construction, replace the CA file / folder
// (the OpenSSL convention). https_proxy / no_proxy are honoured by libcurl itself.
//
// Connections are kept alive and capped at kMaxHostConnections per host (scheme, name and
// port); requests beyond the cap wait, in order, for a free connection (first inside libcurl,
// beyond a few hundred per host in the client's own queue), so any number of concurrent
// requests uses a bounded number of file descriptors. There is no time-out and no retry.
//
// What a server sends back is bounded: a body larger than the client's limit (64 MiB unless
// QUORVEL_MAX_RESPONSE_BYTES, read when the client is constructed, says otherwise) and a
// response header larger than kMaxResponseHeaderBytes end the exchange at once, with an error
// naming the URL and the limit, and nothing beyond the limit is kept in memory.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"

namespace quorvel {

// Header name and value pairs, sent in this order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status arrived but the connection failed before the body was complete;
  // `body` then holds what arrived.
  std::optional<Error> body_error;
};

class HttpClient {
 public:
  // Connections held open to one host (scheme, name and port) at most.
  static constexpr long kMaxHostConnections = 64;
  // The largest response body kept, unless QUORVEL_MAX_RESPONSE_BYTES says otherwise.
  static constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{64} << 20;
  // The most header bytes (status lines included) one exchange may receive.
  static constexpr std::size_t kMaxResponseHeaderBytes = std::size_t{256} << 10;

  // The body limit QUORVEL_MAX_RESPONSE_BYTES gives: a positive whole number of bytes, or
  // kDefaultMaxResponseBytes when it is unset or empty. Any other value is an error naming
  // the variable.
  static Result<std::size_t> max_response_bytes_from_env();

  // Cheap: no thread and no libcurl state until the first request.
  HttpClient();
  // Stops and joins the client's thread. Requests still in flight are abandoned: a coroutine
  // still awaiting one gets the error "HTTP client was shut down before the request completed".
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one POST to `url` (http or https) with exactly `headers`, in order, plus Host and
  // Content-Length; libcurl adds no Accept, Expect or Content-Type of its own. Yields the
  // status and body of any answer, whatever its status. Blanks and non-ASCII bytes in the URL
  // are percent-encoded; other schemes than http and https are refused. Fails with a message
  // naming the URL (without user info or query) when the URL or a header is invalid, or the
  // exchange fails before a status arrives (connection refused, name resolution, TLS), or the
  // answer exceeds a limit (see above). Fails without sending anything when
  // QUORVEL_MAX_RESPONSE_BYTES held a bad value at construction. Header values never appear
  // in a message, and detail quoted from the peer is bounded and redacted.
  //
  // May be called from any thread, concurrently. The result is delivered on the awaiting
  // coroutine's executor. Terminal cancellation of the awaiting coroutine (or destruction of
  // its frame) withdraws the request from libcurl; the cancelled await throws
  // boost::system::system_error(operation_aborted), like the runtime's own waits.
  boost::asio::awaitable<Result<HttpResponse>> post(std::string url, HttpHeaders headers,
                                                    std::string body) const;

 private:
  class Engine;
  std::shared_ptr<Engine> engine_;
  Result<std::size_t> max_response_bytes_ = max_response_bytes_from_env();
};

}  // namespace quorvel
