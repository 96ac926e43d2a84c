#include "engine/providers/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine/base/runtime.hpp"
#include "engine/providers/http_status.hpp"
#include "tests/support/cancellation.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/tls_standin.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::run_task;
using testing::StandInServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

Result<HttpResponse> post(const HttpClient& client, std::string url, HttpHeaders headers = {},
                          std::string body = "{}") {
  return run_task(client.post(std::move(url), std::move(headers), std::move(body)));
}

// Polls `condition` for up to five seconds.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Threads of this process named like the HTTP engine's driving thread.
std::size_t http_threads() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "quorvel-http") ++n;
  }
  return n;
}

// Starts one POST on `runtime` and hands its outcome to the returned future.
std::future<Result<HttpResponse>> start_post(Runtime& runtime, const HttpClient& client,
                                             std::string url) {
  auto finished = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto future = finished->get_future();
  net::co_spawn(runtime.executor(), client.post(std::move(url), {}, "{}"),
                [finished](std::exception_ptr error, Result<HttpResponse> r) {
                  finished->set_value(error ? fail("ended by an exception") : std::move(r));
                });
  return future;
}

TEST(HttpStatusTextTest, CodeAndStandardReasonPhrase) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text) << code;
}

TEST(HttpClientTest, SendsExactlyTheGivenHeadersInOrderAndTheRawBody) {
  StandInServer server;
  server.reply_with({201, "created \xff text", "text/plain"});
  HttpClient client;
  const std::string body = "{\"k\": [1, 2]}\n";
  auto answer = post(client, server.base_url() + "/a/b?x=1&y=%20z",
                     {{"X-First", "1"},
                      {"authorization", "Bearer k"},
                      {"Content-Type", "application/json"},
                      {"X-Empty", ""}},
                     body);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "created \xff text");
  EXPECT_FALSE(answer->body_error);

  auto got = server.single_request();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/a/b?x=1&y=%20z");
  const Headers expected = {{"Host", "127.0.0.1:" + std::to_string(server.port())},
                            {"X-First", "1"},
                            {"authorization", "Bearer k"},
                            {"Content-Type", "application/json"},
                            {"X-Empty", ""},
                            {"Content-Length", std::to_string(body.size())}};
  EXPECT_EQ(got.headers, expected);
  EXPECT_EQ(got.body, body);
}

TEST(HttpClientTest, AddsNoContentTypeAcceptOrExpectOfItsOwn) {
  StandInServer server;
  HttpClient client;
  // Large enough that libcurl would ask for "Expect: 100-continue" by default.
  const std::string body(2 << 20, 'x');
  ASSERT_TRUE(post(client, server.base_url() + "/", {}, body));
  auto got = server.single_request();
  EXPECT_EQ(got.header_names(), (std::vector<std::string>{"Host", "Content-Length"}));
  EXPECT_EQ(got.body.size(), body.size());
}

TEST(HttpClientTest, ReusesOneConnectionForSequentialRequests) {
  StandInServer server;
  HttpClient client;
  // One runtime, as in a run: a runtime's teardown stops the clients used on it.
  auto all_ok = run_task([](const HttpClient& client, std::string url) -> net::awaitable<bool> {
    for (int i = 0; i < 20; ++i) {
      auto answer = co_await client.post(url, {}, "{}");
      if (!answer) co_return false;
    }
    co_return true;
  }(client, server.base_url() + "/"));
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClientTest, CapsConnectionsPerHostAcrossClientsAndRuntimesAndQueuesTheRest) {
  // Two runs, each with its own runtime and client, as two concurrent Python calls would be.
  StandInServer server;
  server.reply_with({200, "ok", "text/plain", 30ms});
  static constexpr int kRequestsPerRun = 150;
  auto run = [&server](const HttpClient& client) {
    return run_task([&]() -> net::awaitable<int> {
      auto ex = co_await net::this_coro::executor;
      auto done = std::make_shared<std::atomic<int>>(0);
      auto ok = std::make_shared<std::atomic<int>>(0);
      auto finished = std::make_shared<Notify>();
      for (int i = 0; i < kRequestsPerRun; ++i) {
        net::co_spawn(
            ex,
            [&client, &server, done, ok, finished]() -> net::awaitable<void> {
              auto r = co_await client.post(server.base_url() + "/", {}, "{}");
              if (r && r->status == 200 && r->body == "ok") ++*ok;
              if (++*done == kRequestsPerRun) finished->notify();
            },
            net::detached);
      }
      while (*done < kRequestsPerRun) co_await finished->wait_for(1s);
      co_return ok->load();
    }());
  };
  HttpClient first_client, second_client;
  auto first = std::async(std::launch::async, run, std::cref(first_client));
  auto second = std::async(std::launch::async, run, std::cref(second_client));
  EXPECT_EQ(first.get(), kRequestsPerRun);
  EXPECT_EQ(second.get(), kRequestsPerRun);
  EXPECT_LE(server.max_open_connections(),
            static_cast<std::size_t>(HttpClient::kMaxHostConnections));
  EXPECT_GT(server.max_open_connections(), 1u);  // the requests did run side by side
}

