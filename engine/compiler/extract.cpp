#include "engine/compiler/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/base/utf8.hpp"
#include "engine/compiler/script_env.hpp"

namespace quorvel {
namespace {

// The conversions below read the value at the top of the stack, which is always a copy the
// extraction pushed itself, and pop it.

// A UTF-8 string, or a number in the interpreter's string form.
std::optional<std::string> pop_text(lua_State* L) {
  std::optional<std::string> out;
  const int type = lua_type(L, -1);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    const std::string_view text(s, len);
    if (is_valid_utf8(text)) out.emplace(text);
  }
  lua_pop(L, 1);
  return out;
}

// Truthiness: only nil and false are false.
bool pop_boolean(lua_State* L) {
  const bool value = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return value;
}

// An integer in range as it is; a float strictly between -1 and 2^bits, truncated; a string
// first converted by the interpreter's rule. Anything else is not usable.
template <class Unsigned>
std::optional<Unsigned> pop_unsigned(lua_State* L) {
  constexpr Unsigned kMax = std::numeric_limits<Unsigned>::max();
  constexpr double kBound = static_cast<double>(kMax) + 1.0;  // exactly 2^bits
  if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    // lua_stringtonumber stops at an embedded zero; the interpreter's rule takes the whole text.
    const std::size_t converted = lua_stringtonumber(L, s);
    if (converted == len + 1) {
      lua_replace(L, -2);
    } else if (converted != 0) {
      lua_pop(L, 1);
    }
  }
  std::optional<Unsigned> out;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    if (lua_isinteger(L, -1)) {
      const lua_Integer i = lua_tointeger(L, -1);
      if (i >= 0 && static_cast<std::uint64_t>(i) <= kMax) out = static_cast<Unsigned>(i);
    } else {
      const double f = static_cast<double>(lua_tonumber(L, -1));
      if (f > -1.0 && f < kBound) out = static_cast<Unsigned>(f);
    }
  }
  lua_pop(L, 1);
  return out;
}

// Pushes t[key] for the table at `index`, with ordinary indexing so __index applies. A value
// whose lookup raises an error is not usable, like any other bad value: nil is pushed instead.
void push_field(lua_State* L, int index, const char* key) {
  lua_pushvalue(L, index);
  auto read = lua_protected(L, 1, 1, [key](lua_State* L) -> int {
    lua_getfield(L, 1, key);
    return 1;
  });
  if (!read) lua_pushnil(L);
}

// Reads the named global with ordinary indexing and leaves it on the stack when it is a table.
Result<void> push_reserved_table(lua_State* L, const char* name, std::string_view prefix) {
  auto read = lua_protected(L, 0, 1, [name](lua_State* L) -> int {
    lua_getglobal(L, name);
    return 1;
  });
  if (!read) return fail(std::string(prefix) + read.error().message);
  if (lua_type(L, -1) != LUA_TTABLE) {
    std::string message = std::string(prefix) + "expected a table, got " + luaL_typename(L, -1);
    lua_pop(L, 1);
    return fail(std::move(message));
  }
  return {};
}

// Walks the table at the top of the stack (and pops it) in lua_next order. Each key must be
// text and each value a table; `on_entry(L, key)` reads the entry's table at the top of the
// stack and leaves the stack as it found it, or returns the rule the entry broke.
template <class OnEntry>
Result<void> walk_declarations(lua_State* L, std::string_view prefix, OnEntry&& on_entry) {
  std::optional<std::string> broken_rule;
  auto walked = lua_protected(L, 1, 0, [&](lua_State* L) -> int {
    luaL_checkstack(L, 16, nullptr);
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
      lua_pushvalue(L, -2);  // lua_tolstring on the key itself would derail lua_next
      std::optional<std::string> key = pop_text(L);
      if (!key) {
        broken_rule = lua_type(L, -2) == LUA_TSTRING
                          ? std::string("a key is not valid UTF-8")
                          : std::string("a key of type ") + luaL_typename(L, -2) + " is not text";
        return 0;
      }
      if (lua_type(L, -1) != LUA_TTABLE) {
        broken_rule = "the value of '" + *key + "' is a " + luaL_typename(L, -1) + ", not a table";
        return 0;
      }
      if (auto broken = on_entry(L, std::move(*key))) {
        broken_rule = std::move(*broken);
        return 0;
      }
      lua_pop(L, 1);
    }
    return 0;
  });
  if (!walked) return fail(std::string(prefix) + walked.error().message);
  if (broken_rule) return fail(std::string(prefix) + *broken_rule);
  return {};
}

