/*
 * Exercises TaskGraph through its public calls: specs become nodes and edges, status changes move
 * nodes through their states, and separate reads expose readiness, snapshots, descendants and
 * cycle verdicts. Small helpers build a graph from specs and turn its ready ids, sorted edges and
 * node statuses into plain values, so each test states its expectations as sets and lists.
 * Table-driven tests cover edge cases of readiness and cycle checks. Two seeded randomized tests
 * compare the graph's incrementally kept ready set, unfinished count and cycle verdicts with
 * from-scratch recomputations. Together they show that the ready set grows only on refresh_ready,
 * while a successful claim, skip, hold or discard shrinks it at once.
 */
#include "engine/graph/task_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/node_specs.hpp"

namespace quorvel {
namespace {

using testing::spec;

// Every test starts from the same config, so only the specs differ between graphs.
TaskGraph built(const std::vector<NodeSpec>& specs) {
  TaskGraph graph(GraphConfig{"run-1", 0});
  graph.build(specs);
  return graph;
}

// Collects ready_ids into a set so comparisons ignore the order in which the graph lists ready
// ids.
std::set<std::string> ready(const TaskGraph& graph) {
  auto ids = graph.ready_ids();
  return {ids.begin(), ids.end()};
}

using EdgeList = std::vector<std::pair<std::string, std::string>>;

// Sorts the snapshot's edge list so tests compare edges as a multiset; duplicates stay, which the
// repeated-dependency cases need.
EdgeList sorted_edges(const TaskGraph& graph) {
  auto edges = graph.snapshot(0).edges;
  std::sort(edges.begin(), edges.end());
  return edges;
}

// A missing node is reported as a non-fatal failure tagged with its id, and Pending is returned so
// the caller's own comparison still runs without dereferencing null.
NodeStatus status(const TaskGraph& graph, const std::string& id) {
  const NodeState* node = graph.node(id);
  EXPECT_NE(node, nullptr) << id;
  return node ? node->status : NodeStatus::Pending;
}

// Right after build nothing has finished, so a node is ready only when its depends_on is empty. An
// id naming no node blocks readiness and adds no edge. Mutual and self dependencies leave the
// nodes waiting but still record their edges, and a dependency listed twice records its edge
// twice. For example, fan-in makes a and b ready and records a->c and b->c. all_terminal holds
// only for the empty graph.
TEST(TaskGraphTest, BuildDecidesReadinessFromDependsOnAndRecordsKnownEdges) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> specs;
    std::set<std::string> ready;
    EdgeList edges;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"chain", {spec("a"), spec("b", {"a"})}, {"a"}, {{"a", "b"}}},
      {"unknown dependency", {spec("a", {"ghost"}), spec("b")}, {"b"}, {}},
      {"mutual dependency", {spec("a", {"b"}), spec("b", {"a"})}, {}, {{"a", "b"}, {"b", "a"}}},
      {"self dependency", {spec("a", {"a"})}, {}, {{"a", "a"}}},
      {"fan-in",
       {spec("a"), spec("b"), spec("c", {"a", "b"})},
       {"a", "b"},
       {{"a", "c"}, {"b", "c"}}},
      {"repeated dependency", {spec("a"), spec("b", {"a", "a"})}, {"a"}, {{"a", "b"}, {"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGraph graph = built(c.specs);
    EXPECT_EQ(ready(graph), c.ready);
    EXPECT_EQ(sorted_edges(graph), c.edges);
    EXPECT_EQ(graph.all_terminal(), c.specs.empty());
    for (const auto& s : c.specs) EXPECT_EQ(status(graph, s.id), NodeStatus::Pending);
  }
}

// The first claim moves a to Running, stamps started_at and takes a out of ready. The second claim
// returns false and leaves a Running.
TEST(TaskGraphTest, ClaimTwiceFailsSecondTime) {
  TaskGraph graph = built({spec("a"), spec("b", {"a"})});
  EXPECT_TRUE(graph.claim("a"));
  EXPECT_EQ(status(graph, "a"), NodeStatus::Running);
  EXPECT_TRUE(graph.node("a")->started_at.has_value());
  EXPECT_TRUE(ready(graph).empty());
  EXPECT_FALSE(graph.claim("a"));
  EXPECT_EQ(status(graph, "a"), NodeStatus::Running);
}

// Both refusals leave everything as it was: no status change, no started_at, and ready keeps
// exactly a.
TEST(TaskGraphTest, ClaimOfTaskOutsideReadyChangesNothing) {
  TaskGraph graph = built({spec("a"), spec("b", {"a"})});
  EXPECT_FALSE(graph.claim("b"));  // Pending, dependency unfinished
  EXPECT_FALSE(graph.claim("ghost"));
  EXPECT_EQ(status(graph, "b"), NodeStatus::Pending);
  EXPECT_FALSE(graph.node("b")->started_at.has_value());
  EXPECT_EQ(ready(graph), std::set<std::string>{"a"});
}

TEST(TaskGraphTest, ReadyTaskThatFailedStaysReadyButUnclaimableUntilRefresh) {
  // Fail does not refresh `ready`; claim must still refuse a task that is no longer Pending.
  TaskGraph graph = built({spec("a")});
  // a is failed straight from Pending, without a claim, and fail still reports success.
  ASSERT_TRUE(graph.fail("a", "boom"));
  EXPECT_EQ(ready(graph), std::set<std::string>{"a"});
  EXPECT_FALSE(graph.claim("a"));
  EXPECT_EQ(ready(graph), std::set<std::string>{"a"});
  // Only refresh_ready drops the failed node from ready; Failed counts as terminal, so
  // all_terminal now holds.
  graph.refresh_ready();
  EXPECT_TRUE(ready(graph).empty());
  EXPECT_TRUE(graph.all_terminal());
}

// complete neither adds dependants to ready nor changes their status. After refresh only b joins,
// because c still waits on b. Being ready leaves b Pending, and a keeps its result and
// completed_at.
TEST(TaskGraphTest, DependantBecomesReadyOnlyWhenRefreshed) {
  TaskGraph graph = built({spec("a"), spec("b", {"a"}), spec("c", {"a", "b"})});
  ASSERT_TRUE(graph.claim("a"));
  ASSERT_TRUE(graph.complete("a", Json{{"content", "x"}}));
  EXPECT_TRUE(ready(graph).empty());
  graph.refresh_ready();
  EXPECT_EQ(ready(graph), std::set<std::string>{"b"});
  EXPECT_EQ(status(graph, "b"), NodeStatus::Pending);
  EXPECT_EQ(*graph.node("a")->result, Json({{"content", "x"}}));
  EXPECT_TRUE(graph.node("a")->completed_at.has_value());
}

// A failed dependency never counts as Completed, so b stays Pending and out of ready after every
// refresh. Because b is neither failed nor skipped by the graph itself, all_terminal stays false
// even once every other node has finished.
TEST(TaskGraphTest, FailedDependencyKeepsDependantsOutForGood) {
  TaskGraph graph = built({spec("a"), spec("b", {"a"}), spec("c")});
  ASSERT_TRUE(graph.claim("a"));
  ASSERT_TRUE(graph.fail("a", "boom"));
  graph.refresh_ready();
  ASSERT_TRUE(graph.claim("c"));
  ASSERT_TRUE(graph.complete("c", Json::object()));
  graph.refresh_ready();
  EXPECT_TRUE(ready(graph).empty());
  EXPECT_EQ(status(graph, "b"), NodeStatus::Pending);
  EXPECT_EQ(graph.node("a")->error, std::optional<std::string>("boom"));
  EXPECT_FALSE(graph.all_terminal());
}

// Re-adding the id a gives a fresh Pending node with no result or completed_at and carrying the
// new spec. The edge a->b built for the old node is still listed. b was ready, yet after refresh
// it drops out because the id a now resolves to the new, unfinished node.
TEST(TaskGraphTest, AddNodeWithExistingIdResetsTaskAndItsDependants) {
  TaskGraph graph = built({spec("a"), spec("b", {"a"})});
  ASSERT_TRUE(graph.claim("a"));
  ASSERT_TRUE(graph.complete("a", Json{{"content", "x"}}));
  graph.refresh_ready();
  ASSERT_EQ(ready(graph), std::set<std::string>{"b"});

  graph.add_node(spec("a", {"ghost"}));
  const NodeState* a = graph.node("a");
  EXPECT_EQ(a->status, NodeStatus::Pending);
  EXPECT_EQ(a->result, nullptr);
  EXPECT_FALSE(a->completed_at.has_value());
  EXPECT_EQ(a->spec->depends_on, std::vector<std::string>{"ghost"});
  EXPECT_FALSE(graph.all_terminal());
  // The old node keeps its edge; the new one has none.
  EXPECT_EQ(sorted_edges(graph), (EdgeList{{"a", "b"}}));
  graph.refresh_ready();
  EXPECT_TRUE(ready(graph).empty());  // b's dependency is no longer Completed
}

// Snapshots share the graph's storage; whatever the graph does afterwards (status changes
// across storage chunks, a node replaced under its id, new nodes) must not show in them.
TEST(TaskGraphTest, SnapshotKeepsItsStateWhileTheGraphChanges) {
  // Enough nodes that the changes at n0, n70 and n149 lie far apart in the graph's storage, as the
  // comment above calls for.
  std::vector<NodeSpec> specs;
  for (int i = 0; i < 150; ++i) specs.push_back(spec("n" + std::to_string(i)));
  TaskGraph graph = built(specs);

  struct Seen {
    NodeStatus status;
    std::string prompt;
    std::optional<Json> result;
    bool operator==(const Seen&) const = default;
  };
  // Copies status, prompt and result out of each node into owned values, so a reading taken before
  // the changes can be compared with a second reading of the same snapshot after them.
  auto record = [](const GraphSnapshot& snap) {
    std::map<std::string, Seen> out;
    for (const auto& [id, node] : snap.nodes) {
      out[std::string(id)] = {node.status, node.spec->prompt,
                              node.result ? std::optional<Json>(*node.result) : std::nullopt};
    }
    return out;
  };

  ASSERT_TRUE(graph.claim("n1"));
  ASSERT_TRUE(graph.complete("n1", Json{{"content", "first"}}));
  const GraphSnapshot before = graph.snapshot(0);
  const auto seen_before = record(before);

  for (const char* id : {"n0", "n70", "n149"}) {
    ASSERT_TRUE(graph.claim(id));
    ASSERT_TRUE(graph.complete(id, Json{{"content", id}}));
  }
  // n1 is completed again with a new result, and complete accepts this. The older snapshot must
  // still show the first result.
  ASSERT_TRUE(graph.complete("n1", Json{{"content", "second"}}));
  NodeSpec replaced = spec("n2");
  replaced.prompt = "replaced";
  graph.add_node(replaced);
  graph.add_node(spec("extra"));
  graph.refresh_ready();

  EXPECT_EQ(record(before), seen_before);
  EXPECT_EQ(before.nodes.size(), 150u);
  EXPECT_FALSE(before.nodes.contains("extra"));

  // A fresh snapshot shows every change, including the extra node, so the old snapshot's values
  // prove isolation and not changes that never took effect.
  const GraphSnapshot after = graph.snapshot(0);
  EXPECT_EQ(after.nodes.size(), 151u);
  EXPECT_EQ(after.nodes.at("n70").status, NodeStatus::Completed);
  EXPECT_EQ(*after.nodes.at("n1").result, Json({{"content", "second"}}));
  EXPECT_EQ(after.nodes.at("n2").spec->prompt, "replaced");
  EXPECT_EQ(before.nodes.at("n70").status, NodeStatus::Pending);
  EXPECT_EQ(*before.nodes.at("n1").result, Json({{"content", "first"}}));
  EXPECT_EQ(before.nodes.at("n2").spec->prompt, specs[2].prompt);
  EXPECT_THROW(before.nodes.at("extra"), std::out_of_range);
}

// An unknown id gives an empty list. Otherwise the list starts with the node itself, followed by
// each node reachable along edges exactly once, even when two paths reach it, as b and c both
// reach d. The order after the first entry is left open, so the rest is compared as a set.
TEST(TaskGraphTest, DescendantsListEachReachableNodeOnceStartingWithTheTask) {
  TaskGraph graph =
      built({spec("a"), spec("b", {"a"}), spec("c", {"a"}), spec("d", {"b", "c"}), spec("e")});
  EXPECT_TRUE(graph.descendants("ghost").empty());
  EXPECT_EQ(graph.descendants("e"), std::vector<std::string>{"e"});
  EXPECT_EQ(graph.descendants("d"), std::vector<std::string>{"d"});
  auto found = graph.descendants("a");
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found.front(), "a");
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{"a", "b", "c", "d"}));
}