TEST(HttpClientTest, AllClientsShareOneDrivingThreadThatStopsWithTheLastOne) {
  StandInServer server;
  server.reply_with({200, "late", "text/plain", 300ms});
  const std::size_t before = http_threads();
  {
    auto first = std::make_unique<HttpClient>();
    auto second = std::make_unique<HttpClient>();
    Runtime one(1), other(1);
    auto a = start_post(one, *first, server.base_url() + "/a");
    auto b = start_post(other, *second, server.base_url() + "/b");
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    EXPECT_EQ(http_threads(), before + 1);
    for (auto* answer : {&a, &b}) {
      ASSERT_EQ(answer->wait_for(5s), std::future_status::ready);
      auto r = answer->get();
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, "late");
    }
    // One client left: the engine and its thread stay.
    first.reset();
    EXPECT_EQ(http_threads(), before + 1);
  }
  // A joined thread may linger in /proc for a moment.
  EXPECT_TRUE(eventually([&] { return http_threads() == before; }));
}

TEST(HttpClientTest, FailuresBeforeAnAnswerNameTheUrlButNeverAHeaderValue) {
  const std::string secret = "sk-secret-0123456789";
  const auto refused = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  struct Case {
    std::string url;
    HttpHeaders headers;
    std::string expected_start;
  };
  const Case cases[] = {
      {refused + "/v1/x?key=" + secret,
       {{"Authorization", "Bearer " + secret}},
       "error sending request to " + refused + "/v1/x: "},
      {"http://user:" + secret + "@127.0.0.1:" + refused.substr(refused.rfind(':') + 1) + "/p",
       {},
       "error sending request to " + refused + "/p: "},
      {"localhost:11434/api/generate",
       {},
       "invalid URL `localhost:11434/api/generate`: no scheme (http:// or https://)"},
      {"ftp://127.0.0.1/x", {}, "invalid URL `ftp://127.0.0.1/x`: "},
      {"http://", {}, "invalid URL `http://`: "},
      {refused + "/x",
       {{"Authorization", "Bearer " + secret + "\r\nX-Injected: 1"}},
       "invalid value of header `Authorization` for " + refused + "/x"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto answer = post(client, c.url, c.headers);
    ASSERT_FALSE(answer) << c.url;
    EXPECT_TRUE(answer.error().message.starts_with(c.expected_start))
        << answer.error().message << "\nexpected to start with: " << c.expected_start;
    EXPECT_EQ(answer.error().message.find(secret), std::string::npos) << answer.error().message;
  }
}

TEST(HttpClientTest, ConnectionClosedMidBodyKeepsTheStatusAndReportsTheBody) {
  StandInServer server;
  HttpClient client;
  for (int status : {200, 500}) {
    server.reply_with({status, "0123456789", "text/plain", 0ms, true});
    auto answer = post(client, server.base_url() + "/cut?q=1");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, "01234");
    ASSERT_TRUE(answer->body_error);
    EXPECT_TRUE(answer->body_error->message.starts_with("error reading response body from " +
                                                        server.base_url() + "/cut: "))
        << answer->body_error->message;
  }
}

// A body is read up to the limit and no further, whether its length is announced or not, and
// whatever the status: past the limit the exchange ends at once and the stand-in stops
// sending. The message names the URL as other messages show it (no user info, no query).
TEST(HttpClientTest, ABodyOverTheLimitFailsAtOnceWithoutBeingRead) {
  constexpr std::uint64_t kLimit = 1 << 20;
  testing::ScopedEnv env;
  env.set("QUORVEL_MAX_RESPONSE_BYTES", std::to_string(kLimit));
  const std::string unit = "0123456789abcdef";
  struct Case {
    std::string label;
    int status;
    std::uint64_t length;
    bool chunked;
  };
  const Case cases[] = {
      {"announced, at the limit", 200, kLimit, false},
      {"chunked, at the limit", 200, kLimit, true},
      {"announced, one byte over", 200, kLimit + 1, false},
      {"chunked, one byte over", 200, kLimit + 1, true},
      {"announced, 256 MiB error body", 500, std::uint64_t{256} << 20, false},
      {"chunked, 256 MiB", 200, std::uint64_t{256} << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StandInServer server;
    CannedReply reply{c.status, unit, "text/plain"};
    reply.stream_length = c.length;
    reply.chunked = c.chunked;
    server.reply_with(reply);
    HttpClient client;
    const auto port = std::to_string(server.port());
    auto answer = post(client, "http://user:pw@127.0.0.1:" + port + "/big?key=k1");
    if (c.length <= kLimit) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body.size(), c.length);
      EXPECT_FALSE(answer->body_error);
      continue;
    }
    ASSERT_FALSE(answer) << answer->body.size() << " bytes read";
    EXPECT_EQ(answer.error().message, "error reading response body from http://127.0.0.1:" + port +
                                          "/big: the body is larger than the limit of 1048576 "
                                          "bytes (QUORVEL_MAX_RESPONSE_BYTES)");
    // Socket buffers may hold a few megabytes more; reading on would have taken it all.
    EXPECT_LT(server.body_bytes_sent(), std::uint64_t{32} << 20);
  }
}

