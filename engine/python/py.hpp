#pragma once

// Small RAII and conversion helpers over Python's limited C API. Every function here expects
// the interpreter lock to be held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/exec/run_outputs.hpp"

namespace quorvel::py {

// An owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The name of the object's type, for messages ("int", "NodeSpec").
std::string type_name(PyObject* obj);

// Raises TypeError and returns nullopt unless `obj` is a str.
std::optional<std::string> text_arg(PyObject* obj, const char* arg);

// None (or a missing argument) gives an empty optional inside the outer optional.
std::optional<std::optional<std::string>> optional_text_arg(PyObject* obj, const char* arg);

// A str naming a file. Beyond text_arg, a NUL character raises ValueError("embedded null byte")
// as open() does: the system reads a path only up to a NUL, so it would name another file.
std::optional<std::string> path_arg(PyObject* obj, const char* arg);

// None (or a missing argument) gives an empty optional; otherwise as path_arg, with
// optional_text_arg's type message.
std::optional<std::optional<std::string>> optional_path_arg(PyObject* obj, const char* arg);

// A dict of str to str, or None. Raises TypeError naming the argument otherwise.
std::optional<std::vector<std::pair<std::string, std::string>>> text_map_arg(PyObject* obj,
                                                                             const char* arg);

// New str from UTF-8 (undecodable bytes become U+FFFD).
PyObject* to_str(std::string_view text);

// New dict of the run outputs.
PyObject* outputs_to_dict(const RunOutputs& outputs);

// Sets RuntimeError(prefix + message) and returns nullptr.
PyObject* raise_runtime(std::string_view prefix, std::string_view message);

inline PyObject* raise_cpp_error(const char* what) noexcept {
  try {
    return raise_runtime("", what);
  } catch (...) {
    return PyErr_NoMemory();  // even the message could not be built
  }
}

// A C++ exception must never unwind into the interpreter (every function runs with the lock
// held here; runs that release it catch their own): running out of memory becomes
// MemoryError and anything else RuntimeError.
//
// One unwind must pass: a thread that takes the lock back while the interpreter finalises
// is ended by the interpreter with pthread_exit, a forced unwind that runs our destructors
// (a blocking run drops its runtime on the way) and may not be stopped. Swallowing it aborts
// the process, and so would a noexcept frame, which is why this function is not noexcept.
template <auto Fn, class... Args>
PyObject* guarded(Args... args) {
  try {
    return Fn(args...);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_cpp_error(e.what());
  } catch (...) {
    return raise_cpp_error("unknown C++ exception");
  }
}

}  // namespace quorvel::py