// check_mutation returns the rejection text, or nullopt to accept, and never changes the edges.
// The from end is checked for existence before the to end. An AddEdge is refused when the edges
// plus that edge would contain a cycle, which covers self-loops and any edge added to a graph that
// already holds a cycle. Shortcuts and parallel edges are accepted, and Prune and RemoveEdge are
// accepted even with unknown ids.
TEST(TaskGraphTest, CheckMutationRejectsUnknownEndsAndCycles) {
  const std::string cycle_ab = "Edge a \u2192 b would create a cycle";
  struct Case {
    const char* name;
    std::vector<NodeSpec> specs;
    Mutation mutation;
    std::optional<std::string> rejection;
  };
  const std::vector<NodeSpec> chain = {spec("a"), spec("b", {"a"}), spec("c", {"b"})};
  const std::vector<Case> cases = {
      {"self-loop", chain, mutation::AddEdge{"a", "a"}, "Edge a \u2192 a would create a cycle"},
      {"unknown from is named first", chain, mutation::AddEdge{"x", "y"}, "Node not found: x"},
      {"unknown to", chain, mutation::AddEdge{"a", "y"}, "Node not found: y"},
      {"closing a cycle", chain, mutation::AddEdge{"c", "a"},
       "Edge c \u2192 a would create a cycle"},
      {"shortcut", chain, mutation::AddEdge{"a", "c"}, std::nullopt},
      {"parallel edge", chain, mutation::AddEdge{"a", "b"}, std::nullopt},
      // Any cycle already in the graph makes every new edge a cycle-creating one.
      {"graph already cyclic",
       {spec("a"), spec("b"), spec("p", {"q"}), spec("q", {"p"})},
       mutation::AddEdge{"a", "b"},
       cycle_ab},
      {"other kinds are not checked", chain, mutation::Prune{"ghost"}, std::nullopt},
      {"remove of an unknown edge", chain, mutation::RemoveEdge{"x", "y"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGraph graph = built(c.specs);
    const EdgeList before = sorted_edges(graph);
    EXPECT_EQ(graph.check_mutation(c.mutation), c.rejection);
    EXPECT_EQ(sorted_edges(graph), before);
  }
}

TEST(TaskGraphTest, CycleCheckFollowsNodesNotIds) {
  // Re-adding "b" leaves the old node (with edge a -> old b) behind; the new b has no edges,
  // so b -> a closes no cycle even though the ids alone suggest one.
  TaskGraph graph = built({spec("a"), spec("b", {"a"})});
  graph.add_node(spec("b"));
  EXPECT_EQ(graph.check_mutation(mutation::AddEdge{"b", "a"}), std::nullopt);
  // add_edge takes node indexes, which index_of resolves to the node currently under each id; this
  // edge goes in without any check.
  graph.add_edge(*graph.index_of("b"), *graph.index_of("a"));
  // The new b now leads to a, so a->b closes a cycle through the current nodes and is refused.
  EXPECT_EQ(graph.check_mutation(mutation::AddEdge{"a", "b"}),
            std::optional<std::string>("Edge a \u2192 b would create a cycle"));
}

// b lists a twice, so build records two parallel a->b edges. Each remove_edge call takes exactly
// one of them and returns false once none is left or either end is unknown. After refresh only a
// is ready, since a has not completed.
TEST(TaskGraphTest, RemoveEdgeTakesOneEdgeAndLeavesReadinessAlone) {
  TaskGraph graph = built({spec("a"), spec("b", {"a", "a"})});
  ASSERT_EQ(sorted_edges(graph).size(), 2u);
  EXPECT_TRUE(graph.remove_edge("a", "b"));
  EXPECT_EQ(sorted_edges(graph), (EdgeList{{"a", "b"}}));
  EXPECT_TRUE(graph.remove_edge("a", "b"));
  EXPECT_FALSE(graph.remove_edge("a", "b"));
  EXPECT_FALSE(graph.remove_edge("ghost", "b"));
  EXPECT_FALSE(graph.remove_edge("a", "ghost"));
  graph.refresh_ready();
  EXPECT_EQ(ready(graph), std::set<std::string>{"a"});
  // With the only edge gone, the reverse edge no longer closes a cycle.
  EXPECT_EQ(graph.check_mutation(mutation::AddEdge{"b", "a"}), std::nullopt);
}

// The graph keeps `ready`, the unfinished count and the acyclicity of its edges up to date
// incrementally; these tests replay random operations against the plain definitions.

// The ready set as a from-scratch rebuild defines it, from a snapshot.
std::set<std::string> recomputed_ready(const GraphSnapshot& snap) {
  std::set<std::string> out;
  for (const auto& [id, state] : snap.nodes) {
    if (state.status != NodeStatus::Pending) continue;
    bool satisfied = true;
    for (const auto& dependency : state.spec->depends_on) {
      auto it = snap.nodes.find(dependency);
      // A dependency counts only if its id names a node that is Completed; an unknown id blocks
      // the node, and an empty depends_on leaves satisfied true.
      satisfied = satisfied && it != snap.nodes.end() && it->second.status == NodeStatus::Completed;
    }
    if (satisfied) out.insert(std::string(id));
  }
  return out;
}

// Kahn's algorithm repeatedly frees nodes with no remaining incoming edges. A node that is never
// freed lies on a cycle or downstream of one, so fewer removals than nodes means a cycle. Example:
// with a->b and b->a both in-degrees are 1, nothing is freed, and 0 of 2 removed gives true. A
// self-loop a->a also leaves a unfreed.
bool has_cycle(const EdgeList& edges) {
  std::map<std::string, std::vector<std::string>> out;
  std::map<std::string, int> in_degree;
  for (const auto& [from, to] : edges) {
    out[from].push_back(to);
    // Registers a source node with in-degree zero, so nodes with no incoming edges are counted and
    // can be freed.
    in_degree[from] += 0;
    ++in_degree[to];
  }
  std::vector<std::string> free;
  for (const auto& [node, degree] : in_degree) {
    if (degree == 0) free.push_back(node);
  }
  std::size_t removed = 0;
  while (!free.empty()) {
    auto node = free.back();
    free.pop_back();
    ++removed;
    for (const auto& next : out[node]) {
      if (--in_degree[next] == 0) free.push_back(next);
    }
  }
  return removed != in_degree.size();
}

// Runs 40 seeded rounds of 60 random steps on graphs built from 5 random specs over a small id
// pool. After every step the ready set must equal the expected set. all_terminal and
// unfinished_count must also agree with a count of non-terminal nodes in a fresh snapshot.
TEST(TaskGraphTest, IncrementalReadyMatchesRebuildAfterRandomOperations) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> pool = {"a", "b", "c", "d", "e", "f", "ghost"};
  auto pick = [&] { return pool[rng() % pool.size()]; };
  auto random_spec = [&] {
    std::vector<std::string> deps;
    for (unsigned n = rng() % 4; n > 0; --n) deps.push_back(pick());
    // A spec's own id is drawn from every pool entry except the last, ghost, so ghost only ever
    // appears as a dependency that never resolves. Dependencies may repeat or name the spec
    // itself.
    return spec(pool[rng() % (pool.size() - 1)], deps);
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<NodeSpec> specs;
    for (int i = 0; i < 5; ++i) specs.push_back(random_spec());
    TaskGraph graph = built(specs);
    // `expected` mirrors the plain definition: rebuilt on refresh, and otherwise changed
    // only by the operations that take an id out of `ready`.
    std::set<std::string> expected = recomputed_ready(graph.snapshot(0));
    for (int step = 0; step < 60; ++step) {
      const std::string id = pick();
      // Only a successful claim, skip, hold or discard may take an id out of ready. complete,
      // fail, add_node and release must leave ready untouched until the next refresh_ready.
      switch (rng() % 9) {
        case 0:
          graph.add_node(random_spec());
          break;
        case 1:
          if (graph.claim(id)) expected.erase(id);
          break;
        case 2:
          graph.complete(id, Json::object());
          break;
        case 3:
          graph.fail(id, "boom");
          break;
        case 4:
          if (graph.skip(id)) expected.erase(id);
          break;
        case 5:
          if (graph.hold(id)) expected.erase(id);
          break;
        case 6:
          graph.release(id);
          break;
        case 7:
          if (graph.discard(id)) expected.erase(id);
          break;
        case 8:
          graph.refresh_ready();
          expected = recomputed_ready(graph.snapshot(0));
          break;
      }
      ASSERT_EQ(ready(graph), expected) << "round " << round << " step " << step;
      const auto snap = graph.snapshot(0);
      const auto unfinished =
          std::count_if(snap.nodes.begin(), snap.nodes.end(),
                        [](const auto& n) { return !is_terminal(n.second.status); });
      ASSERT_EQ(graph.all_terminal(), unfinished == 0);
      ASSERT_EQ(graph.unfinished_count(), static_cast<std::size_t>(unfinished));
    }
  }
}

// Runs 30 rounds of 80 steps on 8 edgeless nodes. Each proposed edge must be refused exactly when
// the current edges plus that edge contain a cycle. The graph then either gains the checked edge
// if it was accepted, gains a random unchecked edge that may close a cycle, or loses a random
// edge.
TEST(TaskGraphTest, IncrementalCycleCheckMatchesCopyAndTestAfterRandomEdgeChanges) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    TaskGraph graph(GraphConfig{"run", 0});
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
      ids.push_back("n" + std::to_string(i));
      graph.add_node(spec(ids.back()));
    }
    auto pick = [&] { return ids[rng() % ids.size()]; };
    for (int step = 0; step < 80; ++step) {
      const std::string from = pick();
      const std::string to = pick();
      const mutation::AddEdge proposal{from, to};
      // The copy keeps parallel edges, so has_cycle judges the same multigraph the graph holds.
      EdgeList with_edge = graph.snapshot(0).edges;
      with_edge.emplace_back(from, to);
      const bool rejected = graph.check_mutation(proposal).has_value();
      ASSERT_EQ(rejected, has_cycle(with_edge)) << from << " -> " << to << " step " << step;
      switch (rng() % 4) {
        case 0:
        case 1:  // the actor's path: only accepted edges
          if (!rejected) graph.add_edge(*graph.index_of(from), *graph.index_of(to));
          break;
        case 2:  // build's path: edges added without a check, cycles included
          graph.add_edge(*graph.index_of(pick()), *graph.index_of(pick()));
          break;
        case 3:
          graph.remove_edge(pick(), pick());
          break;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
