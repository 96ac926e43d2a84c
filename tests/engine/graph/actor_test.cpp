/*
 * Tests a graph actor that owns a task graph by driving it through GraphHandle requests from
 * coroutines, each run to completion on its own Runtime, and reading back the event stream the
 * actor emits. Helpers build and spawn an actor from node specs, replay lists of completes, fails
 * and mutations, and render every event as a short string, so expected sequences compare as plain
 * text. Table-driven cases check events, the ready set, rejection messages and node statuses.
 * Further tests cover snapshots, requests after shutdown, dropped replies, concurrent claims,
 * stopping when handles drop, and trace lines captured by a CapturingSink.
 */
#include "engine/graph/actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/runtime.hpp"
#include "engine/base/tracing.hpp"
#include "tests/support/node_specs.hpp"

namespace quorvel {
namespace {

// Merges several lambdas into one callable, so std::visit calls the lambda whose parameter type
// matches the active alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Runs the task on a fresh Runtime with `threads` threads. On interruption or failure it records a
// non-fatal gtest failure and returns a default T, so the test keeps going and its later
// expectations show what went wrong.
template <class T>
T block_on(net::awaitable<T> task, std::size_t threads = 2) {
  Runtime rt(threads);
  auto result = rt.block_on(std::move(task));
  // Two layers are checked: an empty outer result means the runtime was interrupted, and a false
  // inner one carries an error whose message is reported.
  if (!result || !*result) {
    ADD_FAILURE() << (result ? (*result).error().message : "interrupted");
    return T{};
  }
  // The double dereference unwraps both layers; the move hands the value out without copying it.
  return std::move(**result);
}

using testing::spec;

// g++ 12 mishandles temporaries around co_await: a braced initializer list inside a co_await
// expression does not compile ("array used as initializer"), a temporary converted into a
// coroutine's parameter there is destroyed twice, and a co_await in an if-condition cleans
// up by an uninitialised flag. Values are built before (here, or in a named variable) and
// results are named before they are tested.
Json content(const std::string& text) { return Json{{"content", text}}; }

// Renders each event as Name(fields) so whole sequences can be compared as strings; a missing
// alternative here would stop std::visit from compiling.
std::string describe(const GraphEventKind& kind) {
  namespace ev = graph_event;
  return std::visit(
      Overloaded{
          [](const ev::NodeAdded& e) { return "NodeAdded(" + e.node_id + ")"; },
          [](const ev::NodeCompleted& e) {
            // The output JSON is dumped, so a completion built by content("a") reads
            // {"content":"a"} in the expectations.
            return "NodeCompleted(" + e.node_id + ": " + e.output->dump() + ")";
          },
          [](const ev::NodeFailed& e) { return "NodeFailed(" + e.node_id + ": " + e.error + ")"; },
          [](const ev::NodeSkipped& e) { return "NodeSkipped(" + e.node_id + ")"; },
          [](const ev::EdgeAdded& e) { return "EdgeAdded(" + e.from + ", " + e.to + ")"; },
          [](const ev::EdgeRemoved& e) { return "EdgeRemoved(" + e.from + ", " + e.to + ")"; },
          [](const ev::MutationApplied& e) {
            // Only the mutation's variant index is shown; the tables rely on AddNode being 0,
            // AddEdge 1, RemoveEdge 2, ReplaceNode 3, InsertBefore 4, Prune 5, Hold 6, Release 7
            // and Discard 8.
            return "MutationApplied(" + std::to_string(e.mutation.index()) + ")";
          },
          [](const ev::MutationRejected& e) { return "MutationRejected(" + e.reason + ")"; },
          [](const ev::SnapshotTaken& e) {
            // The snapshot's event_count is shown, which is how the interval test sees where each
            // snapshot fell in the stream.
            return "SnapshotTaken(" + std::to_string(e.snapshot->event_count) + ")";
          },
          [](const ev::RunCompleted& e) { return "RunCompleted(" + e.run_id + ")"; },
      },
      kind);
}

// Events offered so far. Exact after any request with a reply: the actor emits an event
// before it handles the next message.
std::vector<std::string> drain(Receiver<GraphEvent>& events) {
  std::vector<std::string> out;
  while (auto event = events.try_receive()) out.push_back(describe(event->kind));
  return out;
}

// Bundles what a test keeps after spawning: the handle for requests and the receiver for the event
// stream.
struct Started {
  GraphHandle handle;
  Receiver<GraphEvent> events;
};

// Builds the graph from `specs` before spawning, because graph() is only reachable on the actor
// before spawn takes it over. Every expectation string depends on the run id "run-1"; an interval
// of 0 produces no snapshots, as the snapshot test shows.
Started start(const net::any_io_executor& executor, const std::vector<NodeSpec>& specs,
              std::uint64_t snapshot_interval = 0) {
  auto parts = GraphActor::create(GraphConfig{"run-1", snapshot_interval});
  parts.actor.graph().build(specs);
  GraphActor::spawn(std::move(parts.actor), executor);
  return Started{std::move(parts.handle), std::move(parts.events)};
}

// The order of ready ids is not fixed, so they are compared as a set, which also folds duplicates.
std::set<std::string> as_set(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// Test-only command: completes the node with content(id), so the event string names the id twice.
struct CompleteOp {
  std::string id;
};
// Test-only command: fails the node with the fixed error "boom".
struct FailOp {
  std::string id;
};
using Op = std::variant<Mutation, CompleteOp, FailOp>;

// Takes the handle and the op by value, so the coroutine owns both across its suspensions. A
// mutation's result is ignored here; play checks rejections itself.
net::awaitable<void> perform(GraphHandle handle, Op op) {
  if (auto* m = std::get_if<Mutation>(&op)) {
    co_await handle.mutate(std::move(*m));
  } else if (auto* c = std::get_if<CompleteOp>(&op)) {
    co_await handle.complete(c->id, content(c->id));
  } else {
    co_await handle.fail(std::get<FailOp>(op).id, "boom");
  }
}

// What play saw after the ops: event strings, the last rejection message, the ready set, and the
// status of every node in a final snapshot.
struct Outcome {
  std::vector<std::string> events;
  std::optional<std::string> rejection;
  std::set<std::string> ready;
  std::map<std::string, NodeStatus> statuses;
};

// Runs `before` (its events are dropped), then `ops`, and reports what followed.
net::awaitable<Outcome> play(std::vector<NodeSpec> specs, std::vector<Op> before,
                             std::vector<Op> ops, std::uint64_t snapshot_interval = 0) {
  auto executor = co_await net::this_coro::executor;
  Started actor = start(executor, specs, snapshot_interval);
  for (auto& op : before) co_await perform(actor.handle, std::move(op));
  // A request with a reply, used as a barrier: once it returns, every event from `before` has been
  // emitted, so the drain below removes exactly those.
  co_await actor.handle.get_ready();
  drain(actor.events);

  Outcome out;
  for (auto& op : ops) {
    if (auto* m = std::get_if<Mutation>(&op)) {
      Result<void> result = co_await actor.handle.mutate(std::move(*m));
      // Only a rejection writes here, so a later accepted mutation does not clear an earlier
      // message.
      if (!result) out.rejection = result.error().message;
    } else {
      co_await perform(actor.handle, std::move(op));
    }
  }
  // This reply is also the barrier that makes the following drain hold every event caused by
  // `ops`.
  out.ready = as_set(co_await actor.handle.get_ready());
  out.events = drain(actor.events);
  auto snapshot = co_await actor.handle.snapshot();
  // An empty snapshot leaves statuses empty, and the tests' statuses[id] lookups then read a
  // default-constructed value.
  if (snapshot) {
    // The key is converted to std::string explicitly because the map is keyed by std::string.
    for (const auto& [id, state] : snapshot->nodes) out.statuses[std::string(id)] = state.status;
  }
  co_return out;
}

using Statuses = std::map<std::string, NodeStatus>;
// Short names for the statuses the tables use most.
constexpr auto kPending = NodeStatus::Pending;
constexpr auto kCompleted = NodeStatus::Completed;

// Each case starts a fresh actor with no `before` ops and compares the full event list and the
// final ready set.
TEST(GraphActorTest, CompleteAndFailEmitTheirEvents) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> specs;
    std::vector<Op> ops;
    std::vector<std::string> events;
    std::set<std::string> ready;
  };
  // First case traced: b waits on a; completing a emits its event and makes b ready; completing b
  // empties the ready set and ends the run with RunCompleted(run-1).
  const std::vector<Case> cases = {
      {"completing the last task completes the run",
       {spec("a"), spec("b", {"a"})},
       {CompleteOp{"a"}, CompleteOp{"b"}},
       {R"(NodeCompleted(a: {"content":"a"}))", R"(NodeCompleted(b: {"content":"b"}))",
        "RunCompleted(run-1)"},
       {}},
      // b was ready and stays there: Fail does not refresh `ready`.
      {"failing the last task does not",
       {spec("a"), spec("b")},
       {CompleteOp{"a"}, FailOp{"b"}},
       {R"(NodeCompleted(a: {"content":"a"}))", "NodeFailed(b: boom)"},
       {"b"}},
      {"unknown ids",
       {spec("a")},
       {CompleteOp{"ghost"}, FailOp{"ghost"}},
       {"NodeFailed(ghost: boom)"},
       {"a"}},
      // Fail leaves `ready` alone; a Complete, even of an unknown id, refreshes it.
      {"complete of an unknown id refreshes ready",
       {spec("a")},
       {FailOp{"a"}, CompleteOp{"ghost"}},
       {"NodeFailed(a: boom)", "RunCompleted(run-1)"},
       {}},
      {"a failed task can still complete",
       {spec("a")},
       {FailOp{"a"}, CompleteOp{"a"}},
       {"NodeFailed(a: boom)", R"(NodeCompleted(a: {"content":"a"}))", "RunCompleted(run-1)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // block_on returns a default Outcome on failure, so the expectations below still run and show
    // the difference.
    Outcome out = block_on(play(c.specs, {}, c.ops));
    EXPECT_EQ(out.events, c.events);
    EXPECT_EQ(out.ready, c.ready);
  }
}

// Each case applies one mutation after its `before` ops and checks the events, any rejection, the
// ready set, chosen statuses, and the warning logged on rejection.
TEST(GraphActorTest, MutationsApplyWithTheirEvents) {
  using namespace mutation;
  // Must match the actor's rejection text exactly, including the U+2192 arrow.
  const std::string cycle = "Edge b \u2192 a would create a cycle";
  struct Case {
    const char* name;
    std::vector<NodeSpec> specs;
    std::vector<Op> before;
    Mutation mutation;
    std::vector<std::string> events;
    std::optional<std::string> rejection;
    std::set<std::string> ready;
    Statuses statuses;  // checked for these ids only
  };
  // Prune case traced: a fails, b depends on a, c on b. Pruning a skips b and c, a stays Failed,
  // and only the independent d is ready.
  const std::vector<Case> cases = {
      {"AddNode whose dependency completed",
       {spec("a")},
       {CompleteOp{"a"}},
       AddNode{spec("n", {"a"})},
       {"EdgeAdded(a, n)", "NodeAdded(n)", "MutationApplied(0)"},
       std::nullopt,
       {"n"},
       {{"n", kPending}}},
      {"AddNode skips the edge of an unknown dependency",
       {spec("a")},
       {},
       AddNode{spec("n", {"ghost", "a"})},
       {"EdgeAdded(a, n)", "NodeAdded(n)", "MutationApplied(0)"},
       std::nullopt,
       {"a"},
       {{"n", kPending}}},
      {"AddEdge changes shape, not readiness",
       {spec("a"), spec("b")},
       {},
       AddEdge{"a", "b"},
       {"EdgeAdded(a, b)", "MutationApplied(1)"},
       std::nullopt,
       {"a", "b"},
       {}},
      {"AddEdge closing a cycle is rejected",
       {spec("a"), spec("b", {"a"})},
       {},
       AddEdge{"b", "a"},
       {"MutationRejected(" + cycle + ")"},
       cycle,
       {"a"},
       {}},
      {"RemoveEdge of an edge",
       {spec("a"), spec("b", {"a"})},
       {},
       RemoveEdge{"a", "b"},
       {"EdgeRemoved(a, b)", "MutationApplied(2)"},
       std::nullopt,
       {"a"},
       {}},
      {"RemoveEdge of no edge",
       {spec("a"), spec("b")},
       {},
       RemoveEdge{"b", "a"},
       {"MutationApplied(2)"},
       std::nullopt,
       {"a", "b"},
       {}},
      {"ReplaceNode reusing the replaced id",
       {spec("a"), spec("x")},
       {},
       ReplaceNode{"x", {spec("x", {"a"}), spec("y")}},
       {"NodeSkipped(x)", "NodeAdded(x)", "NodeAdded(y)", "MutationApplied(3)"},
       std::nullopt,
       {"a", "y"},
       {{"x", kPending}}},
      {"ReplaceNode of a completed task only adds",
       {spec("a")},
       {CompleteOp{"a"}},
       ReplaceNode{"a", {spec("r")}},
       {"NodeAdded(r)", "MutationApplied(3)"},
       std::nullopt,
       {"r"},
       {{"a", kCompleted}}},
      {"ReplaceNode leaves dependants waiting",
       {spec("a"), spec("b", {"a"})},
       {},
       ReplaceNode{"a", {spec("r")}},
       {"NodeSkipped(a)", "NodeAdded(r)", "MutationApplied(3)"},
       std::nullopt,
       {"r"},
       {{"a", NodeStatus::Skipped}, {"b", kPending}}},
      {"InsertBefore",
       {spec("t")},
       {},
       InsertBefore{"t", spec("p")},
       {"NodeAdded(p)", "EdgeAdded(p, t)", "MutationApplied(4)"},
       std::nullopt,
       {"t", "p"},
       {}},
      {"InsertBefore an unknown target",
       {spec("t")},
       {},
       InsertBefore{"ghost", spec("p")},
       {"NodeAdded(p)", "MutationApplied(4)"},
       std::nullopt,
       {"t", "p"},
       {}},
      {"Prune skips what is not terminal yet",
       {spec("a"), spec("b", {"a"}), spec("c", {"b"}), spec("d")},
       {FailOp{"a"}},
       Prune{"a"},
       {"NodeSkipped(b)", "NodeSkipped(c)", "MutationApplied(5)"},
       std::nullopt,
       {"d"},
       {{"a", NodeStatus::Failed}, {"b", NodeStatus::Skipped}, {"c", NodeStatus::Skipped}}},
      {"Hold takes a ready task out",
       {spec("a"), spec("b")},
       {},
       Hold{{"a", "ghost"}},
       {"MutationApplied(6)"},
       std::nullopt,
       {"b"},
       {{"a", NodeStatus::Held}}},
      {"Release brings it back",
       {spec("a"), spec("b")},
       {Hold{{"a"}}},
       Release{{"a", "b"}},
       {"MutationApplied(7)"},
       std::nullopt,
       {"a", "b"},
       {{"a", kPending}}},
      {"Discard skips held tasks only",
       {spec("a"), spec("b")},
       {Hold{{"a"}}},
       Discard{{"a", "b"}},
       {"NodeSkipped(a)", "MutationApplied(8)"},
       std::nullopt,
       {"b"},
       {{"a", NodeStatus::Skipped}, {"b", kPending}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capturing sink for each case, so find() sees only the lines this case logged.
    auto sink = std::make_shared<trace::CapturingSink>();
    trace::ScopedSink installed(sink);
    Outcome out = block_on(play(c.specs, c.before, {c.mutation}));
    EXPECT_EQ(out.events, c.events);
    EXPECT_EQ(out.rejection, c.rejection);
    EXPECT_EQ(out.ready, c.ready);
    for (const auto& [id, status] : c.statuses) {
      EXPECT_EQ(out.statuses[id], status) << id;
    }
    // For an accepted mutation the search text is just the prefix, and the count must be zero:
    // accepted mutations log no such warning.
    auto warnings = sink->find("Mutation rejected: " + c.rejection.value_or(""));
    ASSERT_EQ(warnings.size(), c.rejection ? 1u : 0u);
    if (c.rejection) {
      // A rejection is logged once, at Warn, under the actor's target, with no structured fields.
      EXPECT_EQ(warnings[0].level, trace::Level::Warn);
      EXPECT_EQ(warnings[0].target, "quorvel_graph::actor");
      EXPECT_TRUE(warnings[0].fields.empty());
    }
  }
}

// Completes three independent nodes under each snapshot interval and checks where SnapshotTaken
// events land among the others.
TEST(GraphActorTest, SnapshotsFollowTheIntervalAndCountThemselves) {
  const std::vector<Op> ops = {CompleteOp{"a"}, CompleteOp{"b"}, CompleteOp{"c"}};
  const std::string a = R"(NodeCompleted(a: {"content":"a"}))";
  const std::string b = R"(NodeCompleted(b: {"content":"b"}))";
  const std::string c = R"(NodeCompleted(c: {"content":"c"}))";
  struct Case {
    std::uint64_t interval;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      // The snapshot after the 2nd event is itself the 3rd, so the next one follows two
      // events later, after the 5th.
      {2, {a, b, "SnapshotTaken(2)", c, "RunCompleted(run-1)", "SnapshotTaken(5)"}},
      {0, {a, b, c, "RunCompleted(run-1)"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.interval);
    // The three specs have no dependencies, so each complete applies to a ready node and every one
    // emits NodeCompleted.
    Outcome out = block_on(play({spec("a"), spec("b"), spec("c")}, {}, ops, test.interval));
    EXPECT_EQ(out.events, test.events);
  }
}

// The snapshot is taken after a's completion, one event in; the fail that follows must not show in
// it, which shows the snapshot does not track later changes.
TEST(GraphActorTest, SnapshotIsADeepCopyWithTheEventCount) {
  auto snapshot = block_on([]() -> net::awaitable<std::optional<GraphSnapshot>> {
    auto executor = co_await net::this_coro::executor;
    Started actor = start(executor, {spec("a"), spec("b", {"a"})});
    co_await actor.handle.complete("a", content("x"));
    auto first = co_await actor.handle.snapshot();
    co_await actor.handle.fail("b", "late");
    co_return first;
  }());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->run_id, "run-1");
  // Counts only NodeCompleted(a); the later NodeFailed(b) is not included.
  EXPECT_EQ(snapshot->event_count, 1u);
  EXPECT_GT(snapshot->taken_at, 0u);
  EXPECT_EQ(snapshot->edges, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
  EXPECT_EQ(*snapshot->nodes.at("a").result, Json({{"content", "x"}}));
  // b was failed after the snapshot was taken, so the snapshot still reports it as Pending.
  EXPECT_EQ(snapshot->nodes.at("b").status, NodeStatus::Pending);
}

// Each default is the opposite of the expected answer, so the test passes only if every request
// after shutdown really returns an empty value.
struct AfterStop {
  std::vector<std::string> ready{"not asked"};
  bool claimed = true;
  bool has_snapshot = true;
  bool has_spec = true;
  bool has_progress = true;
  std::string mutate_error;
};

// After shutdown every request answers empty, false or null, complete and fail return without
// effect, and mutate reports an error. Start and shutdown each log once at Info with a run_id
// field.
TEST(GraphActorTest, HandlesAnswerEmptyOnceTheActorHasShutDown) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  AfterStop after = block_on([]() -> net::awaitable<AfterStop> {
    auto executor = co_await net::this_coro::executor;
    Started actor = start(executor, {spec("a")});
    co_await actor.handle.shutdown();
    // receive() yields nothing once the stream has closed, so leaving this loop means the actor
    // has stopped before any request below is sent.
    while (co_await actor.events.receive()) {
    }
    AfterStop out;
    out.ready = co_await actor.handle.get_ready();
    out.claimed = co_await actor.handle.claim("a");
    out.has_snapshot = (co_await actor.handle.snapshot()).has_value();
    out.has_spec = (co_await actor.handle.spec("a")) != nullptr;
    out.has_progress = (co_await actor.handle.progress()).has_value();
    co_await actor.handle.complete("a", Json::object());  // nothing happens, no hang
    co_await actor.handle.fail("a", "x");
    Mutation prune = mutation::Prune{"a"};
    Result<void> mutated = co_await actor.handle.mutate(std::move(prune));
    out.mutate_error = mutated ? "accepted" : mutated.error().message;
    co_return out;
  }());
  EXPECT_TRUE(after.ready.empty());
  EXPECT_FALSE(after.claimed);
  EXPECT_FALSE(after.has_snapshot);
  EXPECT_FALSE(after.has_spec);
  EXPECT_FALSE(after.has_progress);
  EXPECT_EQ(after.mutate_error, "GraphActor has shut down");

  for (const char* message : {"GraphActor started", "GraphActor shutting down"}) {
    auto lines = sink->find(message);
    ASSERT_EQ(lines.size(), 1u) << message;
    EXPECT_EQ(lines[0].level, trace::Level::Info);
    EXPECT_EQ(lines[0].target, "quorvel_graph::actor");
    EXPECT_EQ(lines[0].field("run_id"), std::optional<std::string>("run-1"));
  }
}

// Forwards the mutate result into a oneshot, so a detached coroutine can hand its answer back to
// the test.
net::awaitable<void> mutate_into(GraphHandle handle, Mutation mutation,
                                 OneShotSender<Result<void>> out) {
  out.send(co_await handle.mutate(std::move(mutation)));
}

TEST(GraphActorTest, MessagesQueuedBehindShutdownAreDroppedUnanswered) {
  // One thread, so the queued mutation is in the mailbox before the actor starts.
  std::string error = block_on(
      []() -> net::awaitable<std::string> {
        auto executor = co_await net::this_coro::executor;
        auto parts = GraphActor::create(GraphConfig{"run-1", 0});
        parts.actor.graph().build({spec("a")});
        // The actor is not spawned yet, so this returns without waiting and the shutdown is queued
        // first in the mailbox.
        co_await parts.handle.shutdown();
        auto [reply, answer] = make_oneshot<Result<void>>();
        net::co_spawn(executor, mutate_into(parts.handle, mutation::Hold{{"a"}}, std::move(reply)),
                      net::detached);
        // Yields once on the single thread, so the detached coroutine queues its Hold behind the
        // shutdown before the actor is spawned.
        co_await net::post(executor, net::use_awaitable);
        GraphActor::spawn(std::move(parts.actor), executor);
        auto result = co_await answer.receive();
        // Three outcomes: "no result" if the oneshot closes unsent, "accepted", or the error
        // message; the expected one is the dropped-response error.
        co_return !result ? "no result" : *result ? "accepted" : result->error().message;
      }(),
      1);
  EXPECT_EQ(error, "GraphActor dropped response");
}

// Claims one task and counts wins per task. `left` counts all claims still outstanding, and
// whichever claim finishes last wakes the waiting test. Atomics are used because the runtime runs
// several threads.
net::awaitable<void> claim_and_count(GraphHandle handle, std::string id,
                                     std::shared_ptr<std::atomic<int>> wins,
                                     std::shared_ptr<std::atomic<int>> left,
                                     std::shared_ptr<Notify> done) {
  const bool won = co_await handle.claim(std::move(id));
  if (won) ++*wins;
  if (--*left == 0) done->notify();
}

// 20 tasks with 4 claimers each make 80 concurrent claims; each task's win counter must end at
// exactly 1.
TEST(GraphActorTest, ConcurrentClaimsOfOneTaskHaveExactlyOneWinner) {
  constexpr int kTasks = 20;
  constexpr int kClaimers = 4;
  auto wins = block_on(
      []() -> net::awaitable<std::vector<int>> {
        auto executor = co_await net::this_coro::executor;
        std::vector<NodeSpec> specs;
        for (int t = 0; t < kTasks; ++t) specs.push_back(spec("t" + std::to_string(t)));
        Started actor = start(executor, specs);
        std::vector<std::shared_ptr<std::atomic<int>>> wins;
        auto left = std::make_shared<std::atomic<int>>(kTasks * kClaimers);
        auto done = std::make_shared<Notify>();
        for (int t = 0; t < kTasks; ++t) {
          wins.push_back(std::make_shared<std::atomic<int>>(0));
          for (int c = 0; c < kClaimers; ++c) {
            // Each claimer gets its own copy of the handle, because the coroutine takes it by
            // value and moves it.
            GraphHandle copy = actor.handle;
            net::co_spawn(
                executor,
                claim_and_count(std::move(copy), "t" + std::to_string(t), wins.back(), left, done),
                net::detached);
          }
        }
        const Clock::duration patience = std::chrono::seconds(10);
        // Waits in 10-second slices, looping until the last claim calls notify.
        for (;;) {
          const bool finished = co_await done->wait_for(patience);
          if (finished) break;
        }
        std::vector<int> counts;
        for (auto& w : wins) counts.push_back(w->load());
        co_return counts;
      }(),
      4);
  EXPECT_EQ(wins, std::vector<int>(kTasks, 1));
}

// Both completes are queued before the actor runs, and both handles are gone before it is spawned.
// The actor still handles the queued messages, ends the run, then stops without the shutdown log
// line that an explicit shutdown produces.
TEST(GraphActorTest, DroppingEveryHandleStopsItAfterTheQueuedMessages) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  auto events = block_on([]() -> net::awaitable<std::vector<std::string>> {
    auto executor = co_await net::this_coro::executor;
    auto parts = GraphActor::create(GraphConfig{"run-1", 0});
    parts.actor.graph().build({spec("a"), spec("b")});
    {
      // Moving the original handle into this block means no handle survives past its closing
      // brace.
      GraphHandle last = std::move(parts.handle);
      GraphHandle copy = last;
      // Returns before the actor runs, so completes only queue and do not wait for handling.
      co_await copy.complete("a", Json::object());
      co_await last.complete("b", Json::object());
    }
    GraphActor::spawn(std::move(parts.actor), executor);
    // The stream ends only when the actor has stopped.
    std::vector<std::string> seen;
    while (auto event = co_await parts.events.receive()) seen.push_back(describe(event->kind));
    co_return seen;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"NodeCompleted(a: {})", "NodeCompleted(b: {})",
                                              "RunCompleted(run-1)"}));
  EXPECT_EQ(sink->find("GraphActor started").size(), 1u);
  EXPECT_TRUE(sink->find("GraphActor shutting down").empty());
}

// Two of the three nodes are ready, since c waits on a; get_ready logs one Debug line whose count
// field is "2".
TEST(GraphActorTest, GetReadyLogsItsCount) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink installed(sink);
  auto ids = block_on([]() -> net::awaitable<std::vector<std::string>> {
    auto executor = co_await net::this_coro::executor;
    Started actor = start(executor, {spec("a"), spec("b"), spec("c", {"a"})});
    co_return co_await actor.handle.get_ready();
  }());
  EXPECT_EQ(as_set(ids), (std::set<std::string>{"a", "b"}));
  auto lines = sink->find("GetReady");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, trace::Level::Debug);
  EXPECT_EQ(lines[0].target, "quorvel_graph::actor");
  EXPECT_EQ(lines[0].fields, (std::vector<trace::Field>{{"count", "2"}}));
}

}  // namespace
}  // namespace quorvel
