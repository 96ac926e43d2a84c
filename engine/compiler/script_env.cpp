#include "engine/compiler/script_env.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace quorvel {
namespace {

// The interpreter's own message layout, but always naming the function: a colon call would
// otherwise read "calling 'task' on bad self", and a function reached through a local alias "?".
[[noreturn]] void argument_error(lua_State* L, int arg, const char* function,
                                 const char* expected) {
  const char* got;
  if (luaL_getmetafield(L, arg, "__name") == LUA_TSTRING) {
    got = lua_tostring(L, -1);
  } else if (lua_type(L, arg) == LUA_TLIGHTUSERDATA) {
    got = "light userdata";
  } else {
    got = luaL_typename(L, arg);
  }
  luaL_error(L, "bad argument #%d to '%s' (%s expected, got %s)", arg, function, expected, got);
  std::abort();  // luaL_error does not return
}

// A string, or a number converted to one in its argument slot.
void check_text(lua_State* L, int arg, const char* function) {
  if (lua_tolstring(L, arg, nullptr) == nullptr) argument_error(L, arg, function, "string");
}

void check_table(lua_State* L, int arg, const char* function) {
  if (lua_type(L, arg) != LUA_TTABLE) argument_error(L, arg, function, "table");
}

// Stores argument 2 under argument 1 in the table the reserved global holds now, with ordinary
// assignment so that a script's metatable on it takes effect.
void store_in_reserved(lua_State* L, const char* global) {
  if (lua_getglobal(L, global) != LUA_TTABLE) {
    luaL_error(L, "global '%s' is not a table (got %s)", global, luaL_typename(L, -1));
  }
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_settable(L, -3);
}

// Remembers the order in which the script declared its tasks, where scripts cannot reach it
// (the registry), so that the record lists them in the script's order rather than a table's.
void note_task_order(lua_State* L) {
  if (lua_getfield(L, LUA_REGISTRYINDEX, kTaskOrderKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kTaskOrderKey);
  }
  lua_pushvalue(L, 1);
  if (lua_rawget(L, -2) == LUA_TNIL) {
    lua_pushvalue(L, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(luaL_len(L, -3)) + 1);
    lua_rawset(L, -4);
    // The sequence part counts the distinct ids declared so far.
    lua_pushboolean(L, 1);
    lua_rawseti(L, -3, luaL_len(L, -3) + 1);
  }
  lua_pop(L, 2);
}

int builder_task(lua_State* L) {
  check_text(L, 1, "task");
  check_table(L, 2, "task");
  lua_settop(L, 2);
  note_task_order(L);
  lua_pushvalue(L, 1);
  lua_setfield(L, 2, "id");
  store_in_reserved(L, "__tasks__");
  return 0;
}

// `name(text, table)`: stores the table under the text in the reserved table `reserved`.
int store_declaration(lua_State* L, const char* name, const char* reserved) {
  check_text(L, 1, name);
  check_table(L, 2, name);
  lua_settop(L, 2);
  store_in_reserved(L, reserved);
  return 0;
}

int builder_plugin(lua_State* L) { return store_declaration(L, "plugin", "__plugins__"); }

int builder_input(lua_State* L) { return store_declaration(L, "input", "__inputs__"); }

int quorvel_workflow(lua_State* L) {
  check_table(L, 1, "workflow");
  lua_settop(L, 1);
  lua_pushvalue(L, 1);
  lua_setglobal(L, "__workflow__");
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, builder_task);
  lua_setfield(L, -2, "task");
  lua_pushcfunction(L, builder_plugin);
  lua_setfield(L, -2, "plugin");
  lua_pushcfunction(L, builder_input);
  lua_setfield(L, -2, "input");
  return 1;
}

int quorvel_tool(lua_State* L) {
  check_text(L, 1, "tool");
  check_table(L, 2, "tool");
  return 0;
}

int quorvel_noop(lua_State*) { return 0; }

// quorvel.exec only describes a command and answers as if it succeeded; it runs nothing. This
// does not make loading harmless: the script's own os.execute and io.popen do run commands, while
// it loads and while it compiles.
int quorvel_exec(lua_State* L) {
  lua_createtable(L, 0, 3);
  lua_pushinteger(L, 0);
  lua_setfield(L, -2, "code");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "stdout");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "stderr");
  return 1;
}

