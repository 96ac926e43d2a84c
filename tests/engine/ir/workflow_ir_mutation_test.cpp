// Randomised mutation of valid workflow texts through the strict reader: the reader must never
// crash or hang, every text it accepts must be valid JSON by an independent parser and must
// agree with that parser's reading, every record it accepts must be written byte for byte as
// nlohmann's dump() and dump(2) write it, and must survive a write and a second read unchanged.
// QUORVEL_FUZZ_ITERATIONS and QUORVEL_FUZZ_SEED override the defaults.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/ir/workflow_ir.hpp"

namespace quorvel {
namespace {

// A few seconds either way; sanitized builds run the reader about fifteen times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultIterations = 60'000;
#else
constexpr std::uint64_t kDefaultIterations = 300'000;
#endif

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::vector<std::string> seed_texts() {
  WorkflowIr rich;
  rich.name = "r\xc3\xa9sum\xc3\xa9 \"q\"\n\t\x01";
  rich.version = "2";
  rich.workers = 18446744073709551615u;
  rich.evolution.max_depth = 4294967295u;
  rich.tasks.push_back(TaskIr{"a", "say {{topic}}", std::nullopt, false, {}});
  rich.tasks.push_back(TaskIr{"b", "\xf0\x9f\x98\x80", "gpt-4o", true, {"a", "x"}});
  rich.tasks.back().params = CallParams{"sys", 0.25, 100u, 1e-3};
  rich.params.temperature = 1.0;
  rich.plugins.push_back(PluginRef{"search", "builtin:search"});
  rich.inputs["topic"] = InputIr{"string", true, std::nullopt};
  rich.inputs["n"] = InputIr{"number", false, "3"};
  std::vector<std::string> seeds = {workflow_ir_to_json(default_workflow_ir()),
                                    workflow_ir_to_indented_json(default_workflow_ir()),
                                    workflow_ir_to_json(rich), workflow_ir_to_indented_json(rich)};
  // Unknown keys, escapes and nesting give the mutator material the writer never produces.
  std::string with_extras = workflow_ir_to_json(rich);
  with_extras.insert(1, R"("x":[{"y":[1,-2.5e+3,true,null,"\u00e9\ud83d\ude00"]},{}],)");
  seeds.push_back(with_extras);
  return seeds;
}

// Fragments the mutator inserts: structure, literals, escapes, bad UTF-8, record keys, limits.
// clang-format off
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "false", "0", "-1", "4.0", "1e5",
    "\\u", "\\ud800", "\\udc00", "\xff", "\xc3", "\xed\xa0\x80", "\"name\":", "\"tasks\":",
    "\"version\":null,", "18446744073709551616", "4294967296", " ", "\n", "[[[[[[[[", "]]]]]]]]",
    "\"\":\"\",", "\"temperature\":", "\"timeout\":", "\"max_tokens\":", "1e400", "-0.0"};
// clang-format on

void mutate(std::string& text, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  switch (rng() % 7) {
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
      if (!text.empty()) {
        const std::size_t at = pick(text.size());
        text.erase(at, 1 + pick(8));
      }
      break;
    case 4:
      text.resize(pick(text.size() + 1));
      break;
    case 5:
      if (!text.empty()) {
        const std::size_t at = pick(text.size());
        const std::string chunk = text.substr(at, 1 + pick(32));
        text.insert(pick(text.size() + 1), chunk);
      }
      break;
    default:
      if (!text.empty()) text[pick(text.size())] = kTokens[pick(kTokens.size())].front();
      break;
  }
}

// What an independent JSON parser reads from an accepted text must match our record.
void expect_agrees_with_nlohmann(const WorkflowIr& ir, const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    // nlohmann refuses numbers beyond double range, which the JSON grammar allows (and which
    // we only ever skip).
    if (e.id == 406) return;
    FAIL() << e.what() << ": " << text;
  } catch (const nlohmann::json::exception& e) {
    FAIL() << "accepted text that is not JSON (" << e.what() << "): " << text;
  }
  EXPECT_EQ(j.at("name").get<std::string>(), ir.name);
  EXPECT_EQ(j.at("model").get<std::string>(), ir.model);
  EXPECT_EQ(j.at("workers").get<std::uint64_t>(), ir.workers);
  EXPECT_EQ(j.at("evolution").at("max_depth").get<std::uint64_t>(), ir.evolution.max_depth);
  ASSERT_EQ(j.at("tasks").size(), ir.tasks.size());
  for (std::size_t i = 0; i < ir.tasks.size(); ++i) {
    EXPECT_EQ(j["tasks"][i].at("prompt").get<std::string>(), ir.tasks[i].prompt);
    EXPECT_EQ(j["tasks"][i].at("depends_on").size(), ir.tasks[i].depends_on.size());
  }
  EXPECT_EQ(j.at("inputs").size(), ir.inputs.size());
}

