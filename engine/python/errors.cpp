/*
 * Turns engine errors into Python exception objects. Unclassified calls give a plain RuntimeError
 * whose text is the prefix followed by the message. Classified calls import quorvel.errors and
 * pick a class from the error kind; a failed task is forced to TaskError. For every class except
 * QuorvelError and WorkflowError, the task details are passed as keyword arguments. raise_error
 * builds the exception through exception_for and sets it as the current exception.
 */
#include "engine/python/errors.hpp"

#include <string>

namespace quorvel::py {
namespace {

const char* class_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Script:
      return "WorkflowError";
    case ErrorKind::RateLimit:
      return "RateLimitError";
    case ErrorKind::Timeout:
      return "RequestTimeout";
    case ErrorKind::Network:
    case ErrorKind::HttpStatus:
    case ErrorKind::Dependency:
      return "TaskError";
    case ErrorKind::Cancelled:
    case ErrorKind::Internal:
      break;
  }
  // Cancelled, Internal and any unlisted kind end here as QuorvelError.
  return "QuorvelError";
}

bool is_task_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::RateLimit:
    case ErrorKind::Timeout:
    case ErrorKind::Network:
    case ErrorKind::HttpStatus:
    case ErrorKind::Dependency:
      return true;
    default:
      return false;
  }
}

// A failed task is a TaskError whatever went wrong inside it, so that callers can always read
// which task it was.
const char* class_for(const Error& error) {
  // A Script error with task_id "t1" becomes TaskError rather than WorkflowError; with an empty
  // task_id it stays WorkflowError.
  if (!error.task_id.empty() && !is_task_class(error.kind)) return "TaskError";
  return class_name(error.kind);
}

// Takes ownership of `value` and releases it even when insertion fails; a null value means the
// conversion already failed with its Python error set.
bool set_keyword(PyObject* kwargs, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  Ref owned(value);
  return PyDict_SetItemString(kwargs, key, owned.get()) == 0;
}

PyObject* runtime_error(const std::string& text) {
  Ref message(to_str(text));
  if (!message) return nullptr;
  return PyObject_CallFunctionObjArgs(PyExc_RuntimeError, message.get(), nullptr);
}

}  // namespace

PyObject* exception_for(const Error& error, std::string_view prefix, bool classified) {
  std::string text;
  text.reserve(prefix.size() + error.message.size());
  text.append(prefix).append(error.message);
  if (!classified) return runtime_error(text);

  Ref module(PyImport_ImportModule("quorvel.errors"));
  if (!module) return nullptr;
  const char* name = class_for(error);
  Ref type(PyObject_GetAttrString(module.get(), name));
  if (!type) return nullptr;
  // "N" takes the string's reference; a failed conversion makes the tuple null too.
  Ref args(Py_BuildValue("(N)", to_str(text)));
  Ref kwargs(PyDict_New());
  if (!args || !kwargs) return nullptr;
  if (std::string_view(name) != "QuorvelError" && std::string_view(name) != "WorkflowError") {
    // A status of 0 means there is none and is passed as None.
    PyObject* status = error.status != 0 ? PyLong_FromLong(error.status) : Py_NewRef(Py_None);
    if (!set_keyword(kwargs.get(), "task_id", to_str(error.task_id)) ||
        !set_keyword(kwargs.get(), "model", to_str(error.model)) ||
        !set_keyword(kwargs.get(), "provider", to_str(error.provider)) ||
        !set_keyword(kwargs.get(), "status", status)) {
      return nullptr;
    }
    if (std::string_view(name) == "RateLimitError") {
      PyObject* wait =
          error.retry_after ? PyFloat_FromDouble(*error.retry_after) : Py_NewRef(Py_None);
      if (!set_keyword(kwargs.get(), "retry_after", wait)) return nullptr;
    }
  }
  return PyObject_Call(type.get(), args.get(), kwargs.get());
}

PyObject* raise_error(const Error& error, std::string_view prefix, bool classified) {
  Ref exception(exception_for(error, prefix, classified));
  // The exception is set under the instance's own class; when building it failed, the error from
  // that failure is left set instead.
  if (exception)
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

}  // namespace quorvel::py
