#pragma once

// Runs engine computations on the process-wide runtime and hands their results to asyncio.
//
// The future is created on the calling thread's running loop; the result (or exception) is
// delivered on the loop's own thread through call_soon_threadsafe, unless the future was
// cancelled meanwhile. Cancelling the future cancels the computation at its next suspension
// point. An exception escaping the computation completes the future with RuntimeError. The
// shared runtime is created on first use and stopped at interpreter exit, before the
// interpreter finalises.

#include <string>
#include <vector>

#include "engine/base/runtime.hpp"
#include "engine/exec/run_outputs.hpp"
#include "engine/python/py.hpp"

namespace quorvel::py {

struct AsyncOutcome {
  RunOutputs outputs;
  std::vector<std::string> warnings;  // each becomes a RuntimeWarning on the loop's thread
};

// Error messages are final: they become the RuntimeError's text unchanged.
using AsyncComputation = net::awaitable<Result<AsyncOutcome>>;

// A new asyncio future completed by `computation`, or nullptr with a Python exception set
// (no running loop: asyncio's own RuntimeError, and nothing is started). A failure becomes
// RuntimeError, or with `classified` the exception errors.hpp chooses for its kind.
PyObject* start_async(AsyncComputation computation, bool classified = false);

}  // namespace quorvel::py
