// Randomised mutation of hostile workflow scripts through the whole evaluation, under an
// instruction budget and a memory limit: it must never crash or hang, every failure must be one
// of the evaluation's messages, and every record must survive a JSON round trip. Compiled
// chunks patched with random bytes must always be refused. QUORVEL_FUZZ_ITERATIONS and
// QUORVEL_FUZZ_SEED override the defaults; tests/fuzz/run_script.sh fuzzes the same checks for
// longer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/compiler/script_fuzzing.hpp"
#include "tests/engine/compiler/test_files.hpp"

namespace quorvel {
namespace {

// A few seconds either way; sanitized builds run the interpreter several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultIterations = 300;
#else
constexpr std::uint64_t kDefaultIterations = 2'500;
#endif

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

// Fragments the mutator inserts: syntax, hostile calls, metamethods, reserved globals, odd bytes.
// clang-format off
const std::vector<std::string> kTokens = {
    " ", "\n", "(", ")", "{", "}", "[", "]", "[[", "]]", "=", "==", "..", ",", ";", ":", "#", "\"",
    "'", "\\", "--", "end", "do", "then", "function() ", "return ", "local ", "nil", "true", "0",
    "-1", "0/0", "1e308", "math.maxinteger", "\x1b", "\xff", "\xc3", "while true do end ",
    "for i = 1, 1e9 do end ", "pcall(", "xpcall(", "error(", "load(", "string.dump(", "loadfile(",
    "dofile(", "require(", "FUZZ_DIR .. '/bin.lua'", "'text'", "'bin'", "coroutine.wrap(",
    "coroutine.yield()", "setmetatable({}, {__gc = function() ", "__index", "__newindex", "__close",
    " <close> ", "collectgarbage()", "os.exit(", "string.rep('x', 1 << 24)", "quorvel.workflow{",
    ".task(", ".input(", ".plugin(", "__tasks__", "__plugins__", "__inputs__", "__workflow__",
    "depends_on = {", "prompt = ", "model = ", "workers = ", "evolution = {"};
// clang-format on

void mutate(std::string& text, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  switch (rng() % 6) {
    case 0:
      if (!text.empty()) text[pick(text.size())] ^= static_cast<char>(1u << (rng() % 8));
      break;
    case 1:
    case 2:
      text.insert(pick(text.size() + 1), kTokens[pick(kTokens.size())]);
      break;
    case 3:
      if (!text.empty()) text.erase(pick(text.size()), 1 + pick(16));
      break;
    case 4:
      if (!text.empty()) {
        const std::string chunk = text.substr(pick(text.size()), 1 + pick(64));
        text.insert(pick(text.size() + 1), chunk);
      }
      break;
    default:
      text.resize(pick(text.size() + 1));
      break;
  }
}

TEST(ScriptMutationTest, MutatedScriptsEndCleanlyWithinTheirLimits) {
  const std::uint64_t iterations = env_or("QUORVEL_FUZZ_ITERATIONS", kDefaultIterations);
  const std::uint64_t seed = env_or("QUORVEL_FUZZ_SEED", 20240601);
  testing::TempDir dir;
  testing::prepare_fuzz_dir(dir.path());
  const std::string prelude = testing::fuzz_prelude(dir.path());
  const std::vector<std::string>& seeds = testing::fuzz_seed_scripts();
  // The seeds as they are: every outcome in the budget's reach is a clean one.
  for (const std::string& script : seeds) {
    ASSERT_EQ(testing::check_fuzzed_script(script, prelude).problem, "") << script;
  }

  std::mt19937_64 rng(seed);
  std::uint64_t accepted = 0;
  std::uint64_t over_budget = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < iterations; ++i) {
    std::string script = seeds[rng() % seeds.size()];
    const int rounds = 1 + static_cast<int>(rng() % 3);
    for (int m = 0; m < rounds; ++m) mutate(script, rng);

    // On a thread of its own, so that a hang fails the test instead of stalling it.
    auto check = std::make_shared<std::packaged_task<testing::FuzzOutcome()>>(
        [script, prelude] { return testing::check_fuzzed_script(script, prelude); });
    auto verdict = check->get_future();
    std::thread([check] { (*check)(); }).detach();
    ASSERT_EQ(verdict.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "iteration " << i << " (seed " << seed << ") still running:\n"
        << script;
    const testing::FuzzOutcome outcome = verdict.get();
    ASSERT_EQ(outcome.problem, "") << "iteration " << i << " (seed " << seed << "):\n" << script;
    if (outcome.accepted) ++accepted;
    if (outcome.over_budget) ++over_budget;

    const std::string patch = script.substr(rng() % (script.size() + 1), rng() % 24);
    ASSERT_EQ(testing::check_patched_chunks(patch), "") << "patch of iteration " << i;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "mutation run: " << iterations << " scripts, " << accepted << " accepted, "
            << over_budget << " over budget, seed " << seed << ", " << seconds << " s\n";
  // A mutator that never produces a runnable script, a broken one or an endless one tests little.
  EXPECT_GT(accepted, iterations / 200);
  EXPECT_GT(over_budget, iterations / 200);
  EXPECT_LT(accepted + over_budget, iterations * 9 / 10);
}

}  // namespace
}  // namespace quorvel