// Reads the call parameters of the table at `index` (a task, or the workflow's defaults).
// Absent or nil keys stay unset; a value of the wrong type or out of range is a broken rule,
// named by its key.
std::optional<std::string> read_params(lua_State* L, int index, CallParams& params) {
  auto wrong = [L](const char* key, const char* expected) {
    std::string rule = std::string("'") + key + "' must be " + expected + ", got ";
    if (lua_type(L, -1) == LUA_TNUMBER) {
      rule += lua_error_text(L, -1);
    } else {
      rule += luaL_typename(L, -1);
    }
    lua_pop(L, 1);
    return rule;
  };
  // A number: an integer, or a float that is finite.
  auto number = [L]() -> std::optional<double> {
    if (lua_type(L, -1) != LUA_TNUMBER) return std::nullopt;
    const double value = lua_isinteger(L, -1) ? static_cast<double>(lua_tointeger(L, -1))
                                              : static_cast<double>(lua_tonumber(L, -1));
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  };

  push_field(L, index, "system");
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TSTRING) return wrong("system", "a string");
    auto text = pop_text(L);
    if (!text) return std::string("'system' is not valid UTF-8");
    params.system = std::move(*text);
  } else {
    lua_pop(L, 1);
  }
  push_field(L, index, "temperature");
  if (!lua_isnil(L, -1)) {
    auto value = number();
    if (!value || *value < 0) return wrong("temperature", "a number from 0 up");
    params.temperature = *value;
  }
  lua_pop(L, 1);
  push_field(L, index, "max_tokens");
  if (!lua_isnil(L, -1)) {
    auto value = number();
    if (!value || *value < 1 || *value > std::numeric_limits<std::uint32_t>::max() ||
        *value != std::floor(*value)) {
      return wrong("max_tokens", "a whole number from 1 up");
    }
    params.max_tokens = static_cast<std::uint32_t>(*value);
  }
  lua_pop(L, 1);
  push_field(L, index, "timeout");
  if (!lua_isnil(L, -1)) {
    auto value = number();
    if (!value || *value < 0) return wrong("timeout", "a number of seconds from 0 up");
    params.timeout = *value;
  }
  lua_pop(L, 1);
  return std::nullopt;
}

std::optional<std::string> read_workflow_config(lua_State* L, WorkflowIr& ir) {
  push_field(L, 1, "name");
  if (auto name = pop_text(L)) ir.name = std::move(*name);
  push_field(L, 1, "model");
  if (auto model = pop_text(L)) ir.model = std::move(*model);
  push_field(L, 1, "workers");
  if (auto workers = pop_unsigned<std::uint64_t>(L)) ir.workers = *workers;
  push_field(L, 1, "bus");
  if (auto bus = pop_text(L)) ir.bus = std::move(*bus);
  push_field(L, 1, "evolution");
  if (lua_type(L, -1) == LUA_TTABLE) {
    const int evolution = lua_gettop(L);
    push_field(L, evolution, "allow_mutations");
    ir.evolution.allow_mutations = pop_boolean(L);
    push_field(L, evolution, "max_depth");
    if (auto depth = pop_unsigned<std::uint32_t>(L)) ir.evolution.max_depth = *depth;
    push_field(L, evolution, "speculative");
    ir.evolution.speculative = pop_boolean(L);
  }
  lua_pop(L, 1);
  return read_params(L, 1, ir.params);
}

