/*
 * Tests check_workflow, which checks a WorkflowIr and its given inputs before a run. It returns
 * either a Script-kind error that puts every problem on its own line, or warnings together with
 * the inputs the run will receive. One parameterized test runs the three suites of table cases,
 * for inputs, dependencies and placeholders. Two further tests check the cap on placeholder
 * warnings and the reachability search that decides whether a placeholder names a dependency; the
 * last compares that search with a plain depth-first search over random graphs. The helpers build
 * tasks, inputs and workflows and leave every other field at its default.
 */
#include "engine/exec/workflow_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <set>

namespace quorvel {
namespace {

TaskIr task(std::string id, std::string prompt, std::vector<std::string> depends_on = {}) {
  TaskIr t;
  t.id = std::move(id);
  t.prompt = std::move(prompt);
  t.depends_on = std::move(depends_on);
  return t;
}

// Builds an input declaration of type "string" with the given required flag and optional default.
InputIr input(bool required, std::optional<std::string> default_value = std::nullopt) {
  return InputIr{"string", required, std::move(default_value)};
}

WorkflowIr workflow(std::vector<TaskIr> tasks,
                    std::unordered_map<std::string, InputIr> inputs = {}) {
  WorkflowIr ir;
  ir.tasks = std::move(tasks);
  ir.inputs = std::move(inputs);
  return ir;
}

struct CheckCase {
  std::string name;
  WorkflowIr ir;
  RunInputs given;
  std::string error;                  // empty: the check passes
  std::vector<std::string> warnings;  // when it passes
  RunInputs inputs;                   // when it passes: what the run is given
  // Warn is the default. Cases that set Refuse turn undeclared inputs, or inputs no prompt uses,
  // from warnings into errors.
  UndeclaredInputs undeclared = UndeclaredInputs::Warn;
};

// Lets GoogleTest print a failing parameter by its case name instead of its raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; }

class CheckWorkflowTest : public ::testing::TestWithParam<CheckCase> {};

// An empty expected error means the check must pass, and then the warnings and the resulting
// inputs are compared; otherwise only the error kind and message are checked.
TEST_P(CheckWorkflowTest, GivesErrorOrWarningsAndInputs) {
  const CheckCase& c = GetParam();
  auto checked = check_workflow(c.ir, c.given, c.undeclared);
  if (!c.error.empty()) {
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, ErrorKind::Script);
    EXPECT_EQ(checked.error().message, c.error);
    return;
  }
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ(checked->warnings, c.warnings);
  EXPECT_EQ(checked->inputs, c.inputs);
}

// Appended to each line that reports a cycle.
const char* kCycleNote = " (each task depends on the one before it)";

// In EveryMissingRequiredInputNamedInOrder, region is required but has a default, so only audience
// and topic are missing, named in sorted order. A single missing input takes the singular form. In
// DefaultsFillWhatIsNotGiven, the given tone "warm" overrides its default, and defaults fill topic
// and region.
INSTANTIATE_TEST_SUITE_P(
    Inputs, CheckWorkflowTest,
    ::testing::Values(
        CheckCase{
            "RequiredGivenAndPlaceholdersOfDependencies",
            workflow({task("questions", "Ask about {{topic}}"),
                      task("answers", "Answer {{questions}} on {{topic}}", {"questions"}),
                      task("brief", "Brief on {{topic}}: {{answers}} {{questions}}", {"answers"})},
                     {{"topic", input(true)}}),
            {{"topic", "graphs"}},
            "",
            {},
            {{"topic", "graphs"}}},
        CheckCase{"EveryMissingRequiredInputNamedInOrder",
                  workflow({task("a", "{{topic}} {{audience}}")}, {{"topic", input(true)},
                                                                   {"audience", input(true)},
                                                                   {"tone", input(false)},
                                                                   {"region", input(true, "EU")}}),
                  {},
                  "Missing required inputs: audience, topic"},
        CheckCase{"OneMissingRequiredInput",
                  workflow({task("a", "{{topic}}")}, {{"topic", input(true)}}),
                  {},
                  "Missing required input: topic"},
        CheckCase{"DefaultsFillWhatIsNotGiven",
                  workflow({task("a", "{{topic}} for {{tone}} in {{region}}")},
                           {{"topic", input(false, "graphs")},
                            {"tone", input(false, "plain")},
                            {"region", input(true, "EU")}}),
                  {{"tone", "warm"}},
                  "",
                  {},
                  {{"tone", "warm"}, {"region", "EU"}, {"topic", "graphs"}}},
        CheckCase{"UndeclaredInputWarns",
                  workflow({task("a", "{{topic}}")},
                           {{"topic", input(false)}, {"audience", input(false)}}),
                  {{"topic", "t"}, {"colour", "red"}},
                  "",
                  {"Input colour is not declared by the workflow (it declares: audience, topic)"},
                  {{"topic", "t"}, {"colour", "red"}}},
        CheckCase{"UndeclaredInputsRefused",
                  workflow({task("a", "{{topic}}")}, {{"topic", input(false)}}),
                  {{"colour", "red"}, {"size", "L"}},
                  "Inputs colour, size are not declared by the workflow (it declares: topic)",
                  {},
                  {},
                  UndeclaredInputs::Refuse},
        // With no declarations, the names the prompts use are the inputs.
        CheckCase{"NoDeclarationsTakeWhatPromptsUse",
                  workflow({task("a", "about {{topic}}"), task("b", "{{a}}", {"a"})}),
                  {{"topic", "t"}},
                  "",
                  {},
                  {{"topic", "t"}},
                  UndeclaredInputs::Refuse},
        CheckCase{"NoDeclarationsWarnOfUnusedInput",
                  workflow({task("a", "about {{topic}}")}),
                  {{"topic", "t"}, {"colour", "red"}},
                  "",
                  {"Input colour is not used by any prompt (the workflow declares no inputs)"},
                  {{"topic", "t"}, {"colour", "red"}}},
        CheckCase{"NoDeclarationsRefuseUnusedInputs",
                  workflow({task("a", "about {{topic}}")}),
                  {{"colour", "red"}, {"size", "L"}},
                  "Inputs colour, size are not used by any prompt (the workflow declares no "
                  "inputs)",
                  {},
                  {},
                  UndeclaredInputs::Refuse}),
    case_name);

// In SeveralUnknownDependencies, p, named twice, is listed once, and each task gets its own line.
// In DependencyOnAnInput, naming an input in depends_on gets the extra note on inputs.
INSTANTIATE_TEST_SUITE_P(
    Dependencies, CheckWorkflowTest,
    ::testing::Values(
        CheckCase{"UnknownDependencyNamesTaskAndId",
                  workflow({task("a", "x"), task("b", "y", {"a", "summary"})}),
                  {},
                  "Task b depends on summary, which is not a task of the workflow"},
        CheckCase{"SeveralUnknownDependencies",
                  workflow({task("a", "x", {"p", "q", "p"}), task("b", "y", {"r"})}),
                  {},
                  "Task a depends on p, q, which are not tasks of the workflow\n"
                  "Task b depends on r, which is not a task of the workflow"},
        CheckCase{"DependencyOnAnInput",
                  workflow({task("a", "{{topic}}", {"topic"})}, {{"topic", input(false)}}),
                  {},
                  "Task a depends on topic, which is not a task of the workflow (topic is an "
                  "input; inputs need no depends_on)"},
        CheckCase{"CycleInOrderFromItsFirstTask",
                  workflow({task("start", "s"), task("c", "z", {"b"}), task("a", "x", {"c"}),
                            task("b", "y", {"a", "start"})}),
                  {},
                  std::string("Dependency cycle: c -> a -> b -> c") + kCycleNote},
        CheckCase{"TaskDependingOnItself",
                  workflow({task("a", "x", {"a"})}),
                  {},
                  std::string("Dependency cycle: a -> a") + kCycleNote},
        // A task waiting behind a cycle is not part of it; each cycle is told once.
        CheckCase{"EveryCycleOnceWithoutTheTasksBehindIt",
                  workflow({task("after", "w", {"a"}), task("a", "x", {"b"}), task("b", "y", {"a"}),
                            task("p", "p", {"q"}), task("q", "q", {"p"})}),
                  {},
                  std::string("Dependency cycle: a -> b -> a") + kCycleNote +
                      "\nDependency cycle: p -> q -> p" + kCycleNote},
        // The run releases x's waiters when the first task named x ends.
        CheckCase{"RepeatedIdThatTheRunResolves",
                  workflow({task("x", "1", {"y"}), task("x", "2"), task("y", "{{x}}", {"x"})}),
                  {},
                  "",
                  {},
                  {}},
        CheckCase{"EveryProblemAtOnce",
                  workflow({task("a", "x", {"b"}), task("b", "y", {"a"}), task("c", "z", {"d"})},
                           {{"topic", input(true)}}),
                  {{"colour", "red"}},
                  "Missing required input: topic\n"
                  "Task c depends on d, which is not a task of the workflow\n"
                  "Dependency cycle: a -> b -> a" +
                      std::string(kCycleNote) +
                      "\nInput colour is not declared by the workflow (it declares: topic)",
                  {},
                  {},
                  UndeclaredInputs::Refuse}),
    case_name);

// In DependencyThroughOthers, c reaches a only through b, and that indirect dependency is enough
// to avoid a warning. In NeitherInputNorTask, "{{ a }}" with spaces is not matched to task a.
INSTANTIATE_TEST_SUITE_P(
    Placeholders, CheckWorkflowTest,
    ::testing::Values(
        CheckCase{"TaskThatIsNoDependency",
                  workflow({task("a", "x"), task("b", "after {{a}}")}),
                  {},
                  "",
                  {"Task b uses {{a}} without depending on task a: add a to its depends_on, or "
                   "{{a}} may be sent as it is"},
                  {}},
        CheckCase{
            "DependencyThroughOthers",
            workflow({task("a", "x"), task("b", "{{a}}", {"a"}), task("c", "{{a}} {{b}}", {"b"})}),
            {},
            "",
            {},
            {}},
        CheckCase{"NeitherInputNorTask",
                  workflow({task("a", "{{nobody}} {{topic}}"), task("b", "{{ a }}", {"a"})},
                           {{"topic", input(false)}}),
                  {},
                  "",
                  {"Task a uses {{nobody}}, which is neither an input nor a task: it is sent as "
                   "it is",
                   "Task b uses {{ a }}, which is neither an input nor a task: it is sent as it "
                   "is"},
                  {}},
        CheckCase{"OneWarningPerNameNamingItsTasks",
                  workflow({task("t1", "{{x}}"), task("t2", "{{x}} {{x}}"), task("t3", "{{x}}"),
                            task("t4", "{{x}}"), task("t5", "{{x}}"), task("t6", "{{x}}"),
                            task("t7", "{{x}}"), task("u", "{{t1}}"), task("v", "{{t1}}")}),
                  {},
                  "",
                  {"Tasks t1, t2, t3, t4, t5 and 2 more use {{x}}, which is neither an input "
                   "nor a task: it is sent as it is",
                   "Tasks u, v use {{t1}} without depending on task t1: add t1 to their "
                   "depends_on, or {{t1}} may be sent as it is"},
                  {}},
        CheckCase{"OwnOutput",
                  workflow({task("a", "again {{a}}")}),
                  {},
                  "",
                  {"Task a uses {{a}}, its own output: it is sent as it is"},
                  {}},
        // A given input fills it whatever else has that name.
        CheckCase{"InputsFillWhateverTheName",
                  workflow({task("a", "x"), task("b", "{{a}} {{topic}} {{tone}}")},
                           {{"topic", input(false)}, {"tone", input(false, "plain")}}),
                  {{"a", "given"}},
                  "",
                  {"Input a is not declared by the workflow (it declares: tone, topic)"},
                  {{"a", "given"}, {"tone", "plain"}}},
        CheckCase{"BracesThatAreNoPlaceholders",
                  workflow({task("a", "{{}} {{x\ny}} {{ {x} }} {{{{topic}}}} {{topic")},
                           {{"topic", input(false)}}),
                  {},
                  "",
                  {},
                  {}}),
    case_name);

// Builds the task id "t<i>", for example "t42".
std::string chain_id(int i) {
  std::string id = "t";
  return id.append(std::to_string(i));
}

// A workflow generated with one mistake repeated in every task is told of it in a few lines.
TEST(CheckWorkflowTest, PlaceholderWarningsForTwentyNamesAtMost) {
  std::vector<TaskIr> tasks;
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    tasks.push_back(task(chain_id(i), "{{x" + std::to_string(i) + "}}"));
    if (i < 20) {
      expected.push_back("Task " + chain_id(i) + " uses {{x" + std::to_string(i) +
                         "}}, which is neither an input nor a task: it is sent as it is");
    }
  }
  expected.push_back(
      "10 more placeholder names are neither an input nor a task their task depends on; only "
      "the first 20 are listed");
  auto checked = check_workflow(workflow(std::move(tasks)), {}, UndeclaredInputs::Warn);
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ(checked->warnings, expected);
}

