#pragma once

// The engine's HTTP client: POST with ordered headers and a body, answered with the status
// and the body as text. TLS verifies against the system CA store and nothing turns that off;
// SSL_CERT_FILE / SSL_CERT_DIR, when set at the client's construction, replace the CA file /
// folder for its requests (the OpenSSL convention). https_proxy / no_proxy are honoured by
// libcurl itself.
//
// Every client of the process shares one HTTP engine: one libcurl multi handle driven by one
// thread, one pool of connections. The engine is created with the first client, starts its
// thread on the first request, and stops (joining its thread) when the last client and the
// last request awaiting an answer are gone; a later client starts a new one. Clients are
// therefore cheap, and any number of runs, blocking or asynchronous, on any number of
// runtimes, costs one thread and shares the connections.
//
// Connections are kept alive and capped at kMaxHostConnections per host (scheme, name and
// port) across every client of the process; requests beyond the cap wait, in order, for a
// free connection (first inside libcurl, beyond a few hundred per host in the engine's own
// queue), so any number of concurrent requests uses a bounded number of file descriptors.
// Each request has a total time-out and a connection time-out (RequestLimits), counted from
// the moment libcurl starts it; there is no retry here (see chat_call.hpp).
//
// Tearing down a runtime (an io_context) withdraws the requests awaited on it before it
// destroys its coroutines, and the engine does not touch that io_context afterwards; the
// requests of other runtimes go on undisturbed.
//
// What a server sends back is bounded: a body larger than the client's limit (64 MiB unless
// QUORVEL_MAX_RESPONSE_BYTES, read when the client is constructed, says otherwise) and a
// response header larger than kMaxResponseHeaderBytes end the exchange at once, with an error
// naming the URL and the limit, and nothing beyond the limit is kept in memory.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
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
  // The values of the final answer's Retry-After and retry-after-ms headers, as sent.
  std::optional<std::string> retry_after;
  std::optional<std::string> retry_after_ms;
};

// How long one request may take. 0 means no limit.
struct RequestLimits {
  double timeout_s = 600;         // the whole exchange, connection included
  double connect_timeout_s = 30;  // until the connection (TLS included) is up
  bool operator==(const RequestLimits&) const = default;
};

namespace detail {
struct CaFiles;  // the CA file and folder a client's requests verify against
}

// `url` as it may appear in a message or a stored record: without user info (a password),
// query or fragment (some gateways take keys there), and with known credentials redacted.
std::string url_for_records(std::string_view url);

class HttpClient {
 public:
  // Connections held open to one host (scheme, name and port) at most, across the process.
  static constexpr long kMaxHostConnections = 64;
  // The largest response body kept, unless QUORVEL_MAX_RESPONSE_BYTES says otherwise.
  static constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{64} << 20;
  // The most header bytes (status lines included) one exchange may receive.
  static constexpr std::size_t kMaxResponseHeaderBytes = std::size_t{256} << 10;

  // The body limit QUORVEL_MAX_RESPONSE_BYTES gives: a positive whole number of bytes, or
  // kDefaultMaxResponseBytes when it is unset or empty. Any other value is an error naming
  // the variable.
  static Result<std::size_t> max_response_bytes_from_env();

  // Cheap: joins the process's HTTP engine (creating it when there is none) and starts no
  // thread; reads SSL_CERT_FILE and SSL_CERT_DIR.
  HttpClient();
  // Requests of this client still in flight are abandoned: a coroutine still awaiting one
  // gets the error "HTTP client was shut down before the request completed". Other
  // clients' requests are not affected.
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
  // A request that runs out of time (`limits`) fails with "Request to {url} timed out after
  // {n} s" (kind Timeout), also when its status has arrived (as `body_error`). A failed
  // exchange before any status is of kind Network; any other failure is Internal.
  //
  // May be called from any thread, concurrently. The result is delivered on the awaiting
  // coroutine's executor. Terminal cancellation of the awaiting coroutine (or destruction of
  // its frame) withdraws the request from libcurl; the cancelled await throws
  // boost::system::system_error(operation_aborted), like the runtime's own waits.
  boost::asio::awaitable<Result<HttpResponse>> post(std::string url, HttpHeaders headers,
                                                    std::string body,
                                                    RequestLimits limits = {}) const;

 private:
  class Engine;

  std::shared_ptr<Engine> engine_;
  Result<std::size_t> max_response_bytes_ = max_response_bytes_from_env();
  std::shared_ptr<const detail::CaFiles> ca_files_;  // null when neither variable is set
  std::uint64_t id_;                                 // marks this client's requests in the engine
  mutable std::atomic<bool> used_{false};
};

}  // namespace quorvel
