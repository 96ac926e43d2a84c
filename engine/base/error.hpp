#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quorvel {

// An engine failure: one human-readable message, no code. Errors travel as values; nothing
// in the engine throws across a subsystem boundary.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace quorvel