// Hundreds of tasks named from later ones take several passes of the reachability search.
TEST(CheckWorkflowReachTest, ManyNamedTasksAcrossPasses) {
  std::vector<TaskIr> tasks;
  for (int i = 0; i < 700; ++i) {
    tasks.push_back(
        task(chain_id(i), i >= 2 ? "{{" + chain_id(i - 2) + "}}" : "start",
             i >= 1 ? std::vector<std::string>{chain_id(i - 1)} : std::vector<std::string>{}));
  }
  tasks.push_back(task("early", "{{t520}} {{t299}}", {"t300"}));
  tasks.push_back(task("late", "{{t3}} {{t640}}", {"t699"}));
  // Listed first, so that the script's order is not the order the tasks can run in.
  std::rotate(tasks.begin(), tasks.end() - 2, tasks.end());
  auto checked = check_workflow(workflow(std::move(tasks)), {}, UndeclaredInputs::Warn);
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ(checked->warnings,
            std::vector<std::string>{"Task early uses {{t520}} without depending on task t520: "
                                     "add t520 to its depends_on, or {{t520}} may be sent as it "
                                     "is"});
}

// Random workflows, in a script order unrelated to their dependencies, against a plain search
// of each task's dependencies. Most tasks name a task found by a random walk down their
// dependencies; a few name any task, which is then often no dependency at all.
TEST(CheckWorkflowReachTest, AgreesWithPlainSearch) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    // Each seed gives a graph of 800 to 1999 tasks, and task 0 has no dependencies.
    const int n = 800 + static_cast<int>(rng() % 1200);
    std::vector<std::vector<int>> deps(n);
    std::vector<int> named(n, -1);
    for (int i = 1; i < n; ++i) {
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
        // From the tasks just before, so that walks end on many different tasks.
        deps[i].push_back(i - 1 - static_cast<int>(rng() % std::min(i, 40)));
      }
      // The walk starts at a random direct dependency and always takes at least one more step when
      // it can, then goes on with probability one half per step. The named task is therefore a
      // dependency by construction, usually an indirect one.
      int d = deps[i][rng() % deps[i].size()];
      for (bool first = true; !deps[d].empty() && (first || rng() % 2 == 0); first = false) {
        d = deps[d][rng() % deps[d].size()];
      }
      named[i] = d;
    }
    // Fifteen tasks are re-pointed at any task. A task naming itself is switched to t0, because
    // naming its own output gives a different warning that the regex below does not catch.
    for (int k = 0; k < 15; ++k) {
      const int i = 1 + static_cast<int>(rng() % (n - 1));
      named[i] = static_cast<int>(rng() % n);
      if (named[i] == i) named[i] = 0;
    }
    std::vector<int> script(n);
    for (int i = 0; i < n; ++i) script[i] = i;
    std::shuffle(script.begin(), script.end(), rng);
    std::vector<TaskIr> tasks;
    for (int i : script) {
      std::vector<std::string> names;
      for (int d : deps[i]) names.push_back(chain_id(d));
      // Task 0 keeps named = -1 and gets a prompt with no placeholder.
      const std::string prompt = named[i] < 0 ? "start" : "{{" + chain_id(named[i]) + "}}";
      tasks.push_back(task(chain_id(i), prompt, std::move(names)));
    }

    // The expected set holds each named id that a plain depth-first search from the task's
    // dependencies does not reach. It is a set of names, because one warning line may cover
    // several tasks that use the same name.
    std::set<std::string> expected;
    for (int i = 1; i < n; ++i) {
      std::vector<bool> seen(n, false);
      std::vector<int> stack(deps[i].begin(), deps[i].end());
      while (!stack.empty()) {
        int d = stack.back();
        stack.pop_back();
        if (seen[d]) continue;
        seen[d] = true;
        stack.insert(stack.end(), deps[d].begin(), deps[d].end());
      }
      if (!seen[named[i]]) expected.insert(chain_id(named[i]));
    }

    auto checked = check_workflow(workflow(std::move(tasks)), {}, UndeclaredInputs::Warn);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    std::set<std::string> warned;
    // "uses?" matches both the singular "uses" and the plural "use" wording, and the group
    // captures the placeholder name.
    const std::regex uses(R"(uses? \{\{(\w+)\}\} without depending)");
    for (const auto& line : checked->warnings) {
      std::smatch m;
      if (std::regex_search(line, m, uses)) warned.insert(m[1]);
    }
    EXPECT_EQ(warned, expected) << "seed " << seed;
  }
}

}  // namespace
}  // namespace quorvel
