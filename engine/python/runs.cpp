// The arguments of the option-taking entry point the package calls: a workflow path, a
// WorkflowIr or a list of NodeSpec, its inputs, and the run's time-out, retries and cap on
// model calls in flight. The original functions stay as they are.

#include <cmath>
#include <limits>

#include "engine/exec/run_context.hpp"
#include "engine/exec/waves.hpp"
#include "engine/python/errors.hpp"
#include "engine/python/functions.hpp"
#include "engine/python/node_spec.hpp"
#include "engine/python/run_start.hpp"

namespace quorvel::py {
namespace {

// A whole number from `least` up, or nullopt with TypeError/ValueError set naming `arg`.
std::optional<unsigned long long> count_option(PyObject* obj, const char* arg,
                                               unsigned long long least, const char* what) {
  if (PyBool_Check(obj) || !PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int or None, not %s", arg, type_name(obj).c_str());
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow > 0 ||
      (overflow == 0 && value > static_cast<long long>(std::numeric_limits<unsigned>::max()))) {
    PyErr_Format(PyExc_ValueError, "%s must be %s, got a number too large", arg, what);
    return std::nullopt;
  }
  if (overflow < 0 || value < static_cast<long long>(least)) {
    Ref shown(PyObject_Repr(obj));
    PyErr_Format(PyExc_ValueError, "%s must be %s, got %U", arg, what, shown.get());
    return std::nullopt;
  }
  return static_cast<unsigned long long>(value);
}

std::optional<RunOptionOverrides> overrides_arg(PyObject* timeout, PyObject* retries,
                                                PyObject* max_concurrency) {
  RunOptionOverrides overrides;
  if (timeout != nullptr && timeout != Py_None) {
    if (PyBool_Check(timeout) || !(PyLong_Check(timeout) || PyFloat_Check(timeout))) {
      PyErr_Format(PyExc_TypeError, "timeout must be a number of seconds or None, not %s",
                   type_name(timeout).c_str());
      return std::nullopt;
    }
    const double seconds = PyFloat_AsDouble(timeout);
    if (seconds == -1.0 && PyErr_Occurred()) return std::nullopt;
    if (!std::isfinite(seconds) || seconds < 0) {
      Ref shown(PyObject_Repr(timeout));
      PyErr_Format(PyExc_ValueError,
                   "timeout must be a number of seconds from 0 up (0 for none), got %U",
                   shown.get());
      return std::nullopt;
    }
    overrides.timeout_s = seconds;
  }
  if (retries != nullptr && retries != Py_None) {
    auto count = count_option(retries, "retries", 0, "a whole number from 0 up");
    if (!count) return std::nullopt;
    overrides.max_retries = static_cast<unsigned>(*count);
  }
  if (max_concurrency != nullptr && max_concurrency != Py_None) {
    auto count = count_option(max_concurrency, "max_concurrency", 1, "a whole number from 1 up");
    if (!count) return std::nullopt;
    overrides.max_concurrency = static_cast<std::size_t>(*count);
  }
  return overrides;
}

}  // namespace

std::optional<RunCall> run_call_args(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* kwlist[] = {"source",  "inputs",          "timeout",
                                 "retries", "max_concurrency", "strict_inputs",
                                 "live",    "blocking",        nullptr};
  RunCall call;
  PyObject* inputs = nullptr;
  PyObject* timeout = nullptr;
  PyObject* retries = nullptr;
  PyObject* max_concurrency = nullptr;
  int strict_inputs = 0;
  int live = 1;
  int blocking = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &call.source,
                                   &inputs, &timeout, &retries, &max_concurrency, &strict_inputs,
                                   &live, &blocking)) {
    return std::nullopt;
  }
  call.strict_inputs = strict_inputs != 0;
  call.live = live != 0;
  call.blocking = blocking != 0;
  // Options first: a bad one must stop the call before a script runs or a request is sent.
  auto overrides = overrides_arg(timeout, retries, max_concurrency);
  if (!overrides) return std::nullopt;
  call.overrides = *overrides;
  // A path is a str (the package turns os.PathLike into one) and a record a WorkflowIr;
  // anything else is taken as the tasks of a spec run, and checked as such.
  if (!PyUnicode_Check(call.source) && !is_workflow_ir(call.source)) {
    if (inputs != nullptr && inputs != Py_None) {
      PyErr_SetString(PyExc_TypeError, "inputs are not taken by a run of NodeSpec tasks");
      return std::nullopt;
    }
    call.specs = node_specs_arg(call.source, "specs");
    if (!call.specs) return std::nullopt;
    return call;
  }
  auto parsed = text_map_arg(inputs, "inputs");
  if (!parsed) return std::nullopt;
  call.inputs = std::move(*parsed);
  return call;
}

Result<std::shared_ptr<const RunContext>> run_context_for(const RunCall& call,
                                                          std::shared_ptr<RunObserver> observer) {
  auto run = make_run_context(call.overrides, std::move(observer));
  if (!run) PyErr_SetObject(PyExc_ValueError, Ref(to_str(run.error().message)).get());
  return run;
}

}  // namespace quorvel::py
