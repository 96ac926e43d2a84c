/*
 * Runs a single cluster peer with no networking. PeerNode keeps its role and term behind separate
 * RwLocks and keeps a bounded outbox channel whose sender and receiver are both held by the node.
 * become_coordinator sets the role, reads the term and queues an announcement, and drain_outbox
 * takes whatever is queued without waiting. run_peer builds a node from defaults, prints its
 * address, makes it coordinator when it has no seed, then waits for the interrupt.
 */
#include "engine/cluster/node.hpp"

#include <fmt/format.h>

#include "engine/base/ids.hpp"
#include "engine/base/tracing.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kTarget = "quorvel_cluster::node";

// Flushing after each line makes it appear at once even when err is buffered.
void write_line(std::FILE* err, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

}  // namespace

NodeConfig NodeConfig::defaults() {
  NodeConfig config;
  config.node_id = new_run_id();
  return config;
}

PeerNode::PeerNode(NodeConfig config)
    : config_(std::move(config)),
      role_(std::make_shared<RwLock<NodeRole>>(NodeRole::Member)),
      term_(std::make_shared<RwLock<std::uint64_t>>(0)) {
  // A send waits once kOutboxCapacity messages are queued and not yet drained.
  auto [tx, rx] = make_channel<PeerMessage>(kOutboxCapacity);
  outbox_tx_ = std::move(tx);
  outbox_rx_ = std::move(rx);
}

net::awaitable<NodeRole> PeerNode::role() const { co_return *co_await role_->read(); }

net::awaitable<std::uint64_t> PeerNode::term() const { co_return *co_await term_->read(); }

net::awaitable<void> PeerNode::become_coordinator() {
  // The write guard lives until the coroutine ends, so readers of the role wait until the
  // announcement is queued.
  auto role = co_await role_->write();
  *role = NodeRole::Coordinator;
  std::uint64_t term = *co_await term_->read();
  trace::event(trace::Level::Info, kTarget, "Became coordinator", {{"node_id", config_.node_id}});
  PeerMessage message{CoordinatorAnnouncement{config_.node_id, term}, new_run_id(), config_.node_id,
                      std::nullopt, now_ms()};
  co_await outbox_tx_.send(std::move(message));
}

std::vector<PeerMessage> PeerNode::drain_outbox() {
  std::vector<PeerMessage> out;
  while (auto m = outbox_rx_.try_receive()) out.push_back(std::move(*m));
  return out;
}

net::awaitable<void> run_peer(std::string listen_addr, std::optional<std::string> join,
                              std::shared_ptr<Notify> interrupt, std::FILE* err) {
  NodeConfig config = NodeConfig::defaults();
  config.listen_addr = std::move(listen_addr);
  if (join) config.seeds.push_back(std::move(*join));
  PeerNode node(std::move(config));

  write_line(err, fmt::format("Peer node listening on {}\n", node.config().listen_addr));
  // Nothing shown changes the term, so the announcement carries term 0.
  if (node.config().seeds.empty()) co_await node.become_coordinator();
  // With a null interrupt, the node shuts down right away.
  if (interrupt) {
    // The awaited value goes through a named variable: g++ 12 mishandles the temporaries of
    // a co_await used directly as a condition.
    for (;;) {
      // A false result starts another 24-hour wait; only a true one ends the loop.
      const bool interrupted = co_await interrupt->wait_for(std::chrono::hours(24));
      if (interrupted) break;
    }
  }
  write_line(err, "Peer node shutting down\n");
}

}  // namespace quorvel