// Binary chunks skip the parser, and the virtual machine trusts them: a corrupted one crashes
// the process. Every loader a script can reach therefore reads text chunks only, whatever mode
// the caller asks for, and refuses a binary chunk with the interpreter's own message.
constexpr const char* kTextOnly = "t";

// The results of load and loadfile: the function (with `env`, when given, as its first
// upvalue), or fail and the message.
int load_results(lua_State* L, int status, int env) {
  if (status != LUA_OK) {
    luaL_pushfail(L);
    lua_insert(L, -2);
    return 2;
  }
  if (env != 0) {
    lua_pushvalue(L, env);
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
  }
  return 1;
}

// load's reader-function form keeps the latest piece in this stack slot while the parser reads it.
constexpr int kPieceSlot = 5;

const char* read_piece(lua_State* L, void*, std::size_t* size) {
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
  lua_replace(L, kPieceSlot);
  return lua_tolstring(L, kPieceSlot, size);
}

// load(chunk [, chunkname [, mode [, env]]])
int script_load(lua_State* L) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, 1, &length);
  luaL_optstring(L, 3, "bt");  // still checked, no longer obeyed
  const int env = lua_isnone(L, 4) ? 0 : 4;
  int status;
  if (text != nullptr) {
    const char* chunkname = luaL_optstring(L, 2, text);
    status = luaL_loadbufferx(L, text, length, chunkname, kTextOnly);
  } else {
    const char* chunkname = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, kPieceSlot);
    status = lua_load(L, read_piece, nullptr, chunkname, kTextOnly);
  }
  return load_results(L, status, env);
}

// loadfile([filename [, mode [, env]]])
int script_loadfile(lua_State* L) {
  const char* filename = luaL_optstring(L, 1, nullptr);
  luaL_optstring(L, 2, nullptr);
  const int env = lua_isnone(L, 3) ? 0 : 3;
  return load_results(L, luaL_loadfilex(L, filename, kTextOnly), env);
}

int dofile_results(lua_State* L, int, lua_KContext) { return lua_gettop(L) - 1; }

// dofile([filename])
int script_dofile(lua_State* L) {
  const char* filename = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, filename, kTextOnly) != LUA_OK) return lua_error(L);
  lua_callk(L, 0, LUA_MULTRET, 0, dofile_results);
  return dofile_results(L, 0, 0);
}

// package.searchers[2], the searcher of Lua files along package.path, with the standard one's
// results and messages. Upvalues: the package table and the original package.searchpath.
int script_lua_searcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (lua_tostring(L, -1) == nullptr) luaL_error(L, "'package.path' must be a string");
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_call(L, 2, 2);  // the file name, or fail and the list of files tried
  if (lua_isnil(L, -2)) return 1;
  lua_pop(L, 1);
  const char* filename = lua_tostring(L, -1);
  if (luaL_loadfilex(L, filename, kTextOnly) != LUA_OK) {
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, filename,
                      lua_tostring(L, -1));
  }
  lua_pushstring(L, filename);  // the loader's second argument
  return 2;
}

// Ending the process from inside a host's call would skip the host's own cleanup, and no caller
// could catch it.
int refuse_os_exit(lua_State* L) {
  return luaL_error(L, "os.exit is not available in workflow scripts");
}

// Finalizers run with the interpreter's hooks switched off, so a ScriptWatch could never stop an
// endless one. A coroutine has hooks of its own, switched on: a finalizer wrapped by
// run_finalizer_in_coroutine runs there (upvalue 1 is the script's finalizer).
int run_finalizer_in_coroutine(lua_State* L) {
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 2);
  int results = 0;
  const int status = lua_resume(co, L, 1, &results);
  if (status == LUA_YIELD) return luaL_error(L, "attempt to yield across a C-call boundary");
  if (status != LUA_OK) {
    // The interpreter reports a finalizer's error as a warning, as it would without the wrapper.
    lua_xmove(co, L, 1);
    return lua_error(L);
  }
  return 0;
}

