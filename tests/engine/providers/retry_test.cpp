/*
 * Checks the retry policy through tables of cases. worth_retrying decides which failures get
 * another attempt. backoff_seconds turns an attempt number and a jitter fraction into a delay.
 * server_wait_seconds reads the wait a server asked for, from a millisecond value, a seconds value
 * or a date.
 */
#include "engine/providers/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

// Network faults, timeouts, both rate-limit statuses and 408, 409, 500, 502, 503 and 504 are
// retried; other client errors, 501 and internal, cancelled or script failures are not.
TEST(RetryTest, OnlyFailuresAnotherTryCanCureAreRetried) {
  struct Case {
    ErrorKind kind;
    long status;
    bool retried;
  };
  const std::vector<Case> cases = {
      {ErrorKind::Network, 0, true},       {ErrorKind::Timeout, 0, true},
      {ErrorKind::HttpStatus, 408, true},  {ErrorKind::HttpStatus, 409, true},
      {ErrorKind::RateLimit, 429, true},   {ErrorKind::HttpStatus, 500, true},
      {ErrorKind::HttpStatus, 502, true},  {ErrorKind::HttpStatus, 503, true},
      {ErrorKind::HttpStatus, 504, true},  {ErrorKind::RateLimit, 529, true},
      {ErrorKind::HttpStatus, 400, false}, {ErrorKind::HttpStatus, 401, false},
      {ErrorKind::HttpStatus, 404, false}, {ErrorKind::HttpStatus, 501, false},
      {ErrorKind::Internal, 0, false},     {ErrorKind::Cancelled, 0, false},
      {ErrorKind::Script, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(worth_retrying(Error{"x", c.kind, c.status}), c.retried)
        << static_cast<int>(c.kind) << " " << c.status;
  }
}

// The ceiling starts at 0.5 s, doubles per attempt and is capped at 30 s, then is scaled by the
// jitter: attempt 3 gives 0.5 × 8 = 4 s, attempt 6 would give 32 s, and an enormous attempt number
// still yields the cap.
TEST(RetryTest, BackoffIsFullJitterBelowADoublingCeilingWithACap) {
  EXPECT_DOUBLE_EQ(backoff_seconds(0, 0.999999), 0.5 * 0.999999);
  EXPECT_DOUBLE_EQ(backoff_seconds(1, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(backoff_seconds(3, 1.0), 4.0);
  EXPECT_DOUBLE_EQ(backoff_seconds(6, 1.0), 30.0);  // 32 s capped
  EXPECT_DOUBLE_EQ(backoff_seconds(4000000000u, 1.0), 30.0);
  EXPECT_DOUBLE_EQ(backoff_seconds(5, 0.0), 0.0);
}

// Seconds may be fractional or padded with spaces, a negative or unreadable value gives no wait,
// and a date counts from `now`, so 03:33:50 against 03:33:20 gives 30 s.
TEST(RetryTest, ServerWaitReadsMillisecondsSecondsAndDates) {
  const std::time_t now = 1784000000;  // Tue, 14 Jul 2026 03:33:20 GMT
  struct Case {
    std::optional<std::string_view> ms;
    std::optional<std::string_view> after;
    std::optional<double> wait;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "1", 1.0},
      {std::nullopt, " 0 ", 0.0},
      {std::nullopt, "2.5", 2.5},
      {"1500", "9", 1.5},  // milliseconds win
      {"soon", "9", 9.0},  // unreadable milliseconds fall back
      {std::nullopt, "-3", std::nullopt},
      {std::nullopt, "Tue, 14 Jul 2026 03:33:50 GMT", 30.0},
      {std::nullopt, "Tue, 14 Jul 2026 03:00:00 GMT", 0.0},  // in the past
      {std::nullopt, "whenever", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_wait_seconds(c.ms, c.after, now), c.wait)
        << c.ms.value_or("-") << " / " << c.after.value_or("-");
  }
}

}  // namespace
}  // namespace quorvel
