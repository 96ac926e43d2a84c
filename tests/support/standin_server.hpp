#pragma once

// A model-service stand-in for tests: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) with a
// thread of its own. It records every request exactly as received (method, target with
// query, headers in order with their spelling, raw body) and answers each with the reply its
// responder picks: any status, headers and body, after a delay, with the connection closed in
// the middle of the body, or a body of any length streamed in pieces (with its length
// announced or in chunked encoding) until the client hangs up. Connections are kept alive.
// Destroying the server stops it and drops every connection, including answers still waiting out
// their delay.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on

  // The value of the first header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // Announce the whole body's length, send its first half, then close the connection.
  bool close_mid_body = false;
  // Header lines sent after Content-Type, as given.
  std::vector<std::pair<std::string, std::string>> headers{};
  // When set, the body sent is `body` repeated up to this many bytes (the last copy cut
  // short), written in pieces, and the reply ends early when the client goes away.
  std::uint64_t stream_length = 0;
  // Send the body in chunked transfer encoding instead of announcing its length.
  bool chunked = false;
};

class StandInServer {
 public:
  using Responder = std::function<CannedReply(const RecordedRequest&)>;

  // Without a responder every request is answered 200 with the body "{}".
  explicit StandInServer(Responder responder = {});
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  void set_responder(Responder responder);
  // Answers every request with `reply`.
  void reply_with(CannedReply reply);

  std::vector<RecordedRequest> requests() const;
  // The only request received; fails the calling test when there is not exactly one.
  RecordedRequest single_request() const;
  // Waits until at least `count` requests arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t connections_accepted() const;
  std::size_t max_open_connections() const;
  std::size_t open_connections() const;
  // Body bytes written to clients so far, over every reply.
  std::uint64_t body_bytes_sent() const;

  // Implementation details, shared with the connection coroutines.
  struct State;
  struct Io;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Io> io_;
  std::uint16_t port_ = 0;
};

// A loopback port with nobody listening on it (bound once, then released).
std::uint16_t unused_port();

}  // namespace quorvel::testing
