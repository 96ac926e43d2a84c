/*
 * Tests parse_workflow_source, which evaluates a workflow script and builds a WorkflowIr from the
 * reserved globals that the quorvel builders fill. The main table starts each case from
 * default_workflow_ir() and applies only the expected changes. Each case therefore shows which
 * lenient conversions take effect and which leave a field at its default. Another table pins the
 * message of the first broken rule in checking order. Further tests check that task order follows
 * declaration rather than Lua's table order, and that evaluations on several threads stay
 * independent.
 */
#include "engine/compiler/extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/compiler/test_files.hpp"

namespace quorvel {
namespace {

using testing::sorted;

// Builds the task an empty options table produces: no model, can_mutate false, no call parameters,
// with optional prompt and dependencies.
TaskIr task(std::string id, std::string prompt = "", std::vector<std::string> depends_on = {}) {
  return TaskIr{std::move(id), std::move(prompt), std::nullopt, false, std::move(depends_on)};
}

struct ExtractCase {
  std::string name;
  std::string script;
  std::function<void(WorkflowIr&)> expected_changes;  // applied to default_workflow_ir()
};

TEST(ExtractWorkflowIrTest, ConvertsDeclaredValuesByTheLenientRules) {
  const std::vector<ExtractCase> cases = {
      {"empty script", "", [](WorkflowIr&) {}},
      {"empty workflow", "quorvel.workflow{}", [](WorkflowIr&) {}},
      {"every config field",
       R"(quorvel.workflow{name = "n", model = "m", workers = 8, bus = "b", version = "ignored",
                           evolution = {allow_mutations = true, max_depth = 3, speculative = 1}})",
       [](WorkflowIr& ir) {
         ir.name = "n";
         ir.model = "m";
         ir.workers = 8;
         ir.bus = "b";
         // The evolution fields are {allow_mutations, max_depth, speculative}; speculative = 1
         // counts as true, and "version" is ignored.
         ir.evolution = {true, 3, true};
       }},
      {"workers fraction", "quorvel.workflow{workers = 2.9}",
       [](WorkflowIr& ir) { ir.workers = 2; }},
      {"workers text", "quorvel.workflow{workers = '6'}", [](WorkflowIr& ir) { ir.workers = 6; }},
      {"workers hex text", "quorvel.workflow{workers = ' 0x10 '}",
       [](WorkflowIr& ir) { ir.workers = 16; }},
      {"workers text fraction", "quorvel.workflow{workers = '3.7'}",
       [](WorkflowIr& ir) { ir.workers = 3; }},
      {"workers just above -1", "quorvel.workflow{workers = -0.5}",
       [](WorkflowIr& ir) { ir.workers = 0; }},
      {"workers max integer", "quorvel.workflow{workers = math.maxinteger}",
       [](WorkflowIr& ir) { ir.workers = 9223372036854775807u; }},
      {"workers negative", "quorvel.workflow{workers = -3}", [](WorkflowIr&) {}},
      {"workers -1.0", "quorvel.workflow{workers = -1.0}", [](WorkflowIr&) {}},
      {"workers 2^64", "quorvel.workflow{workers = 2.0^64}", [](WorkflowIr&) {}},
      {"workers NaN", "quorvel.workflow{workers = 0/0}", [](WorkflowIr&) {}},
      {"workers table", "quorvel.workflow{workers = {}}", [](WorkflowIr&) {}},
      {"workers bad text", "quorvel.workflow{workers = '6 apples'}", [](WorkflowIr&) {}},
      {"workers text with zero byte", "quorvel.workflow{workers = '6\\0'}", [](WorkflowIr&) {}},
      {"max_depth largest", "quorvel.workflow{evolution = {max_depth = 4294967295.5}}",
       [](WorkflowIr& ir) {
         // 4294967295.5 truncates to 2^32-1, the largest 32-bit value.
         ir.evolution = {false, 4294967295u, false};
       }},
      {"max_depth 2^32", "quorvel.workflow{evolution = {max_depth = 4294967296}}",
       [](WorkflowIr& ir) {
         // 2^32 does not fit, so max_depth takes 10, the same as an empty evolution table; a
         // non-table evolution leaves the IR's own default.
         ir.evolution = {false, 10, false};
       }},
      {"evolution empty", "quorvel.workflow{evolution = {}}",
       [](WorkflowIr& ir) {
         ir.evolution = {false, 10, false};
       }},
      {"evolution not a table", "quorvel.workflow{evolution = 'yes'}", [](WorkflowIr&) {}},
      {"name number", "quorvel.workflow{name = 12}", [](WorkflowIr& ir) { ir.name = "12"; }},
      {"name float", "quorvel.workflow{name = 1.5}", [](WorkflowIr& ir) { ir.name = "1.5"; }},
      {"name boolean", "quorvel.workflow{name = true}", [](WorkflowIr&) {}},
      {"name not UTF-8", "quorvel.workflow{name = '\\xff'}", [](WorkflowIr&) {}},
      {"config via __index",
       // (the call parameters, read strictly, are left out)
       "local own = {name = 1, model = 1, bus = 1, workers = 1, evolution = 1}\n"
       "quorvel.workflow(setmetatable({}, {__index = function(_, k)\n"
       "  if own[k] then return k .. '!' end end}))",
       [](WorkflowIr& ir) {
         // Config fields are read with ordinary lookups, so __index answers them; key "name"
         // yields "name!".
         ir.name = "name!";
         ir.model = "model!";
         ir.bus = "bus!";  // "evolution!" and "workers!" are not usable
       }},
      {"raising __index keeps defaults",
       "quorvel.workflow(setmetatable({}, {__index = function() error('boom') end}))",
       [](WorkflowIr&) {}},
      {"task fields",
       R"(local b = quorvel.workflow{}
          b.task("a", {})
          b.task("b", {prompt = "p", model = true, can_mutate = "no", id = "ignored"})
          b.task("c", {prompt = 5, model = 4, can_mutate = false}))",
       [](WorkflowIr& ir) {
         // Numeric prompt and model become text, model = true is dropped, and the key, not an "id"
         // field, names the task.
         ir.tasks = {task("a"), task("b", "p"), task("c", "5")};
         // can_mutate = "no" is a truthy Lua value, so it counts as true; only false and absence
         // give false.
         ir.tasks[1].can_mutate = true;
         ir.tasks[2].model = "4";
       }},
      {"depends_on entries",
       R"(local b = quorvel.workflow{}
          b.task("skips", {depends_on = {"a", true, "b", 3}})
          b.task("text", {depends_on = "a"})
          b.task("hole", {depends_on = {"a", nil, "c"}})
          b.task("raw", {depends_on = setmetatable({}, {__index = function() return "x" end})}))",
       [](WorkflowIr& ir) {
         // Only the array part is read, stopping at the first nil ({"a", nil, "c"} gives {"a"}).
         // Booleans are skipped, numbers become text, and a plain string or a table served only by
         // __index gives no dependencies.
         ir.tasks = {task("skips", "", {"a", "b", "3"}), task("text"), task("hole", "", {"a"}),
                     task("raw")};
       }},
      {"task declared twice",
       "local b = quorvel.workflow{}\nb.task('a', {prompt = 'first'})\n"
       "b.task('a', {prompt = 'second'})",
       [](WorkflowIr& ir) { ir.tasks = {task("a", "second")}; }},
      {"tasks written directly",
       "__tasks__.x = {id = 'other'}\n__tasks__[3] = {}\n"
       "setmetatable(__tasks__, {__pairs = function() error('consulted') end})",
       [](WorkflowIr& ir) {
         // Entries stored straight into __tasks__ are read raw: the key gives the id (3 becomes
         // "3"), the inner id is ignored, and the raising __pairs is never called.
         ir.tasks = {task("3"), task("x")};
       }},
      {"plugins",
       "local b = quorvel.workflow{}\nb.plugin('search', {})\nb.plugin('web', {source = 'x'})\n"
       "b.plugin('n', {source = 5})",
       [](WorkflowIr& ir) {
         // A plugin's source defaults to "builtin:" plus its name, and a numeric source becomes
         // text.
         ir.plugins = {{"n", "5"}, {"search", "builtin:search"}, {"web", "x"}};
       }},
      {"inputs",
       R"(local b = quorvel.workflow{}
          b.input("plain", {})
          b.input("typed", {type = "number", required = "yes", default = 5})
          b.input("flag", {default = true, required = false}))",
       [](WorkflowIr& ir) {
         // An input's type defaults to "string" and required to false.
         ir.inputs["plain"] = {"string", false, std::nullopt};
         // required = "yes" is truthy, and default 5 becomes "5".
         ir.inputs["typed"] = {"number", true, "5"};
         // A boolean default is dropped.
         ir.inputs["flag"] = {"string", false, std::nullopt};
       }},
      {"call parameters",
       R"(local b = quorvel.workflow{temperature = 0.5, timeout = 20}
          b.task("a", {prompt = "p", system = "terse", temperature = 0, max_tokens = 64.0,
                       timeout = 2.5})
          b.task("b", {prompt = "q", system = nil}))",
       [](WorkflowIr& ir) {
         // Only the given workflow-level parameters are set; CallParams holds {system,
         // temperature, max_tokens, timeout}.
         ir.params = CallParams{std::nullopt, 0.5, std::nullopt, 20};
         ir.tasks.push_back(task("a", "p"));
         // max_tokens 64.0 becomes 64 because it is whole; a temperature of 0 is kept, not treated
         // as absent.
         ir.tasks.back().params = CallParams{"terse", 0.0, 64u, 2.5};
         // system = nil leaves task b with no parameters at all.
         ir.tasks.push_back(task("b", "q"));
       }},
  };
  for (const ExtractCase& c : cases) {
    auto ir = parse_workflow_source(c.script);
    ASSERT_TRUE(ir) << c.name << ": " << ir.error().message;
    WorkflowIr expected = default_workflow_ir();
    c.expected_changes(expected);
    // On a mismatch both records are printed as JSON after testing::sorted, the same form that was
    // compared.
    EXPECT_EQ(sorted(*ir), sorted(expected))
        << c.name << "\n got: " << workflow_ir_to_json(sorted(*ir))
        << "\nwant: " << workflow_ir_to_json(sorted(expected));
  }
}

