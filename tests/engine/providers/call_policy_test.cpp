// Time-outs of single requests, and the retries post_for_body makes around them.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>

#include "engine/base/runtime.hpp"
#include "engine/providers/chat_call.hpp"
#include "engine/providers/http_client.hpp"
#include "tests/support/cancellation.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/standin_server.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::run_task;
using testing::StandInServer;

net::awaitable<Result<HttpResponse>> post_with(std::shared_ptr<const HttpClient> client,
                                               std::string url, RequestLimits limits) {
  co_return co_await client->post(std::move(url), {}, "{}", limits);
}

Result<HttpResponse> post(std::string url, RequestLimits limits) {
  return run_task(post_with(std::make_shared<HttpClient>(), std::move(url), limits));
}

TEST(RequestLimitsTest, ASilentServerEndsInATimeOutNamingTheUrlAndTheLimit) {
  StandInServer server;
  server.reply_with({200, "{}", "application/json", 1h});
  auto answer = post(server.base_url() + "/v1/chat/completions?key=s", {0.25, 30});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(answer.error().message,
            "Request to " + server.base_url() + "/v1/chat/completions timed out after 0.25 s");
}

TEST(RequestLimitsTest, FailuresBeforeAnyAnswerAreNetworkErrorsAndNoLimitMeansNone) {
  auto refused = post("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Network);

  StandInServer server;
  server.reply_with({200, "late", "text/plain", 400ms});
  auto answer = post(server.base_url() + "/", {0, 0});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "late");
}

// A stand-in that answers its requests in turn from a list, then 200 "ok".
struct Sequence {
  explicit Sequence(std::vector<CannedReply> replies) : replies(std::move(replies)) {
    server.set_responder([this](const testing::RecordedRequest&) {
      std::lock_guard lock(mu);
      if (next < this->replies.size()) return this->replies[next++];
      return CannedReply{200, "ok", "text/plain"};
    });
  }
  std::mutex mu;
  std::vector<CannedReply> replies;
  std::size_t next = 0;
  StandInServer server;
};

CannedReply status(int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
  CannedReply reply{code, R"({"error":"busy"})"};
  reply.headers = std::move(headers);
  return reply;
}

net::awaitable<Result<std::string>> call_with(std::string url, CallPolicy policy) {
  auto client = std::make_shared<const HttpClient>();
  co_return co_await post_for_body(client, std::move(url), {}, "{}", "Stand-in error", policy);
}

TEST(PostForBodyTest, RetriesOnlyWhatAnotherTryCanCure) {
  struct Case {
    const char* name;
    std::vector<CannedReply> replies;
    unsigned retries;
    std::size_t requests;              // how many the stand-in saw
    std::optional<std::string> error;  // nullopt: the call succeeds with "ok"
    ErrorKind kind = ErrorKind::Internal;
    long status = 0;
    std::optional<double> retry_after{};
  };
  const CallPolicy base{{0.25, 30}, 0};
  const std::vector<Case> cases = {
      {"429 then success", {status(429, {{"Retry-After", "0"}})}, 2, 2, std::nullopt},
      {"retry-after-ms is read", {status(503, {{"retry-after-ms", "5"}})}, 1, 2, std::nullopt},
      {"time-out then success", {{200, "{}", "application/json", 1h}}, 1, 2, std::nullopt},
      {"every attempt fails",
       {status(500, {{"Retry-After", "0"}}), status(502, {{"Retry-After", "0"}}),
        status(500, {{"Retry-After", "0"}})},
       2,
       3,
       "Stand-in error 500 Internal Server Error: {\"error\":\"busy\"} (after 3 attempts)",
       ErrorKind::HttpStatus,
       500,
       0.0},
      {"never retried: 400",
       {status(400)},
       3,
       1,
       "Stand-in error 400 Bad Request: {\"error\":\"busy\"}",
       ErrorKind::HttpStatus,
       400},
      {"no retries: the first answer is final",
       {status(429, {{"Retry-After", "5"}})},
       0,
       1,
       "Stand-in error 429 Too Many Requests: {\"error\":\"busy\"}",
       ErrorKind::RateLimit,
       429,
       5.0},
      {"a wait over a minute fails at once",
       {status(503, {{"Retry-After", "120"}})},
       3,
       1,
       "Stand-in error 503 Service Unavailable: {\"error\":\"busy\"}",
       ErrorKind::RateLimit,
       503,
       120.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sequence stand_in(c.replies);
    CallPolicy policy = base;
    policy.max_retries = c.retries;
    auto result = run_task(call_with(stand_in.server.base_url() + "/", policy));
    EXPECT_EQ(stand_in.server.requests().size(), c.requests);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, "ok");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, *c.error);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().retry_after, c.retry_after);
  }
}

TEST(PostForBodyTest, AFailedConnectionIsTriedAgain) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/";
  auto result = run_task(call_with(url, {{}, 1}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Network);
  EXPECT_TRUE(result.error().message.ends_with(" (after 2 attempts)")) << result.error().message;
}

TEST(PostForBodyTest, CancellingEndsABackOffAtOnce) {
  Sequence stand_in({status(503, {{"Retry-After", "30"}})});
  Runtime runtime(1);
  net::cancellation_signal cancel;
  std::promise<std::optional<boost::system::error_code>> finished;
  net::co_spawn(runtime.executor(), call_with(stand_in.server.base_url() + "/", {{}, 1}),
                net::bind_cancellation_slot(
                    cancel.slot(), [&finished](std::exception_ptr error, Result<std::string>) {
                      finished.set_value(testing::ended_with(error));
                    }));
  ASSERT_TRUE(stand_in.server.wait_for_requests(1, 5s));
  net::post(runtime.executor(), [&cancel] { cancel.emit(net::cancellation_type::terminal); });
  testing::expect_cancelled(finished.get_future());
  EXPECT_EQ(stand_in.server.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel
