#include "tests/support/standin_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// ASCII-only lowering, enough for header names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the request line and header block (without the final blank line).
std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest request;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The method ends at the first space and the target at the last, so "POST /v1/chat HTTP/1.1"
  // gives POST and /v1/chat; a line with a single space has no version and is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start,
                       line_end == std::string_view::npos ? head.size() - start : line_end - start);
    // Blank lines are skipped; a header line without a colon refuses the whole head, which closes
    // the connection.
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

// The first header whose name matches, ignoring ASCII case, wins over later duplicates.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

struct StandInServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  Responder responder;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::size_t max_open = 0;
  std::uint64_t body_bytes_sent = 0;

  // The responder is copied under the lock and called outside it, so set_responder may replace it
  // meanwhile and a slow responder does not block the accessors. Waiters wake only after the
  // request is recorded. Without a responder the reply is 200 with an empty JSON object.
  CannedReply answer(const RecordedRequest& request) {
    Responder chosen;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      chosen = responder;
    }
    arrived.notify_all();
    if (!chosen) return CannedReply{200, "{}"};
    return chosen(request);
  }
};

struct StandInServer::Io {
  net::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  std::thread thread;
};

namespace {

void count_sent(StandInServer::State& state, std::uint64_t n) {
  std::lock_guard lock(state.mu);
  state.body_bytes_sent += n;
}

// Chunk sizes in hex, e.g. 65536 becomes "10000"; 20 bytes hold the 16 digits of any 64-bit value
// and the terminator.
std::string fmt_hex(std::size_t n) {
  char text[20];
  const int length = std::snprintf(text, sizeof text, "%zx", n);
  return std::string(text, static_cast<std::size_t>(length));
}

net::awaitable<void> serve_connection(tcp::socket socket, std::size_t number,
                                      std::shared_ptr<StandInServer::State> state) {
  // Decrements the open count however the coroutine ends, including when the context is destroyed
  // while it is suspended.
  struct Count {
    std::shared_ptr<StandInServer::State> state;
    ~Count() {
      std::lock_guard lock(state->mu);
      --state->open;
    }
  } count{state};
  auto token = net::as_tuple(net::use_awaitable);
  std::string buffer;
  for (;;) {
    auto [ec, head_size] =
        co_await net::async_read_until(socket, net::dynamic_buffer(buffer), "\r\n\r\n", token);
    if (ec) co_return;
    // head_size includes the blank line's four bytes; bytes read past it stay in the buffer as the
    // start of the body or of the next request.
    auto request = parse_head(std::string_view(buffer).substr(0, head_size - 4));
    buffer.erase(0, head_size);
    if (!request) co_return;
    std::size_t length = 0;
    if (auto text = request->header("Content-Length")) length = std::stoul(*text);
    if (buffer.size() < length) {
      auto [read_ec, n] =
          co_await net::async_read(socket, net::dynamic_buffer(buffer),
                                   net::transfer_exactly(length - buffer.size()), token);
      if (read_ec) co_return;
    }
    request->body = buffer.substr(0, length);
    buffer.erase(0, length);
    request->connection = number;

    CannedReply reply = state->answer(*request);
    if (reply.delay.count() > 0) {
      // Watch the socket meanwhile: the client gives up by closing it, and the connection
      // count should show that at once.
      using namespace net::experimental::awaitable_operators;
      net::steady_timer timer(socket.get_executor(), reply.delay);
      // Index 1 means the socket turned readable before the timer fired, and the connection is
      // dropped without an answer.
      auto first =
          co_await (timer.async_wait(token) || socket.async_wait(tcp::socket::wait_read, token));
      if (first.index() == 1) co_return;
    }
    // A nonzero stream_length replaces the body's size as the announced length, and the body is
    // repeated to fill it.
    const std::uint64_t body_length = reply.stream_length ? reply.stream_length : reply.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stand-in\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                         : "Content-Length: " + std::to_string(body_length) + "\r\n";
    out += "\r\n";
    if (reply.stream_length == 0 && !reply.chunked) {
      // With close_mid_body, Content-Length still announces the full body, but only its first half
      // is written before the coroutine returns and the socket closes.
      out += reply.close_mid_body ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
      auto [write_ec, written] = co_await net::async_write(socket, net::buffer(out), token);
      if (write_ec || reply.close_mid_body) co_return;
      count_sent(*state, reply.close_mid_body ? reply.body.size() / 2 : reply.body.size());
      continue;
    }
    auto [head_ec, head_written] = co_await net::async_write(socket, net::buffer(out), token);
    if (head_ec) co_return;
    // Pieces of whole copies of the body, so that one after the other they repeat it.
    std::string piece;
    // A 10-byte body grows into a 65540-byte piece, so each full write ends on a copy boundary and
    // the stream repeats the body exactly.
    if (!reply.body.empty()) {
      while (piece.size() < 64 * 1024) piece += reply.body;
    }
    std::uint64_t sent = 0;
    while (sent < body_length) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), body_length - sent));
      std::string framed;
      // Each write becomes one chunk: its hex size, the data, then CRLF; the zero-size chunk below
      // ends the body.
      if (reply.chunked) framed = fmt_hex(n) + "\r\n";
      framed.append(piece, 0, n);
      if (reply.chunked) framed += "\r\n";
      auto [piece_ec, piece_written] =
          co_await net::async_write(socket, net::buffer(framed), token);
      if (piece_ec) co_return;
      sent += n;
      count_sent(*state, n);
    }
    if (reply.chunked) {
      auto [end_ec, end_written] =
          co_await net::async_write(socket, net::buffer("0\r\n\r\n", 5), token);
      if (end_ec) co_return;
    }
  }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                 std::shared_ptr<StandInServer::State> state) {
  for (;;) {
    // An accept error ends the loop, and no further connections are taken.
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    std::size_t number;
    {
      std::lock_guard lock(state->mu);
      // Connection numbers start at 1; max_open keeps the highest open count seen, counted at
      // accept time.
      number = ++state->accepted;
      state->max_open = std::max(state->max_open, ++state->open);
    }
    net::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), number, state),
                  net::detached);
  }
}

}  // namespace

