/*
 * Runs a task graph behind a mailbox, so every change and query is handled one message at a time
 * by a single coroutine. GraphHandle methods build a message, send it and, for queries, await a
 * one-shot reply; if the send fails or no reply arrives, they return an empty, false, null or
 * failed result instead. GraphActor::run takes messages in arrival order, passes each to handle,
 * then checks whether enough events have piled up for a snapshot. Changes are reported through
 * emit, which appends to the actor's own event log and offers a copy to the event channel. create
 * builds both channels; spawn starts run on an executor.
 */
#include "engine/graph/actor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <string_view>

#include "engine/base/ids.hpp"
#include "engine/base/runtime.hpp"
#include "engine/base/tracing.hpp"

namespace quorvel {

namespace {

// Target name given to every trace event of this file.
constexpr std::string_view kTarget = "quorvel_graph::actor";

// Merges several lambdas into one callable whose overload set has one operator() per lambda, so
// std::visit can pick the right one for each alternative of a variant.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// --------------------------------------------------------------------------------------
// GraphHandle
//
// g++ 12 miscompiles two forms used naturally here, so both are avoided: a temporary
// converted into a coroutine's parameter inside a co_await expression is destroyed twice
// (messages are built in a named variable first), and a co_await in an if-condition cleans
// up its temporaries by an uninitialised flag (results are named before they are tested).

net::awaitable<std::vector<std::string>> GraphHandle::get_ready() const {
  // An empty list comes back both when nothing is ready and when the actor is gone, so callers
  // cannot tell the two apart from the result.
  auto [reply, answer] = make_oneshot<std::vector<std::string>>();
  GraphMessage message = graph_message::GetReady{std::move(reply)};
  // On a failed send the fallback is returned at once rather than waiting for a reply that was
  // never sent.
  const bool sent = co_await mailbox_.send(std::move(message));
  if (!sent) {
    co_return std::vector<std::string>{};
  }
  // An empty optional here means the reply side was dropped without an answer.
  auto ids = co_await answer.receive();
  co_return ids ? std::move(*ids) : std::vector<std::string>{};
}

// False both when the graph refuses the claim and when the actor is unreachable.
net::awaitable<bool> GraphHandle::claim(std::string node_id) const {
  auto [reply, answer] = make_oneshot<bool>();
  GraphMessage message = graph_message::Claim{std::move(node_id), std::move(reply)};
  const bool sent = co_await mailbox_.send(std::move(message));
  if (!sent) {
    co_return false;
  }
  auto claimed = co_await answer.receive();
  co_return claimed.value_or(false);
}

// Does not wait for the actor to handle it, and ignores the send's result, so a completion sent
// after shutdown is lost without notice.
net::awaitable<void> GraphHandle::complete(std::string node_id, Json output) const {
  GraphMessage message = graph_message::Complete{std::move(node_id), std::move(output)};
  co_await mailbox_.send(std::move(message));
}

net::awaitable<void> GraphHandle::fail(std::string node_id, std::string error) const {
  GraphMessage message = graph_message::Fail{std::move(node_id), std::move(error)};
  co_await mailbox_.send(std::move(message));
}

// Unlike the queries, the two failure paths give different messages: the mailbox refused the send,
// or the reply was dropped.
net::awaitable<Result<void>> GraphHandle::mutate(Mutation mutation) const {
  auto [reply, answer] = make_oneshot<Result<void>>();
  GraphMessage message = graph_message::Mutate{std::move(mutation), std::move(reply)};
  const bool sent = co_await mailbox_.send(std::move(message));
  if (!sent) {
    co_return quorvel::fail("GraphActor has shut down");
  }
  auto result = co_await answer.receive();
  if (!result) co_return quorvel::fail("GraphActor dropped response");
  co_return std::move(*result);
}

net::awaitable<std::optional<GraphSnapshot>> GraphHandle::snapshot() const {
  auto [reply, answer] = make_oneshot<GraphSnapshot>();
  GraphMessage message = graph_message::GetSnapshot{std::move(reply)};
  const bool sent = co_await mailbox_.send(std::move(message));
  if (!sent) {
    co_return std::nullopt;
  }
  co_return co_await answer.receive();
}

// Null when the actor is unreachable or the reply was dropped.
net::awaitable<std::shared_ptr<const NodeSpec>> GraphHandle::spec(std::string node_id) const {
  auto [reply, answer] = make_oneshot<std::shared_ptr<const NodeSpec>>();
  GraphMessage message = graph_message::GetSpec{std::move(node_id), std::move(reply)};
  const bool sent = co_await mailbox_.send(std::move(message));
  if (!sent) {
    co_return nullptr;
  }
  auto spec = co_await answer.receive();
  co_return spec ? std::move(*spec) : nullptr;
}

net::awaitable<std::optional<GraphProgress>> GraphHandle::progress() const {
  auto [reply, answer] = make_oneshot<GraphProgress>();
  GraphMessage message = graph_message::GetProgress{std::move(reply)};
  const bool sent = co_await mailbox_.send(std::move(message));
  if (!sent) {
    co_return std::nullopt;
  }
  co_return co_await answer.receive();
}

// run stops at this message, so messages still queued behind it are never handled.
net::awaitable<void> GraphHandle::shutdown() const {
  GraphMessage message = graph_message::Shutdown{};
  co_await mailbox_.send(std::move(message));
}

// --------------------------------------------------------------------------------------
// GraphActor

GraphActor::GraphActor(TaskGraph graph, Receiver<GraphMessage> mailbox, Sender<GraphEvent> events)
    : event_sender_(std::move(events)), graph_(std::move(graph)), mailbox_(std::move(mailbox)) {}

GraphActor::Parts GraphActor::create(GraphConfig config) {
  auto [mailbox_sender, mailbox] = make_channel<GraphMessage>(kMailboxCapacity);
  auto [event_sender, events] = make_channel<GraphEvent>(kEventChannelCapacity);
  return Parts{
      GraphActor(TaskGraph(std::move(config)), std::move(mailbox), std::move(event_sender)),
      GraphHandle(std::move(mailbox_sender)), std::move(events)};
}

// Takes the actor by value, so the coroutine frame owns the graph, the event log and the mailbox
// for as long as it runs.
net::awaitable<void> GraphActor::run(GraphActor actor) {
  trace::event(trace::Level::Info, kTarget, "GraphActor started",
               {{"run_id", actor.graph_.run_id()}});
  for (;;) {
    std::optional<GraphMessage> message = co_await actor.mailbox_.receive();
    if (!message) co_return;  // every handle is gone and the mailbox is drained
    // Shutdown is caught before handle, so no snapshot check follows it.
    if (std::holds_alternative<graph_message::Shutdown>(*message)) {
      trace::event(trace::Level::Info, kTarget, "GraphActor shutting down",
                   {{"run_id", actor.graph_.run_id()}});
      co_return;
    }
    actor.handle(std::move(*message));
    // Runs after every handled message, including queries, which add no events and so never cross
    // the interval alone.
    actor.apply_snapshot_rule();
  }
}

void GraphActor::spawn(GraphActor actor, const net::any_io_executor& executor) {
  // An exception that escapes run ends the actor; it is only traced here, and the handles then get
  // their fallback results.
  net::co_spawn(executor, run(std::move(actor)), [](std::exception_ptr error) {
    if (error) {
      trace::event(trace::Level::Error, kTarget, "GraphActor stopped by an exception",
                   {{"error", describe_exception(error)}});
    }
  });
}

void GraphActor::handle(GraphMessage message) {
  namespace m = graph_message;
  std::visit(Overloaded{
                 [&](m::Mutate& msg) { handle_mutate(std::move(msg)); },
                 [&](m::GetReady& msg) {
                   auto ids = graph_.ready_ids();
                   if (trace::enabled(trace::Level::Debug, kTarget)) {
                     trace::event(trace::Level::Debug, kTarget, "GetReady",
                                  {{"count", std::to_string(ids.size())}});
                   }
                   msg.reply.send(std::move(ids));  // a requester that left just loses the answer
                 },
                 [&](m::Claim& msg) { msg.reply.send(graph_.claim(msg.node_id)); },
                 [&](m::Complete& msg) {
                   // Wrapped once, so the graph and the NodeCompleted event share a single copy of
                   // the output.
                   auto output = std::make_shared<const Json>(std::move(msg.output));
                   // NodeCompleted only when the graph accepts the completion, but ready is
                   // refreshed and the terminal check runs either way.
                   if (graph_.complete(msg.node_id, output)) {
                     emit(graph_event::NodeCompleted{msg.node_id, std::move(output)});
                   }
                   graph_.refresh_ready();
                   if (graph_.all_terminal()) emit(graph_event::RunCompleted{graph_.run_id()});
                 },
                 [&](m::Fail& msg) {
                   // Dependants are left alone and `ready` is not refreshed: a failure does not
                   // propagate.
                   graph_.fail(msg.node_id, msg.error);
                   // NodeFailed is emitted whatever graph_.fail did with the id.
                   emit(graph_event::NodeFailed{std::move(msg.node_id), std::move(msg.error)});
                 },
                 [&](m::GetSnapshot& msg) { msg.reply.send(graph_.snapshot(events_.size())); },
                 [&](m::Shutdown&) {},  // handled by run()
                 [&](m::GetSpec& msg) { msg.reply.send(graph_.shared_spec(msg.node_id)); },
                 [&](m::GetProgress& msg) {
                   msg.reply.send(GraphProgress{graph_.node_count(), graph_.unfinished_count()});
                 },
             },
             message);
}

void GraphActor::handle_mutate(graph_message::Mutate message) {
  // A rejected mutation leaves the graph untouched: it is traced, reported as MutationRejected and
  // answered with the reason.
  if (auto reason = graph_.check_mutation(message.mutation)) {
    trace::event(trace::Level::Warn, kTarget, "Mutation rejected: " + *reason);
    emit(graph_event::MutationRejected{*reason});
    message.reply.send(quorvel::fail(std::move(*reason)));
    return;
  }
  // The per-change events come first and MutationApplied after them. The reply goes out before
  // ready is refreshed, which is harmless because the next message is only handled after this
  // method returns.
  apply(message.mutation);
  emit(graph_event::MutationApplied{std::move(message.mutation)});
  message.reply.send(Result<void>{});
  graph_.refresh_ready();
}

void GraphActor::apply(const Mutation& mutation) {
  namespace mu = mutation;
  namespace ev = graph_event;
  std::visit(Overloaded{
                 [&](const mu::AddNode& m) {
                   // A dependency name that is not in the graph yet is skipped silently, with no
                   // edge and no event.
                   const NodeIndex added = graph_.add_node(m.spec);
                   // Looked up after the add, so a task naming itself gets a self-loop.
                   for (const auto& dependency : m.spec.depends_on) {
                     if (auto from = graph_.index_of(dependency)) {
                       graph_.add_edge(*from, added);
                       emit(ev::EdgeAdded{dependency, m.spec.id});
                     }
                   }
                   emit(ev::NodeAdded{m.spec.id, m.spec});
                 },
                 [&](const mu::AddEdge& m) {
                   // check_mutation made sure both ends exist.
                   graph_.add_edge(*graph_.index_of(m.from), *graph_.index_of(m.to));
                   emit(ev::EdgeAdded{m.from, m.to});
                 },
                 [&](const mu::RemoveEdge& m) {
                   if (graph_.remove_edge(m.from, m.to)) emit(ev::EdgeRemoved{m.from, m.to});
                 },
                 [&](const mu::ReplaceNode& m) {
                   if (graph_.skip(m.node_id)) emit(ev::NodeSkipped{m.node_id});
                   for (const auto& replacement : m.replacements) {
                     graph_.add_node(replacement);
                     emit(ev::NodeAdded{replacement.id, replacement});
                   }
                 },
                 [&](const mu::InsertBefore& m) {
                   // The edge runs from the new node to the target, so the target now waits for
                   // the inserted node; if the target is unknown, the node is added alone.
                   const NodeIndex added = graph_.add_node(m.spec);
                   emit(ev::NodeAdded{m.spec.id, m.spec});
                   if (auto target = graph_.index_of(m.target)) {
                     graph_.add_edge(added, *target);
                     emit(ev::EdgeAdded{m.spec.id, m.target});
                   }
                 },
                 [&](const mu::Prune& m) {
                   for (const auto& id : graph_.descendants(m.node_id)) {
                     if (graph_.skip(id)) emit(ev::NodeSkipped{id});
                   }
                 },
                 [&](const mu::Hold& m) {
                   // Hold and Release change the graph but emit no event, so the log and snapshots
                   // taken from it do not show them.
                   for (const auto& id : m.node_ids) graph_.hold(id);
                 },
                 [&](const mu::Release& m) {
                   for (const auto& id : m.node_ids) graph_.release(id);
                 },
                 [&](const mu::Discard& m) {
                   for (const auto& id : m.node_ids) {
                     if (graph_.discard(id)) emit(ev::NodeSkipped{id});
                   }
                 },
             },
             mutation);
}

// Takes a snapshot once interval events have been logged since the last one. Example: interval 50,
// last mark 100, 149 events gives since 49 and no snapshot; 150 events gives a snapshot and a new
// mark of 150. SnapshotTaken itself then makes the log 151 events long.
void GraphActor::apply_snapshot_rule() {
  const std::uint64_t interval = graph_.snapshot_interval();
  // An interval of zero turns snapshots off.
  if (interval == 0) return;
  const std::uint64_t count = events_.size();
  // Clamped at zero so that a mark above the count cannot wrap the unsigned difference.
  const std::uint64_t since = count > events_at_snapshot_ ? count - events_at_snapshot_ : 0;
  if (since < interval) return;
  events_at_snapshot_ = count;
  // Kept in last_snapshot_ and shared with the event, so both hold the same snapshot.
  last_snapshot_ = std::make_shared<const GraphSnapshot>(graph_.snapshot(count));
  emit(graph_event::SnapshotTaken{last_snapshot_});
}

void GraphActor::emit(GraphEventKind kind) {
  // Each event is stamped with the time it was emitted, not the time its message was sent.
  GraphEvent event{now_ms(), std::move(kind)};
  events_.push_back(event);
  event_sender_.try_send(std::move(event));  // full or closed: the log keeps it
}

}  // namespace quorvel
