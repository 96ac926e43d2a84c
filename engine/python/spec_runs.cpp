/*
 * Exposes two ways for Python to run a list of node specs, both taking a single "specs" argument
 * converted by node_specs_arg. run_specs blocks until execution_specs_report finishes and turns
 * each task problem into a RuntimeWarning before returning the outputs dict. run_specs_async wraps
 * the same execution in a coroutine for start_async and hands problems back as warning texts in
 * AsyncOutcome rather than warning directly.
 */
#include "engine/exec/spec_run.hpp"
#include "engine/python/async_bridge.hpp"
#include "engine/python/blocking.hpp"
#include "engine/python/functions.hpp"
#include "engine/python/node_spec.hpp"

namespace quorvel::py {

// A failed or never-run task still maps to "" as callers expect, but a RuntimeWarning per
// task says why, so the failure is never silent.
std::string task_problem_text(const TaskProblem& problem) {
  // Shared by both paths, so the text matches: id "a" with error "timeout" gives "quorvel task a:
  // timeout".
  return "quorvel task " + problem.id + ": " + problem.error;
}

// Stops at the first warning Python turns into an exception (as a filter set to "error" does),
// leaving that exception set and skipping the remaining problems.
bool warn_task_problems(const std::vector<TaskProblem>& problems) {
  for (const auto& problem : problems) {
    std::string text = task_problem_text(problem);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return false;
  }
  return true;
}

PyObject* run_specs(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"specs", nullptr};
  PyObject* specs_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run_specs", const_cast<char**>(kwlist),
                                   &specs_obj)) {
    return nullptr;
  }
  auto specs = node_specs_arg(specs_obj, "specs");
  if (!specs) return nullptr;
  // Two failure layers: an empty blocked.result is passed on as nullptr, while the inner Result
  // carries the execution's own error.
  auto blocked = block_on_released(execute_specs_report(std::move(*specs)));
  if (!blocked.result) return nullptr;
  if (!blocked.result->has_value()) {
    return raise_runtime("Execution error: ", blocked.result->error().message);
  }
  const SpecRunReport& report = **blocked.result;
  // Warnings go out before the outputs are converted; if one raises, the outputs are dropped and
  // the call fails.
  if (!warn_task_problems(report.problems)) return nullptr;
  return outputs_to_dict(report.outputs);
}

namespace {

// Owns the moved specs for the coroutine's lifetime; an execution error becomes a failed Result
// with the same prefix the blocking path uses.
net::awaitable<Result<AsyncOutcome>> spec_run_computation(std::vector<NodeSpec> specs) {
  auto report = co_await execute_specs_report(std::move(specs));
  if (!report) co_return fail("Execution error: " + report.error().message);
  AsyncOutcome outcome;
  outcome.outputs = std::move(report->outputs);
  for (const auto& problem : report->problems) {
    outcome.warnings.push_back(task_problem_text(problem));
  }
  co_return outcome;
}

}  // namespace

PyObject* run_specs_async(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"specs", nullptr};
  PyObject* specs_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run_specs_async", const_cast<char**>(kwlist),
                                   &specs_obj)) {
    return nullptr;
  }
  auto specs = node_specs_arg(specs_obj, "specs");
  if (!specs) return nullptr;
  return start_async(spec_run_computation(std::move(*specs)));
}

}  // namespace quorvel::py