TEST(HttpClientTest, TheBodyLimitIs64MiBUnlessTheVariableSaysOtherwise) {
  StandInServer server;
  CannedReply reply{200, "x", "text/plain"};
  // Unset and empty alike.
  for (const bool set : {false, true}) {
    testing::ScopedEnv env;
    if (set) {
      env.set("QUORVEL_MAX_RESPONSE_BYTES", "");
    } else {
      env.unset("QUORVEL_MAX_RESPONSE_BYTES");
    }
    HttpClient client;
    reply.stream_length = (std::uint64_t{64} << 20) + 1;
    server.reply_with(reply);
    auto over = post(client, server.base_url() + "/");
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message.find("limit of 67108864 bytes"), std::string::npos)
        << over.error().message;
  }
  testing::ScopedEnv env;
  env.set("QUORVEL_MAX_RESPONSE_BYTES", "");
  HttpClient client;
  reply.stream_length = std::uint64_t{64} << 20;
  server.reply_with(reply);
  auto at_limit = post(client, server.base_url() + "/");
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->body.size(), std::size_t{64} << 20);
}

TEST(HttpClientTest, ABadBodyLimitIsAnErrorNamingTheVariable) {
  StandInServer server;
  for (const std::string value :
       {"abc", "0", "-1", "1e6", " 5", "5 MiB", "18446744073709551616", "\x1b[2J"}) {
    testing::ScopedEnv env;
    env.set("QUORVEL_MAX_RESPONSE_BYTES", value);
    HttpClient client;
    auto answer = post(client, server.base_url() + "/");
    ASSERT_FALSE(answer) << value;
    const std::string shown = value == "\x1b[2J" ? "\\x1b[2J" : value;
    EXPECT_EQ(answer.error().message, "invalid QUORVEL_MAX_RESPONSE_BYTES `" + shown +
                                          "`: expected a positive whole number of bytes");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, AnOversizedResponseHeaderSaysSo) {
  StandInServer server;
  const auto lines = [](int count, std::size_t length) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < count; ++i)
      out.emplace_back("X-Filler-" + std::to_string(i), std::string(length, 'h'));
    return out;
  };
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string detail;  // empty: the answer is read
  };
  const Case cases[] = {
      {"200 lines of 1000 bytes", lines(200, 1000), ""},
      {"one line of 1 MiB", lines(1, 1 << 20),
       "response header too large (a line of more than 102400 bytes)"},
      {"400 lines of 1000 bytes", lines(400, 1000),
       "response header too large (more than 262144 bytes)"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CannedReply reply{200, "fine", "text/plain"};
    reply.headers = c.headers;
    server.reply_with(reply);
    auto answer = post(client, server.base_url() + "/h?x=1");
    if (c.detail.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body, "fine");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "error reading response from " + server.base_url() + "/h: " + c.detail);
  }
}

TEST(HttpClientTest, WaitsForASlowAnswerWithoutATimeout) {
  StandInServer server;
  server.reply_with({200, "late", "text/plain", 1500ms});
  HttpClient client;
  auto answer = post(client, server.base_url() + "/");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "late");
}

TEST(HttpClientTest, HonoursTheHttpProxyVariable) {
  StandInServer proxy;
  proxy.reply_with({200, "via proxy", "text/plain"});
  testing::ScopedEnv env;
  env.set("http_proxy", proxy.base_url()).unset("no_proxy").unset("NO_PROXY");
  HttpClient client;
  // The .invalid name is never resolved: the proxy is asked for it.
  auto answer = post(client, "http://model.invalid:8080/v1/chat/completions");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "via proxy");
  auto got = proxy.single_request();
  EXPECT_EQ(got.target, "http://model.invalid:8080/v1/chat/completions");
  EXPECT_EQ(got.header("Host"), "model.invalid:8080");
}

