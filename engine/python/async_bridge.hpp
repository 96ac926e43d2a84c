#pragma once

// Runs engine computations on the process-wide runtime and hands their results to asyncio.
//
// The future is created on the calling thread's running loop; the result (or exception) is
// delivered on the loop's own thread through call_soon_threadsafe, unless the future was
// cancelled meanwhile. Cancelling the future cancels the computation at its next suspension
// point. An exception escaping the computation completes the future with RuntimeError. The
// shared runtime is created on first use and stopped at interpreter exit, before the
// interpreter finalises.

#include <memory>
#include <optional>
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
// (no running loop: asyncio's own RuntimeError, and nothing is started).
PyObject* start_async(AsyncComputation computation);

struct CancelHandle;

// A computation started on the shared runtime with nobody awaiting it; cancel() asks for its
// terminal cancellation from any thread, and does nothing once it ended or the runtime is gone.
class Detached {
 public:
  explicit Detached(std::weak_ptr<CancelHandle> handle) : handle_(std::move(handle)) {}
  void cancel() const;

 private:
  std::weak_ptr<CancelHandle> handle_;
};

// Starts `work` on the shared runtime (created on first use); nullopt with a Python exception
// set when there is none. An exception escaping `work` is dropped: it reports its own outcome.
std::optional<Detached> start_detached(net::awaitable<void> work);

}  // namespace quorvel::py
