#pragma once

// What the script mutation test and the libFuzzer target (tests/fuzz/script_fuzz.cpp) share: a
// prelude that keeps fuzzed scripts away from the machine's files, processes and streams, seed
// scripts full of hostile constructs, and the checks of one evaluation.

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compiler/extract.hpp"
#include "engine/compiler/script_env.hpp"
#include "engine/ir/workflow_ir.hpp"

namespace quorvel::testing {

// Every evaluation ends after this many instructions or this much memory.
inline constexpr ScriptLimits kFuzzLimits{.instruction_budget = 200'000, .memory_limit = 64u << 20};

// Writes a text module (text.lua) and a compiled one (bin.lua) into `dir`, for require,
// loadfile and dofile to find.
inline void prepare_fuzz_dir(const std::string& dir) {
  std::ofstream(dir + "/text.lua") << "return {value = 'text module'}, ...";
  LuaState state(luaL_newstate());
  std::string chunk;
  luaL_loadstring(state.get(), "return {value = 'compiled module'}");
  lua_dump(
      state.get(),
      [](lua_State*, const void* p, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
        return 0;
      },
      &chunk, 0);
  std::ofstream(dir + "/bin.lua", std::ios::binary) << chunk;
}

// Runs before each fuzzed script, in a block of its own so that the script cannot reach its
// locals. No io, no process control, no printing; loadfile, dofile and require only reach
// `dir`, and never standard input.
inline std::string fuzz_prelude(const std::string& dir) {
  return "FUZZ_DIR = [==[" + dir + R"(]==]
do
  local dir, real_loadfile, real_dofile, real_require = FUZZ_DIR, loadfile, dofile, require
  local function inside(name)
    if type(name) ~= "string" or name:find("..", 1, true) or name:sub(1, #dir + 1) ~= dir .. "/" then
      error("fuzzed scripts only read files in " .. dir)
    end
    return name
  end
  loadfile = function(name, ...) return real_loadfile(inside(name), ...) end
  dofile = function(name) return real_dofile(inside(name)) end
  require = function(name)
    package.path = dir .. "/?.lua"
    return real_require(name)
  end
  io, package.loaded.io, print, warn = nil, nil, nil, nil
  for _, name in ipairs{"execute", "remove", "rename", "tmpname", "setlocale"} do os[name] = nil end
end
)";
}

// Scripts the mutations start from: ordinary workflows, and every construct the evaluation must
// survive.
inline const std::vector<std::string>& fuzz_seed_scripts() {
  static const std::vector<std::string> seeds = {
      R"(local wf = quorvel.workflow{name = "research", model = "m", workers = 2,
                                   evolution = {allow_mutations = false, max_depth = 3}}
wf.task("gather", {prompt = "Find {{topic}}", can_mutate = true})
wf.task("write", {prompt = "Write about {{gather}}", depends_on = {"gather"}, model = "x"})
wf.plugin("search", {})
wf.input("topic", {required = true, default = 5}))",
      R"(local dump = string.dump(function(a, b) local t = {a, b} return t[1] .. t[2], #t end)
local bytes = {dump:byte(1, -1)}
bytes[#bytes // 2] = 255
local fn, err = load(string.char(table.unpack(bytes)))
local ok = pcall(load, dump, "c", "b")
quorvel.workflow{name = tostring(fn) .. tostring(err) .. tostring(ok)})",
      R"(local parts, i = {string.dump(function() end):sub(1, 3), "x"}, 0
local fn = load(function() i = i + 1 return parts[i] end)
local t, path = require("text")
local ok, err = pcall(require, "bin")
quorvel.workflow{name = t.value .. path .. tostring(ok), model = tostring(loadfile(FUZZ_DIR .. "/bin.lua"))})",
      R"(local ok = pcall(dofile, FUZZ_DIR .. "/bin.lua")
pcall(os.exit, 1)
local co = coroutine.wrap(function() while true do coroutine.yield(os.exit) end end)
quorvel.workflow{name = tostring(ok) .. tostring(pcall(co()))})",
      R"(setmetatable({}, {__gc = function() while true do end end})