StandInServer::StandInServer(Responder responder)
    : state_(std::make_shared<State>()), io_(std::make_unique<Io>()) {
  state_->responder = std::move(responder);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  io_->acceptor.open(endpoint.protocol());
  io_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  io_->acceptor.bind(endpoint);
  io_->acceptor.listen(1024);
  port_ = io_->acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts running the context.
  net::co_spawn(io_->ctx, accept_loop(io_->acceptor, state_), net::detached);
  // The thread holds a raw pointer to Io, which stays alive until the destructor has joined the
  // thread.
  io_->thread = std::thread([io = io_.get()] { io->ctx.run(); });
}

StandInServer::~StandInServer() {
  // Stopping and joining first means no handler runs while the context and its coroutines are torn
  // down; their Count destructors still lock the shared state, which they keep alive.
  io_->ctx.stop();
  io_->thread.join();
  // Destroying the context destroys every pending connection coroutine and its socket.
  io_.reset();
}

std::string StandInServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInServer::set_responder(Responder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

void StandInServer::reply_with(CannedReply reply) {
  // The reply is copied into the lambda, so every later request gets the same one.
  set_responder([reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

RecordedRequest StandInServer::single_request() const {
  auto all = requests();
  if (all.size() != 1) {
    throw std::runtime_error("stand-in received " + std::to_string(all.size()) +
                             " requests, expected exactly one");
  }
  return all.front();
}

bool StandInServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate returns at once if enough requests have already arrived and guards against
  // spurious wakeups; false means the timeout passed first.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t StandInServer::connections_accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::size_t StandInServer::max_open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->max_open;
}

std::size_t StandInServer::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

std::uint64_t StandInServer::body_bytes_sent() const {
  std::lock_guard lock(state_->mu);
  return state_->body_bytes_sent;
}

// The acceptor closes when it goes out of scope, so nothing listens on the returned port
// afterwards.
std::uint16_t unused_port() {
  net::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace quorvel::testing