TEST(ExtractWorkflowIrTest, TasksKeepTheOrderTheScriptDeclaredThem) {
  // Lua's table order differs between states (its hash seed is random), so a few evaluations
  // would show any leak of it.
  std::string script = "local b = quorvel.workflow{}\n";
  std::vector<std::string> declared;
  for (int i = 0; i < 40; ++i) {
    // Since 17 and 40 share no factor, (i * 17) % 40 visits each of 0..39 once, giving t0, t17,
    // t34, t11 and so on.
    declared.push_back("t" + std::to_string((i * 17) % 40));
    script += "b.task('" + declared.back() + "', {})\n";
  }
  // Declared again: keeps its first place. Stored directly: comes after the declared ones.
  script += "b.task('" + declared[5] + "', {prompt = 'again'})\n__tasks__.direct = {}\n";
  declared.push_back("direct");
  // Each run evaluates in a new state, so a dependence on hash order would show as differing ids.
  for (int run = 0; run < 5; ++run) {
    auto ir = parse_workflow_source(script);
    ASSERT_TRUE(ir) << ir.error().message;
    std::vector<std::string> ids;
    for (const auto& task : ir->tasks) ids.push_back(task.id);
    EXPECT_EQ(ids, declared);
    // declared[5] is t5 ((5 * 17) % 40 = 5): it keeps its first position but takes the later
    // prompt.
    EXPECT_EQ(ir->tasks[5].prompt, "again");
  }
}

