#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {

// What kind of failure an Error is, so callers can branch on it (the binding maps each kind to
// a Python exception class) without reading the message.
enum class ErrorKind {
  Internal,    // anything not listed below
  Script,      // a workflow script, file or record that cannot be loaded
  Dependency,  // a task that could not run because of another task
  Network,     // an exchange failed before any answer (refused, name, TLS, reset)
  HttpStatus,  // a model service answered with a non-2xx status
  Timeout,     // a request or step ran out of time
  RateLimit,   // a model service asked us to slow down (429, Anthropic's 529)
  Cancelled,   // the run was cancelled
};

// An engine failure: one human-readable message, its kind, for HTTP the status, and for a
// task's failure where it happened. Errors travel as values; nothing in the engine throws
// across a subsystem boundary.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
  long status = 0;                    // the HTTP status for HttpStatus and RateLimit, else 0
  std::optional<double> retry_after;  // seconds the service asked us to wait, when it said
  // Filled in on the way out of a task: its id, the model it asked for, the provider chosen.
  std::string task_id;
  std::string model;
  std::string provider;
  unsigned attempts = 0;  // requests sent, when the failure came from a model call
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

}  // namespace quorvel