// Metatables that ever held a finalizer, as the keys of a weak table in the registry.
const char kFinalizerMetatables = 0;

// Wraps the finalizer of the metatable at `index`, unless it has none or it is wrapped already.
void wrap_finalizer(lua_State* L, int index) {
  index = lua_absindex(L, index);
  lua_pushliteral(L, "__gc");
  if (lua_rawget(L, index) == LUA_TNIL || lua_tocfunction(L, -1) == run_finalizer_in_coroutine) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, run_finalizer_in_coroutine, 1);
  lua_pushliteral(L, "__gc");
  lua_insert(L, -2);
  lua_rawset(L, index);
}

// setmetatable(table, metatable) as the base library's, which also wraps a finalizer.
int script_setmetatable(lua_State* L) {
  const int type = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) {
    return luaL_error(L, "cannot change a protected metatable");
  }
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  // Marks the table for finalization when the metatable has a __gc now, wrapped or not.
  lua_setmetatable(L, 1);
  if (type == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    const bool finalizer = lua_rawget(L, 2) != LUA_TNIL;
    lua_pop(L, 1);
    if (finalizer) {
      lua_rawgetp(L, LUA_REGISTRYINDEX, &kFinalizerMetatables);
      lua_pushvalue(L, 2);
      lua_pushboolean(L, 1);
      lua_rawset(L, -3);
      lua_pop(L, 1);
      wrap_finalizer(L, 2);
    }
  }
  lua_settop(L, 1);
  return 1;
}

// The watch of the state `L` belongs to, or nullptr.
ScriptWatch* watch_of(lua_State* L) { return *static_cast<ScriptWatch**>(lua_getextraspace(L)); }

// A message handler runs where the error is raised. For the error that stops a script that is
// inside the watch's hook, where the interpreter has hooks switched off, so an endless handler
// could not be stopped: once the watch has tripped, the error passes unhandled.
int watched_message_handler(lua_State* L) {
  if (ScriptWatch* watch = watch_of(L); watch != nullptr && watch->tripped()) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int xpcall_results(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

// xpcall(f, msgh, ...) as the base library's, with the handler behind watched_message_handler.
int script_xpcall(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, watched_message_handler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, xpcall_results);
  return xpcall_results(L, status, 2);
}

}  // namespace

void LuaStateCloser::operator()(lua_State* L) const {
  // A finalizer the script put into a metatable after setmetatable is wrapped now, before the
  // close runs it.
  (void)lua_protected(L, 0, 0, [](lua_State* L) -> int {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kFinalizerMetatables) != LUA_TTABLE) return 0;
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
      lua_pop(L, 1);
      wrap_finalizer(L, -1);
    }
    return 0;
  });
  lua_close(L);
}

// Checked this often, in instructions; once tripped, at every instruction.
constexpr int kWatchInterval = 1000;

void ScriptWatch::attach(lua_State* L) {
  *static_cast<ScriptWatch**>(lua_getextraspace(L)) = this;  // copied into every new coroutine
  if (limits_.stop != nullptr || limits_.instruction_budget != 0) {
    lua_sethook(L, &ScriptWatch::hook, LUA_MASKCOUNT, kWatchInterval);
  }
  if (limits_.memory_limit != 0) {
    in_use_ = static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT)) * 1024 +
              static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNTB));
    lua_setallocf(L, &ScriptWatch::allocate, this);
  }
}

void ScriptWatch::hook(lua_State* L, lua_Debug*) {
  ScriptWatch* watch = watch_of(L);
  if (!watch->tripped()) {
    watch->executed_ += static_cast<std::uint64_t>(lua_gethookcount(L));
    std::string reason;
    if (watch->limits_.stop != nullptr && watch->limits_.stop->load(std::memory_order_relaxed)) {
      reason = "script evaluation stopped";
    } else if (watch->limits_.instruction_budget != 0 &&
               watch->executed_ > watch->limits_.instruction_budget) {
      reason = "the script ran more than " + std::to_string(watch->limits_.instruction_budget) +
               " instructions";
    } else {
      return;
    }
    luaL_where(L, 0);
    watch->trip_message_ = lua_tostring(L, -1) + reason;
    lua_pop(L, 1);
  }
  // From now on every instruction of this coroutine raises, so that a pcall loop ends too.
  if (lua_gethookcount(L) != 1) lua_sethook(L, &ScriptWatch::hook, LUA_MASKCOUNT, 1);
  lua_pushlstring(L, watch->trip_message_.data(), watch->trip_message_.size());
  lua_error(L);
}