local mt = {__gc = true}
local t = setmetatable({}, mt)
mt.__gc = function() os.exit(3) end
collectgarbage()
quorvel.workflow{name = "gc"})",
      R"(while true do pcall(function() while true do end end) end)",
      R"(xpcall(function() error({}) end, function(e) while true do end end))",
      R"(quorvel.workflow(setmetatable({}, {__index = function(t, k) return k .. "!" end}))
local b = quorvel.workflow{}
b.task("t", setmetatable({}, {__index = function() while true do end end}))
__inputs__ = setmetatable({}, {__index = error}))",
      R"(pcall(function() local x <close> = setmetatable({}, {__close = function() error("closing") end}) end)
local s = string.rep("x", 1 << 20) .. string.rep("y", 1 << 20)
local t = {} for i = 1, 100 do t[i] = s .. i end
s = string.rep(s, 64))",
      R"(local function f(n) return f(n + 1) + 1 end
pcall(f, 1)
local g = load('return ' .. string.rep('(', 300) .. '1' .. string.rep(')', 300))
__tasks__[1] = {prompt = 0/0, depends_on = {math.maxinteger, -0.0, "\xff"}}
__tasks__["\xff"] = {})",
      R"(string.gsub(string.rep("a", 1000), "(a*)*b", function() end)
table.sort({5, 1, 4}, function(a, b) return true end)
quorvel.workflow{workers = "0x10", name = 1e308 * 10})",
  };
  return seeds;
}

struct FuzzOutcome {
  bool accepted = false;     // a record came out
  bool over_budget = false;  // the instruction budget ended the evaluation
  std::string problem;       // empty when the outcome is acceptable
};

// Evaluates `prelude` + `script`. Acceptable outcomes: a record that survives a JSON round trip,
// or a failure with one of the evaluation's message prefixes.
inline FuzzOutcome check_fuzzed_script(std::string_view script, const std::string& prelude) {
  std::string text = prelude;
  text.append(script);
  auto ir = parse_workflow_source(text, kFuzzLimits);
  if (ir) {
    auto again = workflow_ir_from_json(workflow_ir_to_json(*ir));
    if (!again || *again != *ir) {
      return {true, false, "the record does not survive a JSON round trip"};
    }
    return {true, false, ""};
  }
  static const std::string_view kPrefixes[] = {
      "Parse error: ",      "No workflow config found: ", "No tasks table: ",
      "Task parse error: ", "No plugins table: ",         "Plugin parse error: ",
      "No inputs table: ",  "Input parse error: ",        "Workflow parse error: ",
  };
  const std::string& message = ir.error().message;
  const bool over_budget = message.ends_with(" instructions");
  for (std::string_view prefix : kPrefixes) {
    if (message.starts_with(prefix)) return {false, over_budget, ""};
  }
  return {false, over_budget, "unexpected failure: " + message};
}

// Writes `bytes` over the compiled form of a few functions at an offset taken from the bytes
// themselves, and loads the result: a chunk that still starts as a binary chunk must be refused
// with the interpreter's message. Empty when it was.
inline std::string check_patched_chunks(std::string_view bytes) {
  std::string patch = "\"";
  for (unsigned char c : bytes) patch += "\\" + std::to_string(c);
  patch += "\"";
  const std::string script =
      "local patch, at = " + patch + ", " +
      std::to_string(bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0])) +
      R"lua(
local functions = {function() end, function(a, b) local t = {a, b, "x"} return t[1] .. t[2], #t end,
                   function(...) for i = 1, select("#", ...) do coroutine.yield(i) end end}
local verdict = "refused"
for _, f in ipairs(functions) do
  for _, strip in ipairs{false, true} do
    local dump = string.dump(f, strip)
    local k = at % #dump + 1
    local chunk = dump:sub(1, k - 1) .. patch .. dump:sub(k + #patch)
    local fn, err = load(chunk)
    if chunk:byte(1) == 27 and (fn or err ~= "attempt to load a binary chunk (mode is 't')") then
      verdict = "loaded: " .. tostring(err)
    end
  end
end
quorvel.workflow{name = verdict})lua";
  auto ir = parse_workflow_source(script, kFuzzLimits);
  if (!ir) return "the patching script failed: " + ir.error().message;
  return ir->name == "refused" ? "" : ir->name;
}

}  // namespace quorvel::testing
