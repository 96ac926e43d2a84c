#pragma once

// The checked arguments of `_core._start`.

#include <memory>
#include <optional>
#include <vector>

#include "engine/exec/run_context.hpp"
#include "engine/exec/waves.hpp"
#include "engine/graph/node_spec.hpp"
#include "engine/python/py.hpp"

namespace quorvel::py {

struct RunCall {
  PyObject* source = nullptr;  // borrowed from the call's arguments
  RunInputs inputs;
  std::optional<std::vector<NodeSpec>> specs;  // set when the source is a list of NodeSpec
  RunOptionOverrides overrides;
  bool strict_inputs = false;  // refuse inputs the workflow does not take, rather than warn
  // Whether the caller reads the run's events as they come, or only its outcome.
  bool live = true;
  // Whether a thread of the caller waits for the run: it then gets a runtime of its own, as
  // the module's blocking functions do, instead of the process-wide one.
  bool blocking = false;
};

// Parses (source, inputs=None, timeout=None, retries=None, max_concurrency=None, *,
// strict_inputs=False, live=True, blocking=False); nullopt with TypeError or ValueError set
// naming the argument.
std::optional<RunCall> run_call_args(PyObject* args, PyObject* kwargs, const char* format);

// The run's context from the call's options and the environment; on failure ValueError is set
// (a variable that cannot be read, named in the message).
Result<std::shared_ptr<const RunContext>> run_context_for(const RunCall& call,
                                                          std::shared_ptr<RunObserver> observer);

}  // namespace quorvel::py