void add_params(Json& record, const CallParams& params) {
  if (params.system) record["system"] = *params.system;
  if (params.temperature) record["temperature"] = *params.temperature;
  if (params.max_tokens) record["max_tokens"] = *params.max_tokens;
  if (params.timeout) record["timeout"] = *params.timeout;
}

// The record as nlohmann's ordered tree, whose dump() and dump(2) are the reference layouts.
Json reference_tree(const WorkflowIr& ir) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json tasks = Json::array();
  for (const TaskIr& t : ir.tasks) {
    tasks.push_back(Json{{"id", t.id},
                         {"prompt", t.prompt},
                         {"model", optional(t.model)},
                         {"can_mutate", t.can_mutate},
                         {"depends_on", t.depends_on}});
    add_params(tasks.back(), t.params);
  }
  Json plugins = Json::array();
  for (const PluginRef& p : ir.plugins)
    plugins.push_back(Json{{"name", p.name}, {"source", p.source}});
  Json inputs = Json::object();
  for (const auto& [name, i] : ir.inputs) {
    inputs[name] = Json{{"input_type", i.input_type},
                        {"required", i.required},
                        {"default", optional(i.default_value)}};
  }
  Json out = Json{{"name", ir.name},
                  {"version", optional(ir.version)},
                  {"model", ir.model},
                  {"workers", ir.workers},
                  {"bus", ir.bus},
                  {"evolution",
                   {{"allow_mutations", ir.evolution.allow_mutations},
                    {"max_depth", ir.evolution.max_depth},
                    {"speculative", ir.evolution.speculative}}},
                  {"tasks", tasks},
                  {"plugins", plugins},
                  {"inputs", inputs}};
  add_params(out, ir.params);
  return out;
}

TEST(WorkflowIrMutationTest, ReaderSurvivesMutatedTextsAndAcceptedTextsRoundTrip) {
  const std::uint64_t iterations = env_or("QUORVEL_FUZZ_ITERATIONS", kDefaultIterations);
  const std::uint64_t seed = env_or("QUORVEL_FUZZ_SEED", 20240601);
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = seed_texts();
  std::uint64_t accepted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < iterations; ++i) {
    std::string text = seeds[rng() % seeds.size()];
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < rounds; ++m) mutate(text, rng);

    auto ir = workflow_ir_from_json(text);
    if (!ir) {
      ASSERT_NE(ir.error().message.find(" at line "), std::string::npos)
          << "iteration " << i << ": " << ir.error().message;
      continue;
    }
    ++accepted;
    expect_agrees_with_nlohmann(*ir, text);
    const Json reference = reference_tree(*ir);
    ASSERT_EQ(workflow_ir_to_json(*ir), reference.dump()) << "iteration " << i;
    ASSERT_EQ(workflow_ir_to_indented_json(*ir), reference.dump(2)) << "iteration " << i;
    for (const std::string& written :
         {workflow_ir_to_json(*ir), workflow_ir_to_indented_json(*ir)}) {
      auto again = workflow_ir_from_json(written);
      ASSERT_TRUE(again) << "iteration " << i << ": " << again.error().message;
      ASSERT_EQ(*again, *ir) << "iteration " << i;
    }
    if (HasFailure()) FAIL() << "iteration " << i << " (seed " << seed << "): " << text;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "mutation run: " << iterations << " texts, " << accepted << " accepted, seed "
            << seed << ", " << seconds << " s\n";
  // A mutator that never produces a valid text, or never an invalid one, tests nothing.
  EXPECT_GT(accepted, iterations / 100);
  EXPECT_LT(accepted, iterations / 2);
}

}  // namespace
}  // namespace quorvel