std::optional<std::string> read_task(lua_State* L, std::string id, WorkflowIr& ir) {
  const int spec = lua_gettop(L);
  TaskIr task;
  task.id = std::move(id);
  push_field(L, spec, "prompt");
  task.prompt = pop_text(L).value_or("");
  push_field(L, spec, "model");
  task.model = pop_text(L);
  push_field(L, spec, "can_mutate");
  task.can_mutate = pop_boolean(L);
  push_field(L, spec, "depends_on");
  if (lua_type(L, -1) == LUA_TTABLE) {
    for (lua_Integer i = 1; lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
      if (auto dependency = pop_text(L)) task.depends_on.push_back(std::move(*dependency));
    }
    lua_pop(L, 1);  // the nil that ended the walk
  }
  lua_pop(L, 1);
  if (auto broken = read_params(L, spec, task.params)) {
    return "task '" + task.id + "': " + *broken;
  }
  ir.tasks.push_back(std::move(task));
  return std::nullopt;
}

std::optional<std::string> read_plugin(lua_State* L, std::string name, WorkflowIr& ir) {
  push_field(L, -1, "source");
  std::optional<std::string> source = pop_text(L);
  PluginRef plugin;
  plugin.source = source ? std::move(*source) : "builtin:" + name;
  plugin.name = std::move(name);
  ir.plugins.push_back(std::move(plugin));
  return std::nullopt;
}

std::optional<std::string> read_input(lua_State* L, std::string name, WorkflowIr& ir) {
  const int spec = lua_gettop(L);
  InputIr input;
  push_field(L, spec, "type");
  input.input_type = pop_text(L).value_or("string");
  push_field(L, spec, "required");
  input.required = pop_boolean(L);
  push_field(L, spec, "default");
  input.default_value = pop_text(L);
  // Distinct keys such as 1 and "1" share one name; the later one in traversal order wins.
  ir.inputs.insert_or_assign(std::move(name), std::move(input));
  return std::nullopt;
}

struct DeclarationTable {
  const char* global;
  std::string_view not_a_table;  // message prefix when the global is not a table
  std::string_view bad_entry;    // message prefix when an entry breaks the rules
  // Reads one entry; a broken rule ends the extraction with that text after the prefix.
  std::optional<std::string> (*read_entry)(lua_State*, std::string, WorkflowIr&);
};

constexpr DeclarationTable kDeclarationTables[] = {
    {"__tasks__", "No tasks table: ", "Task parse error: ", read_task},
    {"__plugins__", "No plugins table: ", "Plugin parse error: ", read_plugin},
    {"__inputs__", "No inputs table: ", "Input parse error: ", read_input},
};