TEST(HttpClientTest, CancellingTheAwaiterWithdrawsTheRequest) {
  StandInServer server;
  server.reply_with({200, "never", "text/plain", std::chrono::hours(1)});
  HttpClient client;
  Runtime runtime(1);
  net::cancellation_signal cancel;
  std::promise<std::optional<boost::system::error_code>> finished;
  net::co_spawn(runtime.executor(), client.post(server.base_url() + "/", {}, "{}"),
                net::bind_cancellation_slot(
                    cancel.slot(), [&finished](std::exception_ptr error, Result<HttpResponse>) {
                      finished.set_value(testing::ended_with(error));
                    }));
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  net::post(runtime.executor(), [&cancel] { cancel.emit(net::cancellation_type::terminal); });

  testing::expect_cancelled(finished.get_future());
  // Withdrawn from libcurl: its connection is closed rather than left waiting for the answer.
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

TEST(HttpClientTest, DroppingTheRuntimeWithRequestsInFlightWithdrawsOnlyThem) {
  StandInServer server([](const testing::RecordedRequest& r) {
    if (r.target == "/hang") return CannedReply{200, "never", "text/plain", std::chrono::hours(1)};
    if (r.target == "/slow") return CannedReply{200, "slow but fine", "text/plain", 1s};
    return CannedReply{200, "fine", "text/plain"};
  });
  auto client = std::make_shared<HttpClient>();
  // Another run, on its own runtime, with a request of the same client in flight throughout.
  Runtime other(1);
  auto slow = start_post(other, *client, server.base_url() + "/slow");
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  {
    // More than the client hands to libcurl at once, so some wait in its own queue.
    Runtime runtime(2);
    for (int i = 0; i < 300; ++i) {
      net::co_spawn(
          runtime.executor(),
          [client, url = server.base_url() + "/hang"]() -> net::awaitable<void> {
            co_await client->post(url, {}, "{}");
          },
          net::detached);
    }
    ASSERT_TRUE(server.wait_for_requests(HttpClient::kMaxHostConnections, 5s));
  }
  // The other run's request was left alone.
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  auto slow_answer = slow.get();
  ASSERT_TRUE(slow_answer) << slow_answer.error().message;
  EXPECT_EQ(slow_answer->body, "slow but fine");
  EXPECT_TRUE(eventually([&] { return server.open_connections() <= 1; }));
  // Every slot was given back: the client still serves new requests.
  Runtime runtime(1);
  std::promise<Result<HttpResponse>> finished;
  net::co_spawn(runtime.executor(), client->post(server.base_url() + "/ok", {}, "{}"),
                [&finished](std::exception_ptr, Result<HttpResponse> r) {
                  finished.set_value(std::move(r));
                });
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto answer = future.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "fine");
}

TEST(HttpClientTest, DestroyingTheClientFailsOnlyItsOwnRequestsInFlight) {
  StandInServer server([](const testing::RecordedRequest& r) {
    return r.target == "/hang" ? CannedReply{200, "never", "text/plain", std::chrono::hours(1)}
                               : CannedReply{200, "slow but fine", "text/plain", 1s};
  });
  auto client = std::make_unique<HttpClient>();
  HttpClient other;
  Runtime runtime(2);
  auto abandoned = start_post(runtime, *client, server.base_url() + "/hang");
  auto kept = start_post(runtime, other, server.base_url() + "/slow");
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  client.reset();
  ASSERT_EQ(abandoned.wait_for(5s), std::future_status::ready);
  auto result = abandoned.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "HTTP client was shut down before the request completed");
  ASSERT_EQ(kept.wait_for(5s), std::future_status::ready);
  auto answer = kept.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "slow but fine");
  EXPECT_TRUE(eventually([&] { return server.open_connections() <= 1; }));
}

TEST(HttpClientTest, VerifiesTlsAgainstTheTrustedCertificatesOnly) {
  std::unique_ptr<testing::TlsStandIn> tls;
  try {
    tls = std::make_unique<testing::TlsStandIn>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no HTTPS stand-in: " << e.what();
  }
  const std::string url = tls->base_url() + "/v1/chat/completions";
  const HttpHeaders headers = {{"Authorization", "Bearer sk-tls-secret"},
                               {"Content-Type", "application/json"}};
  {
    testing::ScopedEnv env;
    env.set("SSL_CERT_FILE", tls->certificate_file()).unset("SSL_CERT_DIR");
    HttpClient client;
    auto answer = post(client, url, headers, R"({"model":"m","messages":[]})");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("tls:m"), std::string::npos) << answer->body;
  }
  {
    testing::ScopedEnv env;
    env.unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
    HttpClient client;
    auto answer = post(client, url, headers, R"({"model":"m","messages":[]})");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with("error sending request to " + url + ": "))
        << answer.error().message;
    EXPECT_NE(answer.error().message.find("SSL certificate problem"), std::string::npos)
        << answer.error().message;
    EXPECT_EQ(answer.error().message.find("sk-tls-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel
