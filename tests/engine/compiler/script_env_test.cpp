/*
 * Tests the Lua environment that workflow scripts run in, observed through parse_workflow_source
 * and the workflow name a script sets. It checks which standard libraries are open, and that every
 * loader a script can reach takes text chunks only. It checks that native modules and os.exit are
 * unavailable, that quorvel.exec runs nothing while os.execute does, and that each evaluation
 * starts from a fresh state. It also pins argument errors from the quorvel builders. Finally it
 * drives install_script_environment with a counting allocator so each setup step fails, in order,
 * with its own out-of-memory message.
 */
#include "engine/compiler/script_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/compiler/extract.hpp"
#include "tests/engine/compiler/test_files.hpp"

namespace quorvel {
namespace {

// Scripts report what they observe through the workflow name, which extraction hands back.
std::string observed_name(const std::string& script) {
  // A failed evaluation comes back as "error: " plus its message, so one string comparison covers
  // both outcomes.
  auto ir = parse_workflow_source(script);
  if (!ir) return "error: " + ir.error().message;
  return ir->name;
}

TEST(ScriptEnvironmentTest, OpensEveryStandardLibraryButDebugAndNoNativeLoading) {
  // All listed libraries except debug are tables. package.loadlib is absent, package.cpath is
  // empty, and only two searchers remain.
  EXPECT_EQ(observed_name(R"(
    local parts = {}
    for _, name in ipairs{"coroutine", "table", "io", "os", "string", "utf8", "math", "package",
                          "debug"} do
      parts[#parts + 1] = name .. "=" .. type(_G[name])
    end
    parts[#parts + 1] = "loadlib=" .. type(package.loadlib)
    parts[#parts + 1] = "cpath=[" .. package.cpath .. "]"
    parts[#parts + 1] = "searchers=" .. #package.searchers
    quorvel.workflow{name = table.concat(parts, " ")}
  )"),
            "coroutine=table table=table io=table os=table string=table utf8=table math=table "
            "package=table debug=nil loadlib=nil cpath=[] searchers=2");
}

TEST(ScriptEnvironmentTest, RequireFindsLuaModulesButNeverNativeOnes) {
  testing::TempDir dir;
  dir.write("mod.lua", "return {value = 'from lua'}");
  dir.write("native.so", "not really a shared object");
  // Even a script that points package.cpath back at a native module cannot load it.
  auto ir = parse_workflow_source("package.path = '" + dir.path() +
                                  "/?.lua'\n"
                                  "package.cpath = '" +
                                  dir.path() +
                                  "/?.so'\n"
                                  "local ok, err = pcall(require, 'native')\n"
                                  "quorvel.workflow{name = tostring(ok) .. '|' .. "
                                  "require('mod').value, model = err}");
  // pcall(require, 'native') fails with "not found", and the message never names native.so, so no
  // searcher consulted the reassigned cpath.
  ASSERT_TRUE(ir) << ir.error().message;
  EXPECT_EQ(ir->name, "false|from lua");
  EXPECT_NE(ir->model.find("module 'native' not found"), std::string::npos) << ir->model;
  EXPECT_EQ(ir->model.find("native.so"), std::string::npos) << ir->model;
}

// Every loader a script can reach reads text only: a crafted binary chunk crashes the
// interpreter, so each attempt must end in Lua's own refusal instead.
TEST(ScriptEnvironmentTest, LoadersAcceptTextChunksOnly) {
  testing::TempDir dir;
  const std::string d = dir.path();
  // Writes a compiled chunk and its source beside each other, then runs `body`, which reports
  // through the workflow name.
  auto observe = [&](const std::string& body) {
    // Each case first writes bin.lua, holding a dumped function, and text.lua, which returns
    // "text" followed by its arguments.
    return observed_name("package.path = '" + d + "/?.lua'\n" +
                         "local dump = string.dump(function() return 'ran' end)\n"
                         "local f = io.open('" +
                         d +
                         "/bin.lua', 'wb') f:write(dump) f:close()\n"
                         "f = io.open('" +
                         d +
                         "/text.lua', 'w') f:write('return \"text\", ...') "
                         "f:close()\n" +
                         body);
  };
  const std::string refused = "attempt to load a binary chunk (mode is 't')";
  // The refusals cover load in its default mode and in explicit 'b' mode, and a reader function
  // that hands over the dump's first 8 bytes in two 4-byte pieces. They also cover loadfile,
  // dofile and require, each meeting the binary file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"local fn, err = load(dump)\nquorvel.workflow{name = tostring(fn) .. '|' .. err}",
       "nil|" + refused},
      {"local fn, err = load(dump, 'x', 'b')\nquorvel.workflow{name = tostring(fn) .. '|' .. err}",
       "nil|" + refused},
      {"local i = 0\n"
       "local fn, err = load(function() i = i + 1 if i <= 2 then return dump:sub(i * 4 - 3, i * 4) "
       "end end)\nquorvel.workflow{name = tostring(fn) .. '|' .. err}",
       "nil|" + refused},
      {"local fn, err = loadfile('" + d +
           "/bin.lua')\n"
           "quorvel.workflow{name = tostring(fn) .. '|' .. err}",
       "nil|" + refused},
      {"local ok, err = pcall(dofile, '" + d +
           "/bin.lua')\n"
           "quorvel.workflow{name = tostring(ok) .. '|' .. err}",
       "false|" + refused},
      {"local ok, err = pcall(require, 'bin')\nquorvel.workflow{name = tostring(ok) .. '|' .. err}",
       "false|error loading module 'bin' from file '" + d + "/bin.lua':\n\t" + refused},
      // Text still loads everywhere, with the standard functions' arguments and results.
      {"quorvel.workflow{name = load('return ...', 'c', 'bt')('a') .. load('return x', 'c', 't', "
       "{x = 'b'})() .. select(2, pcall(load('error(\"e\")'))) .. loadfile('" +
           d + "/text.lua', 't', {})('c')}",
       "ab[string \"error(\"e\")\"]:1: etext"},
      {"local a, b = dofile('" + d +
           "/text.lua')\nlocal m, path = require('text')\n"
           "quorvel.workflow{name = a .. tostring(b) .. m .. path}",
       "textniltext" + d + "/text.lua"},
      {"local ok, err = pcall(require, 'absent')\nquorvel.workflow{name = err}",
       "module 'absent' not found:\n\tno field package.preload['absent']\n\tno file '" + d +
           "/absent.lua'"},
      {"package.path = {}\nlocal ok, err = pcall(require, 'absent')\nquorvel.workflow{name = err}",
       "'package.path' must be a string"},
      {"local ok, err = pcall(load)\nquorvel.workflow{name = err}",
       "bad argument #1 to 'load' (function expected, got no value)"},
  };
  // Each body runs through `observe`, which prefixes the setup that writes both files.
  for (const auto& [body, name] : cases) EXPECT_EQ(observe(body), name) << body;
}

// Corrupted bytecode used to reach the virtual machine and crash it; now each attempt is a
// refused load.
TEST(ScriptEnvironmentTest, CorruptedBytecodeNeverRuns) {
  // With a fixed seed of 7, each of 2000 rounds overwrites three random bytes from byte 13 on.
  // Every mutated dump must be refused as a binary chunk, so the count must reach exactly 2000.
  EXPECT_EQ(observed_name(R"(
    local function victim(a, b) local t = {a, b, "x"} return t[1] + t[2], #t, a .. "y" end
    local dump = string.dump(victim)
    math.randomseed(7)
    local refused = 0
    for i = 1, 2000 do
      local bytes = {dump:byte(1, -1)}
      for k = 1, 3 do bytes[math.random(13, #bytes)] = math.random(0, 255) end
      local fn, err = load(string.char(table.unpack(bytes)))
      if fn then pcall(fn, 1, 2) elseif err:find("binary chunk", 1, true) then refused = refused + 1 end
    end
    quorvel.workflow{name = "refused " .. refused}
  )"),
            "refused 2000");
}

// Ending the process from a script would skip the host's own cleanup: os.exit is a script error.
TEST(ScriptEnvironmentTest, OsExitIsAScriptErrorEvenInsideMetamethods) {
  const std::string message = "os.exit is not available in workflow scripts";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"os.exit(3)", "error: Parse error: quorvel:1: " + message},
      {"os.exit(true, true)", "error: Parse error: quorvel:1: " + message},
      {"local ok, err = pcall(os.exit, 4)\nquorvel.workflow{name = tostring(ok) .. '|' .. err}",
       "false|" + message},
      {"do local x <close> = setmetatable({}, {__close = function() os.exit(5) end}) end",
       "error: Parse error: quorvel:1: " + message},
      // An error in a finalizer is only a warning: the evaluation ends normally.
      {"setmetatable({}, {__gc = function() os.exit(6) end})\n"
       "quorvel.workflow{name = 'finalized at close'}",
       "finalized at close"},
      {"setmetatable({}, {__gc = function() os.exit(7) end})\ncollectgarbage()\n"
       "quorvel.workflow{name = 'finalized now'}",
       "finalized now"},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(observed_name(script), expected) << script;
}

// quorvel.exec returns an integer code 0 with empty stdout and stderr without running the command,
// while os.execute really runs its command.
TEST(ScriptEnvironmentTest, OsExecuteRunsDuringEvaluationButQuorvelExecDoesNot) {
  testing::TempDir dir;
  const std::string by_exec = dir.path("by_exec");
  const std::string by_os = dir.path("by_os");
  EXPECT_EQ(observed_name("local r = quorvel.exec('touch " + by_exec +
                          "')\n"
                          "os.execute('touch " +
                          by_os +
                          "')\n"
                          "quorvel.workflow{name = math.type(r.code) .. ':' .. r.code .. ':' .. "
                          "r.stdout .. ':' .. r.stderr}"),
            "integer:0::");
  EXPECT_TRUE(std::filesystem::exists(by_os));
  EXPECT_FALSE(std::filesystem::exists(by_exec));
}

TEST(ScriptEnvironmentTest, OfferedValuesAndDoNothingFunctions) {
  // quorvel.log and quorvel.tool accept any arguments; ctx.workspace is "." and ctx.run_id is
  // empty, and exec() with no command still returns a string stdout.
  EXPECT_EQ(observed_name(R"(
    quorvel.log("anything")
    quorvel.log()
    quorvel.tool("search", {description = "d"})
    quorvel.tool(5, {}, "extra arguments are ignored")
    quorvel.workflow{name = quorvel.ctx.workspace .. "|" .. quorvel.ctx.run_id .. "|" ..
                            type(quorvel.exec().stdout)}
  )"),
            ".||string");
}

TEST(ScriptEnvironmentTest, EachEvaluationStartsFromAFreshState) {
  // The first script sets no workflow name, so it yields the default "unnamed".
  ASSERT_EQ(observed_name("leaked = 'x'; string.rep = nil; quorvel.ctx.workspace = '/'"),
            "unnamed");
  // The second evaluation sees none of the first's changes: the global is nil, string.rep exists,
  // and workspace is "." again.
  EXPECT_EQ(observed_name("quorvel.workflow{name = tostring(leaked) .. type(string.rep) .. "
                          "quorvel.ctx.workspace}"),
            "nilfunction.");
}

TEST(ScriptEnvironmentTest, BuildersRecordIntoTheCurrentReservedTables) {
  // The builders look up the reserved globals at each call, so a metatable set on __plugins__
  // between calls redirects the write to "p_seen". The task call also writes the id "7" as a
  // string into the options table t.
  auto ir = parse_workflow_source(R"(
    local b = quorvel.workflow{name = "first"}
    local t = {}
    b.task(7, t)
    -- Writes go through ordinary assignment, so a metatable on a reserved table applies.
    setmetatable(__plugins__, {__newindex = function(tbl, k, v) rawset(tbl, k .. "_seen", v) end})
    b.plugin("p", {})
    -- A second workflow call replaces the config but keeps what was declared.
    local b2 = quorvel.workflow{name = type(t.id) .. ":" .. t.id}
    b2.input("i", {})
    b.input("j", {})
  )");
  ASSERT_TRUE(ir) << ir.error().message;
  EXPECT_EQ(ir->name, "string:7");
  // The second workflow call replaced the name but kept the task and plugin, and inputs from both
  // builders were recorded.
  ASSERT_EQ(ir->tasks.size(), 1u);
  EXPECT_EQ(ir->tasks[0].id, "7");
  ASSERT_EQ(ir->plugins.size(), 1u);
  EXPECT_EQ(ir->plugins[0], (PluginRef{"p_seen", "builtin:p_seen"}));
  EXPECT_EQ(ir->inputs.size(), 2u);
}

TEST(ScriptEnvironmentTest, WrongArgumentsRaiseScriptErrorsNamingTheArgument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"local b = quorvel.workflow{}\nb:task('a', {})",
       "quorvel:2: bad argument #1 to 'task' (string expected, got table)"},
      {"quorvel.workflow{}.task('a')",
       "quorvel:1: bad argument #2 to 'task' (table expected, got no value)"},
      {"quorvel.workflow('x')",
       "quorvel:1: bad argument #1 to 'workflow' (table expected, got string)"},
      {"quorvel.workflow{}.plugin(nil, {})",
       "quorvel:1: bad argument #1 to 'plugin' (string expected, got nil)"},
      {"quorvel.workflow{}.input(true, {})",
       "quorvel:1: bad argument #1 to 'input' (string expected, got boolean)"},
      {"quorvel.tool('x', 5)", "quorvel:1: bad argument #2 to 'tool' (table expected, got number)"},
      {"local b = quorvel.workflow{}\n__tasks__ = 5\nb.task('a', {})",
       "quorvel:3: global '__tasks__' is not a table (got number)"},
      {"local b = quorvel.workflow{}\n__inputs__ = nil\nb.input('a', {})",
       "quorvel:3: global '__inputs__' is not a table (got nil)"},
  };
  for (const auto& [script, cause] : cases) {
    auto ir = parse_workflow_source(script);
    ASSERT_FALSE(ir) << script;
    EXPECT_EQ(ir.error().message, "Parse error: " + cause);
  }
}

// Counts allocations and refuses every one past the budget once `limited` is set.
struct AllocationBudget {
  bool limited = false;
  int remaining = 0;
};

// Lua's allocator contract: nsize 0 means free and return null. Any other request fails once the
// budget is spent, and Lua turns the null into a memory error.
void* budgeted_alloc(void* ud, void* ptr, std::size_t, std::size_t nsize) {
  auto* budget = static_cast<AllocationBudget*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  // Post-decrement means remaining = 0 refuses the first allocation and remaining = 2 allows two.
  if (budget->limited && budget->remaining-- <= 0) return nullptr;
  return std::realloc(ptr, nsize);
}

TEST(ScriptEnvironmentTest, RunningOutOfMemoryFailsWithTheStepsMessageInOrder) {
  const std::vector<std::string> steps = {"create_table",
                                          "create_table tasks",
                                          "create_table plugins",
                                          "create_table inputs",
                                          "set __tasks__",
                                          "set __plugins__",
                                          "set __inputs__",
                                          "create_table wf",
                                          "set __workflow__",
                                          "create workflow fn",
                                          "set workflow",
                                          "create tool fn",
                                          "set tool",
                                          "create noop fn",
                                          "set log",
                                          "create exec fn",
                                          "set exec",
                                          "create ctx table",
                                          "set workspace",
                                          "set run_id",
                                          "set ctx",
                                          "set quorvel global"};
  std::vector<std::string> failed_steps;
  bool installed = false;
  // Budgets grow from 0 until installation succeeds, capped at 1000. Each attempt uses a new
  // state.
  for (int budget_size = 0; budget_size < 1000 && !installed; ++budget_size) {
    AllocationBudget budget;
    lua_State* L = lua_newstate(budgeted_alloc, &budget);
    ASSERT_NE(L, nullptr);
    // The libraries open before the limit is set, so only install_script_environment's allocations
    // are counted.
    ASSERT_TRUE(open_script_libraries(L));
    budget.limited = true;
    budget.remaining = budget_size;
    auto result = install_script_environment(L);
    // Failure or success, installation leaves the Lua stack empty.
    EXPECT_EQ(lua_gettop(L), 0);
    // The limit is lifted so that closing the state is not refused.
    budget.limited = false;
    lua_close(L);
    if (result) {
      installed = true;
      break;
    }
    const std::string& message = result.error().message;
    // Messages have the form "<step>: not enough memory", e.g. "set ctx: not enough memory".
    const std::size_t colon = message.find(": ");
    ASSERT_NE(colon, std::string::npos) << message;
    EXPECT_EQ(message.substr(colon), ": not enough memory");
    const std::string step = message.substr(0, colon);
    auto at = std::find(steps.begin(), steps.end(), step);
    ASSERT_NE(at, steps.end()) << message;
    if (!failed_steps.empty()) {
      // A larger budget never fails at an earlier step.
      auto previous = std::find(steps.begin(), steps.end(), failed_steps.back());
      EXPECT_GE(at, previous) << message;
    }
    // Each step is recorded once, in the order first seen.
    if (failed_steps.empty() || failed_steps.back() != step) failed_steps.push_back(step);
  }
  EXPECT_TRUE(installed);
  ASSERT_FALSE(failed_steps.empty());
  // Every step that allocates was seen failing; pushing a C function allocates nothing, so the
  // "create ... fn" steps cannot fail.
  for (const std::string& step : steps) {
    // Steps that only push a C function are exempt, as the comment above explains.
    if (step.starts_with("create ") && step.ends_with(" fn")) continue;
    EXPECT_NE(std::find(failed_steps.begin(), failed_steps.end(), step), failed_steps.end())
        << step;
  }
}

}  // namespace
}  // namespace quorvel