// Puts the tasks in the order the script declared them; tasks stored some other way follow, in
// the order they were read.
Result<void> order_as_declared(lua_State* L, WorkflowIr& ir) {
  std::vector<lua_Integer> rank(ir.tasks.size(), std::numeric_limits<lua_Integer>::max());
  auto read = lua_protected(L, 0, 0, [&](lua_State* L) -> int {
    luaL_checkstack(L, 4, nullptr);
    if (lua_getfield(L, LUA_REGISTRYINDEX, kTaskOrderKey) != LUA_TTABLE) return 0;
    for (std::size_t i = 0; i < ir.tasks.size(); ++i) {
      const std::string& id = ir.tasks[i].id;
      lua_pushlstring(L, id.data(), id.size());
      if (lua_rawget(L, -2) == LUA_TNUMBER) rank[i] = lua_tointeger(L, -1);
      lua_pop(L, 1);
    }
    return 0;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<std::size_t> order(ir.tasks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  std::vector<TaskIr> tasks;
  tasks.reserve(order.size());
  for (std::size_t i : order) tasks.push_back(std::move(ir.tasks[i]));
  ir.tasks = std::move(tasks);
  return {};
}

Result<WorkflowIr> extract(lua_State* L) {
  WorkflowIr ir = default_workflow_ir();

  constexpr std::string_view kNoConfig = "No workflow config found: ";
  if (auto r = push_reserved_table(L, "__workflow__", kNoConfig); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::optional<std::string> broken_config;
  auto config = lua_protected(L, 1, 0, [&ir, &broken_config](lua_State* L) -> int {
    luaL_checkstack(L, 16, nullptr);
    broken_config = read_workflow_config(L, ir);
    return 0;
  });
  if (!config) return fail(std::string(kNoConfig) + config.error().message);
  if (broken_config) return fail("Workflow parse error: " + *broken_config);

  for (const DeclarationTable& table : kDeclarationTables) {
    if (auto r = push_reserved_table(L, table.global, table.not_a_table); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto walked = walk_declarations(L, table.bad_entry, [&](lua_State* L, std::string key) {
      return table.read_entry(L, std::move(key), ir);
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  if (auto ordered = order_as_declared(L, ir); !ordered) {
    return std::unexpected(std::move(ordered.error()));
  }
  return ir;
}

std::string system_error_text(int error) { return std::system_category().message(error); }

}  // namespace

Result<WorkflowIr> extract_workflow_ir(lua_State* L) {
  const int base = lua_gettop(L);
  if (!lua_checkstack(L, 8)) return fail("No workflow config found: not enough memory");
  try {
    auto ir = extract(L);
    lua_settop(L, base);
    return ir;
  } catch (const std::exception& e) {
    lua_settop(L, base);
    return fail(e.what());
  }
}

Result<WorkflowIr> evaluate_workflow_script(std::string_view text, const std::string& chunk_name,
                                            std::string_view failure_prefix,
                                            const ScriptLimits& limits) {
  try {
    // Declared first: the state's finalizers, run when it closes, are watched too.
    ScriptWatch watch(limits);
    auto stopped = [&] { return fail(std::string(failure_prefix) + watch.trip_message()); };
    Result<WorkflowIr> ir = [&]() -> Result<WorkflowIr> {
      auto state = new_script_state(&watch);
      if (!state) return std::unexpected(std::move(state.error()));
      lua_State* L = state->get();
      if (auto installed = install_script_environment(L); !installed) {
        return std::unexpected(std::move(installed.error()));
      }
      int status = luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(), "t");
      if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
      // Once stopped, the script may have caught the error and failed otherwise.
      if (watch.tripped()) return stopped();
      if (status != LUA_OK) return fail(std::string(failure_prefix) + lua_error_text(L, -1));
      return extract_workflow_ir(L);
    }();
    // Extraction reads a raising __index as nil, and finalizers run at the close: an evaluation
    // stopped in either is stopped all the same.
    if (watch.tripped()) return stopped();
    return ir;
  } catch (const std::exception& e) {
    return fail(std::string(failure_prefix) + e.what());
  }
}

Result<WorkflowIr> parse_workflow_source(std::string_view text, const ScriptLimits& limits) {
  return evaluate_workflow_script(text, "=quorvel", "Parse error: ", limits);
}

Result<WorkflowIr> parse_workflow_file(const std::string& path, const ScriptLimits& limits,
                                       ScriptName name) {
  auto text = read_whole_file(path, true);
  if (!text) return std::unexpected(std::move(text.error()));
  if (name == ScriptName::Path) {
    return evaluate_workflow_script(*text, "@" + path, "Parse error: ", limits);
  }
  return parse_workflow_source(*text, limits);
}

Result<std::string> read_whole_file(const std::string& path, bool require_utf8) {
  auto cannot_read = [&path](const std::string& cause) {
    return fail("Cannot read " + path + ": " + cause);
  };
  // The system would read the path only up to a NUL byte, which names another file.
  if (path.find('\0') != std::string::npos) return cannot_read(system_error_text(EINVAL));
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cannot_read(system_error_text(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      content.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return cannot_read(system_error_text(errno));
      }
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
    }
    if (require_utf8 && !is_valid_utf8(content)) return cannot_read("the file is not valid UTF-8");
    return content;
  } catch (const std::exception& e) {
    return cannot_read(e.what());
  }
}

}  // namespace quorvel
