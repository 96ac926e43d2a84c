#pragma once

// Runs one coroutine to completion on a fresh runtime, for tests that drive the engine's
// asynchronous functions from a plain test body.

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/base/runtime.hpp"

namespace quorvel::testing {

// The coroutine's value; an exception escaping it is rethrown as std::runtime_error.
template <class T>
T run_task(net::awaitable<T> task, std::size_t threads = 2) {
  Runtime runtime(threads);
  auto outcome = runtime.block_on(std::move(task));
  if (!outcome) throw std::runtime_error("run_task: interrupted");
  if (!*outcome) throw std::runtime_error("run_task: " + outcome->error().message);
  return std::move(**outcome);
}

}  // namespace quorvel::testing
