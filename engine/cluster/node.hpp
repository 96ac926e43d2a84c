#pragma once

// The cluster peer node. It opens no socket: the listening address is only announced on
// standard error, and a node that joins nobody makes itself coordinator and queues its
// announcement in its own outbox.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/async.hpp"

namespace quorvel {

struct NodeConfig {
  std::string node_id;  // default: a fresh version-4 UUID
  std::string listen_addr = "0.0.0.0:7000";
  std::vector<std::string> seeds;  // peer addresses to join
  static NodeConfig defaults();
};

enum class NodeRole { Coordinator, Member };

struct CoordinatorAnnouncement {
  std::string node_id;
  std::uint64_t term = 0;
};

using PeerPayload = std::variant<CoordinatorAnnouncement>;

struct PeerMessage {
  PeerPayload payload;
  std::string id;                 // a fresh version-4 UUID per message
  std::string from;               // the sender's node_id
  std::optional<std::string> to;  // absent in every message built here
  std::uint64_t sent_at = 0;      // now_ms when built
};

class PeerNode {
 public:
  static constexpr std::size_t kOutboxCapacity = 1024;

  // Builds the node; starts nothing.
  explicit PeerNode(NodeConfig config);

  const NodeConfig& config() const { return config_; }
  net::awaitable<NodeRole> role() const;
  net::awaitable<std::uint64_t> term() const;

  // Sets the role to Coordinator and queues a CoordinatorAnnouncement carrying the current
  // term, holding the role's write lock throughout; waits while the outbox is full.
  net::awaitable<void> become_coordinator();

  // Messages queued so far (nothing here reads the outbox; tests look at it).
  std::vector<PeerMessage> drain_outbox();

 private:
  NodeConfig config_;
  std::shared_ptr<RwLock<NodeRole>> role_;
  std::shared_ptr<RwLock<std::uint64_t>> term_;
  Sender<PeerMessage> outbox_tx_;
  Receiver<PeerMessage> outbox_rx_;
};

// Runs a node until `interrupt` is notified (Ctrl-C, as the caller sees it), writing its
// lines to `err`. A null `interrupt` means the signal could not be installed: the node does
// not wait. Never fails.
net::awaitable<void> run_peer(std::string listen_addr, std::optional<std::string> join,
                              std::shared_ptr<Notify> interrupt, std::FILE* err = stderr);

}  // namespace quorvel