void* ScriptWatch::allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
  auto* watch = static_cast<ScriptWatch*>(ud);
  if (block == nullptr) old_size = 0;  // then it tells the kind of object, not a size
  // Blocks allocated before the watch was attached were not counted.
  watch->in_use_ -= std::min(old_size, watch->in_use_);
  if (new_size == 0) {
    std::free(block);
    return nullptr;
  }
  // Shrinking must never fail; growing beyond the limit does.
  if (new_size > old_size && watch->in_use_ + new_size > watch->limits_.memory_limit) {
    watch->in_use_ += old_size;
    return nullptr;
  }
  void* moved = std::realloc(block, new_size);
  watch->in_use_ += moved != nullptr ? new_size : old_size;
  return moved;
}

std::string lua_error_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      return std::string(s, len);
    }
    case LUA_TNUMBER: {
      // Formatted here: lua_tolstring would allocate, and so could raise, outside protection.
      char buf[64];
      if (lua_isinteger(L, index)) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(lua_tointeger(L, index)));
        return buf;
      }
      std::snprintf(buf, sizeof buf, "%.14g", static_cast<double>(lua_tonumber(L, index)));
      std::string text = buf;
      // As the interpreter writes floats: 1.0, not 1.
      if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
      return text;
    }
    default:
      return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
  }
}

Result<void> open_script_libraries(lua_State* L) {
  *static_cast<ScriptWatch**>(lua_getextraspace(L)) = nullptr;  // until a watch attaches
  auto opened = lua_protected(L, 0, 0, [](lua_State* L) -> int {
    static const luaL_Reg kLibraries[] = {
        {LUA_GNAME, luaopen_base},          {LUA_LOADLIBNAME, luaopen_package},
        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
        {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string},   {LUA_MATHLIBNAME, luaopen_math},
        {LUA_UTF8LIBNAME, luaopen_utf8},
    };
    for (const luaL_Reg& lib : kLibraries) {
      luaL_requiref(L, lib.name, lib.func, 1);
      lua_pop(L, 1);
    }
    // Native modules would run arbitrary machine code inside the engine: keep `require` to
    // modules written in Lua (searchers 1 and 2: preload and Lua files).
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_pushnil(L);
    lua_setfield(L, -2, "loadlib");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    const int package = lua_gettop(L);
    lua_getfield(L, package, "searchers");
    for (lua_Integer i = luaL_len(L, -1); i > 2; --i) {
      lua_pushnil(L);
      lua_rawseti(L, -2, i);
    }
    lua_pushvalue(L, package);
    lua_getfield(L, package, "searchpath");
    lua_pushcclosure(L, script_lua_searcher, 2);
    lua_rawseti(L, -2, 2);

    static const luaL_Reg kTextLoaders[] = {
        {"load", script_load},
        {"loadfile", script_loadfile},
        {"dofile", script_dofile},
    };
    for (const luaL_Reg& loader : kTextLoaders) {
      lua_pushcfunction(L, loader.func);
      lua_setglobal(L, loader.name);
    }
    lua_getglobal(L, LUA_OSLIBNAME);
    lua_pushcfunction(L, refuse_os_exit);
    lua_setfield(L, -2, "exit");

    lua_pushcfunction(L, script_setmetatable);
    lua_setglobal(L, "setmetatable");
    lua_pushcfunction(L, script_xpcall);
    lua_setglobal(L, "xpcall");
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kFinalizerMetatables);
    return 0;
  });
  if (!opened) return fail("open libraries: " + opened.error().message);
  return {};
}

