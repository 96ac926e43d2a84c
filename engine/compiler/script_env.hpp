#pragma once

// The prepared Lua state in which a workflow script runs, and the small protected-call layer the
// compiler uses to touch a state without letting a Lua error escape.
//
// A script state has every standard library but `debug`; native modules are disabled (no
// package.loadlib, an empty package.cpath, only the preload and Lua searchers); `io` and `os`
// stay as they are. install_script_environment then adds the reserved globals `__workflow__`,
// `__tasks__`, `__plugins__`, `__inputs__` (empty tables) and `quorvel` (functions `workflow`,
// `tool`, `log`, `exec` and the table `ctx`). A state belongs to one thread at a time.
// Only compiler sources include this header: it exposes the Lua API.
//
// What differs from the standard libraries, and why:
// - load, loadfile, dofile and the Lua-file searcher of require read text chunks only, whatever
//   mode is asked for: a corrupted binary chunk would crash the interpreter.
// - os.exit raises "os.exit is not available in workflow scripts": ending the host process
//   would skip its own cleanup.
// - setmetatable wraps a metatable's __gc so that the finalizer runs inside a coroutine of its
//   own. The interpreter switches hooks off while it runs a finalizer, and a coroutine turns
//   them back on, so that a ScriptWatch can stop an endless finalizer too. The wrapped value is
//   what the script then reads back from the metatable.
// - xpcall does not call its message handler for the error of a tripped ScriptWatch: that error
//   is raised inside a hook, where an endless handler could not be stopped.

#include <exception>
#include <lua.hpp>
#include <memory>
#include <string>
#include <type_traits>

#include "engine/base/error.hpp"
#include "engine/compiler/script_limits.hpp"

namespace quorvel {

// The registry table mapping each task id declared through a builder to its rank (1, 2, ...).
inline constexpr const char* kTaskOrderKey = "quorvel.task_order";

// Closes a state. Finalizers that the script installed or changed after setmetatable are wrapped
// first, so that every finalizer run by the close is watched like the script itself.
struct LuaStateCloser {
  void operator()(lua_State* state) const;
};
using LuaState = std::unique_ptr<lua_State, LuaStateCloser>;

// Enforces ScriptLimits on a state from inside it: a count hook (inherited by every coroutine)
// checks the stop flag and the instruction budget, and a memory limit counts allocations. It
// must outlive the state it watches. Without a stop flag, budget or memory limit it installs
// nothing.
class ScriptWatch {
 public:
  explicit ScriptWatch(const ScriptLimits& limits) : limits_(limits) {}
  ScriptWatch(const ScriptWatch&) = delete;
  ScriptWatch& operator=(const ScriptWatch&) = delete;

  // Starts watching `state` (once, before the script runs).
  void attach(lua_State* state);

  // Whether the evaluation was stopped or exceeded its budget, and the error it raised
  // ("{position} script evaluation stopped", "{position} the script ran more than {n}
  // instructions").
  bool tripped() const { return !trip_message_.empty(); }
  const std::string& trip_message() const { return trip_message_; }

 private:
  static void hook(lua_State* state, lua_Debug* ar);
  static void* allocate(void* watch, void* block, std::size_t old_size, std::size_t new_size);

  ScriptLimits limits_;
  std::uint64_t executed_ = 0;
  std::size_t in_use_ = 0;
  std::string trip_message_;
};

// A new state with the script libraries open, watched by `watch` when given. Fails with "create
// Lua state: not enough memory" or "open libraries: {cause}".
Result<LuaState> new_script_state(ScriptWatch* watch = nullptr);

// Opens the script libraries in `state` and disables native modules ("open libraries: {cause}").
Result<void> open_script_libraries(lua_State* state);

// Installs the reserved globals and the `quorvel` table. Stops at the first failing step with
// that step's message ("create_table: {cause}", "set __tasks__: {cause}", ...). Leaves the stack
// as it found it.
Result<void> install_script_environment(lua_State* state);

// The error object at `index` as text, without calling into Lua (so it cannot raise).
std::string lua_error_text(lua_State* state, int index);

namespace detail {
template <class Body>
int protected_trampoline(lua_State* state) {
  auto* body = static_cast<Body*>(lua_touserdata(state, 1));
  lua_remove(state, 1);
  try {
    return (*body)(state);
  } catch (const std::exception& e) {
    // A C++ exception must not unwind through Lua, which would swallow it without a message.
    lua_pushstring(state, e.what());
  }
  return lua_error(state);
}
}  // namespace detail

// Calls `body(state)` under lua_pcall with the top `nargs` values as its arguments (indices 1
// to nargs inside the body); body returns how many values it leaves as results, adjusted to
// `nresults`. A Lua error or C++ exception raised inside gives its text as the error, with the
// arguments popped and no results pushed.
template <class Body>
Result<void> lua_protected(lua_State* state, int nargs, int nresults, Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  lua_pushcfunction(state, &detail::protected_trampoline<Callable>);
  lua_insert(state, -(nargs + 1));
  lua_pushlightuserdata(state, const_cast<void*>(static_cast<const void*>(&body)));
  lua_insert(state, -(nargs + 1));
  if (lua_pcall(state, nargs + 1, nresults, 0) != LUA_OK) {
    std::string cause = lua_error_text(state, -1);
    lua_pop(state, 1);
    return fail(std::move(cause));
  }
  return {};
}

}  // namespace quorvel
