#pragma once

// The blocking-run rule shared by run_specs, run and run_workflow: the interpreter lock is
// released for the whole run, which executes on a multi-threaded runtime built for this call
// and dropped before the lock is taken back. About every 100 ms the waiting thread takes the
// lock just long enough to let Python handle pending signals; when a handler raises (Ctrl-C
// gives KeyboardInterrupt) the run is cancelled by dropping its runtime and the exception
// propagates. A daemon thread that takes the lock back while the interpreter finalises is
// ended by the interpreter with a forced unwind from that point: nothing here may stop it,
// and the runtime is dropped on the way out like any other (its HTTP requests withdrawn).

#include <exception>
#include <optional>
#include <string>

#include "engine/base/runtime.hpp"
#include "engine/python/py.hpp"

namespace quorvel::py {

inline constexpr std::string_view kRuntimeBuildError = "Failed to build the async runtime: ";

// Outcome of a blocking run, seen with the lock held again.
template <class T>
struct Blocked {
  std::optional<Result<T>> result;  // empty: interrupted (Python exception set) or build failed
};

template <class T>
Blocked<T> block_on_released(net::awaitable<Result<T>> run, std::size_t threads = 0) {
  Blocked<T> out;
  std::string build_error;
  bool interrupted = false;
  PyThreadState* state = PyEval_SaveThread();
  try {
    Runtime runtime(threads);
    auto result = runtime.block_on(std::move(run), [&] {
      PyEval_RestoreThread(state);
      interrupted = PyErr_CheckSignals() != 0;
      state = PyEval_SaveThread();
      return interrupted;
    });
    runtime.shutdown();
    if (result) {
      out.result =
          result->has_value() ? std::move(**result) : Result<T>(fail(result->error().message));
    }
  } catch (const std::exception& e) {
    build_error = e.what();
  }
  PyEval_RestoreThread(state);
  if (!interrupted && !out.result) {
    raise_runtime(kRuntimeBuildError, build_error);
  }
  return out;
}

}  // namespace quorvel::py