Result<LuaState> new_script_state(ScriptWatch* watch) {
  LuaState state(luaL_newstate());
  if (!state) return fail("create Lua state: not enough memory");
  if (auto opened = open_script_libraries(state.get()); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (watch != nullptr) watch->attach(state.get());
  return state;
}

Result<void> install_script_environment(lua_State* L) {
  const int base = lua_gettop(L);
  // The steps below keep up to eleven values on the stack.
  if (!lua_checkstack(L, 16)) return fail("create_table: not enough memory");
  // Each step runs protected so that a failure (in practice: out of memory) carries its name.
  auto step = [L, base](const char* what, int nargs, int nresults, auto body) -> Result<void> {
    if (auto done = lua_protected(L, nargs, nresults, body); !done) {
      lua_settop(L, base);
      return fail(std::string(what) + ": " + done.error().message);
    }
    return {};
  };
  auto new_table = [](lua_State* L) -> int {
    lua_newtable(L);
    return 1;
  };
  // Argument 1 becomes the named global.
  auto set_global = [](const char* name) {
    return [name](lua_State* L) -> int {
      lua_setglobal(L, name);
      return 0;
    };
  };
  // Argument 2 becomes field `name` of argument 1.
  auto set_field = [](const char* name) {
    return [name](lua_State* L) -> int {
      lua_setfield(L, 1, name);
      return 0;
    };
  };
  auto push_function = [](lua_CFunction fn) {
    return [fn](lua_State* L) -> int {
      lua_pushcfunction(L, fn);
      return 1;
    };
  };
  const int quorvel = base + 1, tasks = base + 2, plugins = base + 3, inputs = base + 4,
            workflow = base + 5, ctx = base + 6;
  // Pushes copies of the given slots as the next step's arguments.
  auto args = [L](std::initializer_list<int> slots) {
    for (int slot : slots) lua_pushvalue(L, slot);
    return static_cast<int>(slots.size());
  };
  // Creates a function, then stores it in the quorvel table (two steps, two messages).
  auto add_function = [&](const char* create_what, const char* set_what, const char* field,
                          lua_CFunction fn) -> Result<void> {
    if (auto r = step(create_what, 0, 1, push_function(fn)); !r) return r;
    lua_pushvalue(L, quorvel);
    lua_insert(L, -2);
    return step(set_what, 2, 0, set_field(field));
  };

  Result<void> r;
  if (!(r = step("create_table", 0, 1, new_table))) return r;
  if (!(r = step("create_table tasks", 0, 1, new_table))) return r;
  if (!(r = step("create_table plugins", 0, 1, new_table))) return r;
  if (!(r = step("create_table inputs", 0, 1, new_table))) return r;
  if (!(r = step("set __tasks__", args({tasks}), 0, set_global("__tasks__")))) return r;
  if (!(r = step("set __plugins__", args({plugins}), 0, set_global("__plugins__")))) return r;
  if (!(r = step("set __inputs__", args({inputs}), 0, set_global("__inputs__")))) return r;
  if (!(r = step("create_table wf", 0, 1, new_table))) return r;
  if (!(r = step("set __workflow__", args({workflow}), 0, set_global("__workflow__")))) return r;
  if (!(r = add_function("create workflow fn", "set workflow", "workflow", quorvel_workflow))) {
    return r;
  }
  if (!(r = add_function("create tool fn", "set tool", "tool", quorvel_tool))) return r;
  if (!(r = add_function("create noop fn", "set log", "log", quorvel_noop))) return r;
  if (!(r = add_function("create exec fn", "set exec", "exec", quorvel_exec))) return r;
  if (!(r = step("create ctx table", 0, 1, new_table))) return r;
  if (!(r = step("set workspace", args({ctx}), 0, [](lua_State* L) -> int {
          lua_pushliteral(L, ".");
          lua_setfield(L, 1, "workspace");
          return 0;
        }))) {
    return r;
  }
  if (!(r = step("set run_id", args({ctx}), 0, [](lua_State* L) -> int {
          lua_pushliteral(L, "");
          lua_setfield(L, 1, "run_id");
          return 0;
        }))) {
    return r;
  }
  if (!(r = step("set ctx", args({quorvel, ctx}), 0, set_field("ctx")))) return r;
  if (!(r = step("set quorvel global", args({quorvel}), 0, set_global("quorvel")))) return r;
  lua_settop(L, base);
  return {};
}

}  // namespace quorvel
