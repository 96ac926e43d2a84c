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

#include <exception>
#include <lua.hpp>
#include <memory>
#include <string>
#include <type_traits>

#include "engine/base/error.hpp"

namespace quorvel {

struct LuaStateCloser {
  void operator()(lua_State* state) const { lua_close(state); }
};
using LuaState = std::unique_ptr<lua_State, LuaStateCloser>;

// A new state with the script libraries open. Fails with "create Lua state: not enough memory"
// or "open libraries: {cause}".
Result<LuaState> new_script_state();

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
