#pragma once

// The one place where engine errors become Python exceptions.
//
// The module's original functions raise RuntimeError with their fixed prefixes, as they always
// have. The option-taking entry points raise the classes of the package's `quorvel.errors`
// instead, chosen by the error's kind and carrying its details; every class there subclasses
// RuntimeError and the message is the same text. Called with the interpreter lock held.

#include <string_view>

#include "engine/base/error.hpp"
#include "engine/python/py.hpp"

namespace quorvel::py {

// A new exception object for `error` with `prefix` before its message; nullptr with the
// Python error set when even that cannot be built.
PyObject* exception_for(const Error& error, std::string_view prefix, bool classified);

// Sets the exception for `error` and returns nullptr.
PyObject* raise_error(const Error& error, std::string_view prefix, bool classified);

}  // namespace quorvel::py
