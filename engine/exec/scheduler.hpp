#pragma once

// The executor's view of a graph actor: one asynchronous call per actor message, each
// passing the GraphHandle's answer on unchanged (including its answers once the actor is
// gone: an empty list, false, nothing, or nullopt). Immutable; share it by shared_ptr
// between the dispatcher and the workers, and keep it alive while a call is awaited.

#include <optional>
#include <string>
#include <vector>

#include "engine/graph/actor.hpp"

namespace quorvel {

class Scheduler {
 public:
  explicit Scheduler(GraphHandle handle) : handle_(std::move(handle)) {}

  net::awaitable<std::vector<std::string>> get_ready() const;
  net::awaitable<bool> claim(std::string node_id) const;
  net::awaitable<void> complete(std::string node_id, Json output) const;
  net::awaitable<void> fail(std::string node_id, std::string error) const;
  net::awaitable<std::optional<GraphSnapshot>> snapshot() const;
  // The NodeSpec of one task, without copying the graph; nullopt when unknown or actor gone.
  net::awaitable<std::shared_ptr<const NodeSpec>> spec(std::string node_id) const;
  // Task counts, without copying the graph; nullopt when the actor is gone.
  net::awaitable<std::optional<GraphProgress>> progress() const;

 private:
  GraphHandle handle_;
};

}  // namespace quorvel
