/*
 * These tests check how resolve_run_options builds RunOptions: built-in defaults first, then the
 * QUORVEL_* environment variables, then explicit overrides. They also check that each bad variable
 * value is rejected with a message naming the variable and quoting the raw text. ScopedEnv sets
 * and unsets the variables for a single test.
 */
#include "engine/exec/run_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace quorvel {
namespace {

using testing::ScopedEnv;

// Unsets all four option variables so values from the surrounding environment cannot change the
// defaults; returns env so calls can be chained.
ScopedEnv& without_option_variables(ScopedEnv& env) {
  for (auto name :
       {kTimeoutVariable, kConnectTimeoutVariable, kMaxRetriesVariable, kMaxConcurrencyVariable}) {
    env.unset(std::string(name));
  }
  return env;
}

TEST(RunOptionsTest, DefaultsVariablesAndOverridesInThatOrder) {
  ScopedEnv env;
  without_option_variables(env);
  auto defaults = resolve_run_options();
  ASSERT_TRUE(defaults) << defaults.error().message;
  // The defaults are a 600 s timeout, a 30 s connect timeout, 0 retries and no concurrency limit.
  EXPECT_EQ(*defaults, (RunOptions{600, 30, 0, std::nullopt}));

  env.set("QUORVEL_TIMEOUT", "2.5")
      .set("QUORVEL_CONNECT_TIMEOUT", "0")
      .set("QUORVEL_MAX_RETRIES", "3")
      .set("QUORVEL_MAX_CONCURRENCY", "8");
  auto from_env = resolve_run_options();
  ASSERT_TRUE(from_env) << from_env.error().message;
  EXPECT_EQ(*from_env, (RunOptions{2.5, 0, 3, 8}));

  // The overrides replace the timeout (0.25), the retries (0 replaces the environment's 3) and the
  // concurrency (2 replaces 8); the connect timeout of 0 still comes from the environment, and an
  // explicit zero counts as a value.
  auto overridden = resolve_run_options(RunOptionOverrides{0.25, 0u, 2u});
  ASSERT_TRUE(overridden) << overridden.error().message;
  EXPECT_EQ(*overridden, (RunOptions{0.25, 0, 0, 2}));

  env.set("QUORVEL_TIMEOUT", "").set("QUORVEL_MAX_RETRIES", "");  // empty: the default
  auto empty = resolve_run_options();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->timeout_s, 600);
  EXPECT_EQ(empty->max_retries, 0u);
}

// Rejected values include text, negatives, exponent notation, a second dot, inf, fractional or
// overflowing retries, a concurrency of 0 and a leading space; each message quotes the value
// exactly as it was set.
TEST(RunOptionsTest, BadValuesNameTheirVariable) {
  struct Case {
    const char* variable;
    const char* value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"QUORVEL_TIMEOUT", "soon",
       "QUORVEL_TIMEOUT must be a number of seconds (0 for none), got 'soon'"},
      {"QUORVEL_TIMEOUT", "-1",
       "QUORVEL_TIMEOUT must be a number of seconds (0 for none), got '-1'"},
      {"QUORVEL_TIMEOUT", "1e3",
       "QUORVEL_TIMEOUT must be a number of seconds (0 for none), got '1e3'"},
      {"QUORVEL_TIMEOUT", "1.2.3",
       "QUORVEL_TIMEOUT must be a number of seconds (0 for none), got '1.2.3'"},
      {"QUORVEL_CONNECT_TIMEOUT", "inf",
       "QUORVEL_CONNECT_TIMEOUT must be a number of seconds (0 for none), got 'inf'"},
      {"QUORVEL_MAX_RETRIES", "1.5",
       "QUORVEL_MAX_RETRIES must be a whole number of retries (0 for none), got '1.5'"},
      {"QUORVEL_MAX_RETRIES", "-2",
       "QUORVEL_MAX_RETRIES must be a whole number of retries (0 for none), got '-2'"},
      {"QUORVEL_MAX_RETRIES", "99999999999999999999",
       "QUORVEL_MAX_RETRIES must be a whole number of retries (0 for none), got "
       "'99999999999999999999'"},
      {"QUORVEL_MAX_CONCURRENCY", "0",
       "QUORVEL_MAX_CONCURRENCY must be a whole number of at least 1, got '0'"},
      {"QUORVEL_MAX_CONCURRENCY", " 4",
       "QUORVEL_MAX_CONCURRENCY must be a whole number of at least 1, got ' 4'"},
  };
  // A fresh ScopedEnv per case makes sure only one variable is bad in each run.
  for (const Case& c : cases) {
    ScopedEnv env;
    without_option_variables(env).set(c.variable, c.value);
    auto options = resolve_run_options();
    ASSERT_FALSE(options) << c.variable << "=" << c.value;
    EXPECT_EQ(options.error().message, c.message);
  }
}

}  // namespace
}  // namespace quorvel