TEST(ExtractWorkflowIrTest, FailsOnTheFirstBrokenRuleInOrder) {
  // The rules are checked in the order config, tasks, plugins, inputs. When a bad task and a nil
  // __inputs__ both occur, the task error is the one reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"__workflow__ = nil", "No workflow config found: expected a table, got nil"},
      {"__workflow__ = 'x'", "No workflow config found: expected a table, got string"},
      {"__tasks__ = 5", "No tasks table: expected a table, got number"},
      {"__tasks__.a = 'text'", "Task parse error: the value of 'a' is a string, not a table"},
      {"__tasks__[true] = {}", "Task parse error: a key of type boolean is not text"},
      {"__tasks__['\\xff'] = {}", "Task parse error: a key is not valid UTF-8"},
      {"__plugins__ = nil", "No plugins table: expected a table, got nil"},
      {"__plugins__.p = 1", "Plugin parse error: the value of 'p' is a number, not a table"},
      {"__inputs__ = nil", "No inputs table: expected a table, got nil"},
      {"__inputs__[{}] = {}", "Input parse error: a key of type table is not text"},
      {"__tasks__.a = 1\n__inputs__ = nil",
       "Task parse error: the value of 'a' is a number, not a table"},
      {"__plugins__ = false\n__inputs__ = nil", "No plugins table: expected a table, got boolean"},
      {"setmetatable(_G, {__index = function(_, k) error('no ' .. k) end})\n__tasks__ = nil",
       "No tasks table: quorvel:1: no __tasks__"},
      {"quorvel.workflow{}\nerror('boom')", "Parse error: quorvel:2: boom"},
      {"error({})", "Parse error: (error object is a table value)"},
      {"error(42)", "Parse error: 42"},
      {"error(2^63)", "Parse error: 9.2233720368548e+18"},
      {"error(-3.0)", "Parse error: -3.0"},
      {"quorvel.workflow{", "Parse error: quorvel:1: unexpected symbol near <eof>"},
      {"\x1bLua", "Parse error: attempt to load a binary chunk (mode is 't')"},
      {"quorvel.workflow{}.task('a', {temperature = 'hot'})",
       "Task parse error: task 'a': 'temperature' must be a number from 0 up, got string"},
      {"quorvel.workflow{}.task('a', {temperature = -0.5})",
       "Task parse error: task 'a': 'temperature' must be a number from 0 up, got -0.5"},
      {"quorvel.workflow{}.task('a', {max_tokens = 1.5})",
       "Task parse error: task 'a': 'max_tokens' must be a whole number from 1 up, got 1.5"},
      {"quorvel.workflow{}.task('a', {max_tokens = 0})",
       "Task parse error: task 'a': 'max_tokens' must be a whole number from 1 up, got 0"},
      {"quorvel.workflow{}.task('a', {timeout = 1/0})",
       "Task parse error: task 'a': 'timeout' must be a number of seconds from 0 up, got inf"},
      {"quorvel.workflow{}.task('a', {system = 5})",
       "Task parse error: task 'a': 'system' must be a string, got 5"},
      {"quorvel.workflow{timeout = {}}",
       "Workflow parse error: 'timeout' must be a number of seconds from 0 up, got table"},
  };
  for (const auto& [script, message] : cases) {
    auto ir = parse_workflow_source(script);
    ASSERT_FALSE(ir) << script;
    EXPECT_EQ(ir.error().message, message) << script;
  }
}

TEST(ExtractWorkflowIrTest, EvaluationsOnSeveralThreadsAreIndependent) {
  const std::string script = R"(
    local b = quorvel.workflow{name = "t", workers = 2}
    for i = 1, 50 do b.task("task" .. i, {prompt = "p" .. i, depends_on = {"task" .. (i - 1)}}) end
  )";
  auto reference = parse_workflow_source(script);
  ASSERT_TRUE(reference) << reference.error().message;
  ASSERT_EQ(reference->tasks.size(), 50u);
  // One counter per thread, so no two threads write the same element.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread evaluates 25 times and counts failures and any result differing from the
    // reference built on the main thread.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto ir = parse_workflow_source(script);
        if (!ir || sorted(*ir) != sorted(*reference)) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quorvel
