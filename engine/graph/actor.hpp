#pragma once

// The graph actor: one coroutine that owns a run's TaskGraph and serialises every read and
// change of it. Everyone else holds a GraphHandle (a sender on the actor's bounded mailbox)
// and waits on a one-shot reply where a message has one. The actor keeps an append-only
// event log, offers each event on a bounded event channel without waiting (a full or closed
// channel loses it there only), and takes a snapshot every `snapshot_interval` events.
//
// The actor never fails a request: unknown ids give false, an empty answer or a rejection
// text. It stops on Shutdown (dropping the messages queued behind it, unanswered) or when
// every GraphHandle is gone and the mailbox has been drained. When the event receiver sees
// the end of the stream, the actor has stopped and its mailbox is closed.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/async.hpp"
#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/graph/mutation.hpp"
#include "engine/graph/node_spec.hpp"
#include "engine/graph/task_graph.hpp"

namespace quorvel {

inline constexpr std::size_t kMailboxCapacity = 1024;
inline constexpr std::size_t kEventChannelCapacity = 4096;

namespace graph_event {
struct NodeAdded {
  std::string node_id;
  NodeSpec spec;
};
struct NodeCompleted {
  std::string node_id;
  std::shared_ptr<const Json> output;  // never null; the same value the node holds
};
struct NodeFailed {
  std::string node_id;
  std::string error;
};
struct NodeSkipped {
  std::string node_id;
};
struct EdgeAdded {
  std::string from;
  std::string to;
};
struct EdgeRemoved {
  std::string from;
  std::string to;
};
struct MutationApplied {
  Mutation mutation;
};
struct MutationRejected {
  std::string reason;
};
// Shared and immutable: the log, the channel and the actor's last snapshot hold one copy.
struct SnapshotTaken {
  std::shared_ptr<const GraphSnapshot> snapshot;
};
struct RunCompleted {
  std::string run_id;
};
}  // namespace graph_event

using GraphEventKind =
    std::variant<graph_event::NodeAdded, graph_event::NodeCompleted, graph_event::NodeFailed,
                 graph_event::NodeSkipped, graph_event::EdgeAdded, graph_event::EdgeRemoved,
                 graph_event::MutationApplied, graph_event::MutationRejected,
                 graph_event::SnapshotTaken, graph_event::RunCompleted>;

struct GraphEvent {
  std::uint64_t at = 0;  // now_ms() when the event was built
  GraphEventKind kind;
};

// How far a run has come, without copying the graph.
struct GraphProgress {
  std::size_t nodes = 0;
  std::size_t unfinished = 0;  // Pending, Running or Held
};

namespace graph_message {
struct Mutate {
  Mutation mutation;
  OneShotSender<Result<void>> reply;
};
struct GetReady {
  OneShotSender<std::vector<std::string>> reply;
};
struct Claim {
  std::string node_id;
  OneShotSender<bool> reply;
};
struct Complete {
  std::string node_id;
  Json output;
};
struct Fail {
  std::string node_id;
  std::string error;
};
struct GetSnapshot {
  OneShotSender<GraphSnapshot> reply;
};
struct Shutdown {};
// The NodeSpec of one task (null when unknown), so a dispatcher need not copy the graph.
struct GetSpec {
  std::string node_id;
  OneShotSender<std::shared_ptr<const NodeSpec>> reply;
};
struct GetProgress {
  OneShotSender<GraphProgress> reply;
};
}  // namespace graph_message

using GraphMessage =
    std::variant<graph_message::Mutate, graph_message::GetReady, graph_message::Claim,
                 graph_message::Complete, graph_message::Fail, graph_message::GetSnapshot,
                 graph_message::Shutdown, graph_message::GetSpec, graph_message::GetProgress>;

// A cheap, copyable way to reach one actor; copies share the mailbox. Every operation waits
// while the mailbox is full, then for the reply where there is one; none has a time limit.
// Safe to use from any thread. When the actor is gone (mailbox closed, or the reply dropped
// unanswered) each answers as noted. Cancelling the awaiting coroutine throws
// boost::system::system_error (operation_aborted); a message already sent stays sent.
class GraphHandle {
 public:
  explicit GraphHandle(Sender<GraphMessage> mailbox) : mailbox_(std::move(mailbox)) {}

  // Actor gone: empty list.
  net::awaitable<std::vector<std::string>> get_ready() const;
  // Actor gone: false.
  net::awaitable<bool> claim(std::string node_id) const;
  // Actor gone: nothing happens.
  net::awaitable<void> complete(std::string node_id, Json output) const;
  net::awaitable<void> fail(std::string node_id, std::string error) const;
  // The rejection text, or "GraphActor has shut down" when the message could not be sent,
  // "GraphActor dropped response" when the reply never came.
  net::awaitable<Result<void>> mutate(Mutation mutation) const;
  // Actor gone: nullopt.
  net::awaitable<std::optional<GraphSnapshot>> snapshot() const;
  // Unknown id or actor gone: null.
  net::awaitable<std::shared_ptr<const NodeSpec>> spec(std::string node_id) const;
  // Actor gone: nullopt.
  net::awaitable<std::optional<GraphProgress>> progress() const;
  // Asks the actor to stop; messages queued behind this one are dropped unanswered.
  net::awaitable<void> shutdown() const;

 private:
  // Sender::send does not change the Sender; it is only not const-qualified.
  mutable Sender<GraphMessage> mailbox_;
};

class GraphActor {
 public:
  struct Parts;

  // The actor with an empty graph, the first handle and the event receiver. Fill the graph
  // with graph().build(...) before starting the actor.
  static Parts create(GraphConfig config);

  GraphActor(GraphActor&&) noexcept = default;
  GraphActor& operator=(GraphActor&&) noexcept = default;

  // Only for filling the graph before the actor runs.
  TaskGraph& graph() { return graph_; }

  // Handles messages until Shutdown or until the mailbox is closed and empty. Owns the actor
  // (and so the graph, the log and the event sender) for its whole life.
  static net::awaitable<void> run(GraphActor actor);
  // Starts run() as a detached task on `executor`; an exception that escapes it (none is
  // expected) is logged at ERROR.
  static void spawn(GraphActor actor, const net::any_io_executor& executor);

 private:
  GraphActor(TaskGraph graph, Receiver<GraphMessage> mailbox, Sender<GraphEvent> events);

  void handle(GraphMessage message);
  void handle_mutate(graph_message::Mutate message);
  void apply(const Mutation& mutation);
  void apply_snapshot_rule();
  void emit(GraphEventKind kind);

  // Declared before the mailbox so that it is destroyed after it: once the event stream has
  // ended, the mailbox is already closed.
  Sender<GraphEvent> event_sender_;
  TaskGraph graph_;
  std::vector<GraphEvent> events_;
  std::shared_ptr<const GraphSnapshot> last_snapshot_;
  std::uint64_t events_at_snapshot_ = 0;
  Receiver<GraphMessage> mailbox_;
};

struct GraphActor::Parts {
  GraphActor actor;
  GraphHandle handle;
  Receiver<GraphEvent> events;
};

}  // namespace quorvel
