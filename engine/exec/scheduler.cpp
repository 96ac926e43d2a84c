/*
 * Forwards each Scheduler call to its GraphHandle as one coroutine per actor message, awaiting the
 * handle's answer and returning it unchanged.
 */
#include "engine/exec/scheduler.hpp"

namespace quorvel {

net::awaitable<std::vector<std::string>> Scheduler::get_ready() const {
  co_return co_await handle_.get_ready();
}

// node_id is taken by value and moved on, so a temporary passes through without a copy.
net::awaitable<bool> Scheduler::claim(std::string node_id) const {
  co_return co_await handle_.claim(std::move(node_id));
}

net::awaitable<void> Scheduler::complete(std::string node_id, Json output) const {
  co_await handle_.complete(std::move(node_id), std::move(output));
}

net::awaitable<void> Scheduler::fail(std::string node_id, std::string error) const {
  co_await handle_.fail(std::move(node_id), std::move(error));
}

net::awaitable<std::optional<GraphSnapshot>> Scheduler::snapshot() const {
  co_return co_await handle_.snapshot();
}

net::awaitable<std::shared_ptr<const NodeSpec>> Scheduler::spec(std::string node_id) const {
  co_return co_await handle_.spec(std::move(node_id));
}

net::awaitable<std::optional<GraphProgress>> Scheduler::progress() const {
  co_return co_await handle_.progress();
}

}  // namespace quorvel
