// Randomised mutation of answers of the three protocols through the three answer decoders:
// no decoder may crash, hang or throw anything of its own; each reads the body or refuses it
// with one clean message (tests/fuzz/decoder_checks.hpp). The libFuzzer target of the same
// checks is tests/fuzz/decoder_fuzz.cpp. QUORVEL_FUZZ_ITERATIONS and QUORVEL_FUZZ_SEED
// override the defaults.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/decoder_checks.hpp"

namespace quorvel {
namespace {

// A few seconds either way; sanitized builds parse several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultIterations = 6'000;
#else
constexpr std::uint64_t kDefaultIterations = 30'000;
#endif

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

// One answer of each protocol, edge values included, and an error body echoing the key.
const std::vector<std::string> kSeeds = {
    R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,)"
    R"("completion_tokens":5,"total_tokens":8}})",
    R"({"model":"m","choices":[{"message":{"content":null}},{"message":{"content":"B"},)"
    R"("finish_reason":"length"}],"usage":{"prompt_tokens":4294967295,"completion_tokens":0}})",
    R"({"id":"msg_1","type":"message","model":"claude-3","content":[{"type":"text","text":)"
    R"("Hello"},{"type":"tool_use","id":"t"},{"type":"text","text":" world"}],)"
    R"("stop_reason":"max_tokens","usage":{"input_tokens":3,"output_tokens":5}})",
    R"({"model":"llama3","response":"h\u00e9llo \ud83d\ude00","done":true,)"
    R"("prompt_eval_count":3,"eval_count":5})",
    R"({"error":{"message":"Bearer sk-fuzz-SECRET-0123456789 is not valid"}})",
};

// Fragments the mutator inserts: structure, record keys, limits, escapes, controls, bad
// UTF-8 and the key.
// clang-format off
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "false", "0", "-1", "1.0", "1e400",
    "4294967296", "18446744073709551616", "\"model\":", "\"choices\":", "\"message\":",
    "\"content\":", "\"usage\":", "\"prompt_tokens\":", "\"text\":", "\"type\":\"text\",",
    "\"response\":", "\"eval_count\":", "\\u", "\\ud800", "\x1b[2J", "\xc2\x9b", "\xff", "\xc3",
    "[[[[[[[[", "]]]]]]]]", "\"Bearer sk-fuzz-SECRET-0123456789\"", "sk-fuzz-SECRET-0123456789"};
// clang-format on

void mutate(std::string& text, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  switch (rng() % 6) {
    case 0:
      if (!text.empty()) text[pick(text.size())] ^= static_cast<char>(1u << (rng() % 8));
      break;
    case 1:
      if (!text.empty()) text[pick(text.size())] = static_cast<char>(rng() % 256);
      break;
    case 2:
      text.insert(pick(text.size() + 1), kTokens[pick(kTokens.size())]);
      break;
    case 3:
      if (!text.empty()) text.erase(pick(text.size()), 1 + pick(8));
      break;
    case 4:
      text.resize(pick(text.size() + 1));
      break;
    default:
      if (!text.empty()) {
        const std::string chunk = text.substr(pick(text.size()), 1 + pick(64));
        text.insert(pick(text.size() + 1), chunk);
      }
      break;
  }
}

TEST(DecoderMutationTest, EveryBodyIsReadOrRefusedCleanly) {
  register_credential(fuzzing::kSecret);
  const std::uint64_t iterations = env_or("QUORVEL_FUZZ_ITERATIONS", kDefaultIterations);
  const std::uint64_t seed = env_or("QUORVEL_FUZZ_SEED", 20240601);
  std::mt19937_64 rng(seed);
  std::uint64_t read_by_any = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < iterations; ++i) {
    std::string text = kSeeds[rng() % kSeeds.size()];
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < rounds; ++m) mutate(text, rng);
    bool read = false;
    const std::string fault = fuzzing::decoder_fault(text, &read);
    ASSERT_EQ(fault, "") << "iteration " << i << " (seed " << seed << "): " << text;
    if (read) ++read_by_any;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "mutation run: " << iterations << " bodies, " << read_by_any << " read, seed "
            << seed << ", " << seconds << " s\n";
  // A mutator that never keeps an answer readable, or never breaks one, tests nothing.
  EXPECT_GT(read_by_any, iterations / 100);
  EXPECT_LT(read_by_any, iterations * 9 / 10);
}

// The seeds themselves: each protocol's answer is read by its decoder, and the echoed key
// never shows.
TEST(DecoderMutationTest, SeedsAreReadByTheirDecoders) {
  register_credential(fuzzing::kSecret);
  EXPECT_TRUE(decoding::decode_body(kSeeds[0], read_oai_answer));
  EXPECT_TRUE(decoding::decode_body(kSeeds[2], read_anthropic_answer));
  EXPECT_TRUE(decoding::decode_body(kSeeds[3], read_ollama_answer));
  const std::string cut_in_key = kSeeds[4].substr(0, kSeeds[4].find(" is not"));
  for (const auto& body : {kSeeds[4], cut_in_key}) EXPECT_EQ(fuzzing::decoder_fault(body), "");
  auto refused = decoding::decode_body(cut_in_key, read_oai_answer);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("[redacted]"), std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace quorvel
