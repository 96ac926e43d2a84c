#pragma once

// The tasks of one run, their states and their dependency shape.
//
// Readiness comes from each task's own `depends_on` list: a task is ready when it is Pending
// and every id in that list names a Completed task. The edges (dependency -> dependant) only
// record the run's shape, for descendants(), the cycle test of AddEdge and snapshots; adding
// or removing an edge never changes readiness.
//
// Not thread-safe and never shared: the graph actor owns the only instance of a run and is
// the only caller; everyone else sees GraphSnapshot copies. No operation fails: unknown ids
// give false, an empty list or a rejection text.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/graph/dag.hpp"
#include "engine/graph/mutation.hpp"
#include "engine/graph/node_spec.hpp"

namespace quorvel {

enum class NodeStatus { Pending, Running, Completed, Failed, Skipped, Held };

// Completed, Failed and Skipped.
bool is_terminal(NodeStatus status);

// A task's spec and result never change once set (a new spec or result replaces the whole
// value), so the graph and its snapshots share them instead of copying them: they point
// into storage that the graph only ever adds to and that every snapshot keeps alive.
struct NodeState {
  const NodeSpec* spec = nullptr;  // never null in a graph or snapshot
  NodeStatus status = NodeStatus::Pending;
  const Json* result = nullptr;  // null: no result
  std::optional<std::string> error;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> completed_at;

  // Compares the values, not where they are stored.
  bool operator==(const NodeState& other) const;
};

// The node states of a graph by id, read-only. A TaskGraph hands out copies that share its
// storage, copy-on-write in chunks: a change to the graph copies only the chunk it touches
// and only while a copy still shares it. So a copy costs little however large the graph,
// and later changes to the graph never show in it.
class NodeTable {
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  using Slots = std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>>;

 public:
  using value_type = std::pair<std::string_view, const NodeState&>;

  class const_iterator {
   public:
    using value_type = NodeTable::value_type;
    using reference = value_type;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    value_type operator*() const { return {it_->first, table_->at_slot(it_->second)}; }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++it_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }

   private:
    friend class NodeTable;
    const_iterator(const NodeTable* table, Slots::const_iterator it) : table_(table), it_(it) {}
    const NodeTable* table_ = nullptr;
    Slots::const_iterator it_;
  };
  using iterator = const_iterator;

  NodeTable() : slots_(std::make_shared<Slots>()) {}

  std::size_t size() const { return slots_->size(); }
  bool empty() const { return slots_->empty(); }
  const_iterator begin() const { return {this, slots_->begin()}; }
  const_iterator end() const { return {this, slots_->end()}; }
  const_iterator find(std::string_view id) const { return {this, slots_->find(id)}; }
  bool contains(std::string_view id) const { return slots_->find(id) != slots_->end(); }
  // Throws std::out_of_range for an unknown id.
  const NodeState& at(std::string_view id) const;

 private:
  friend class TaskGraph;
  static constexpr std::size_t kChunkSize = 64;
  using Chunk = std::vector<NodeState>;
  // Every spec and result a graph has held, so that the states' pointers stay valid.
  struct Values {
    std::deque<std::shared_ptr<const NodeSpec>> specs;
    std::deque<std::shared_ptr<const Json>> results;
  };

  const NodeState& at_slot(std::size_t slot) const {
    return (*chunks_[slot / kChunkSize])[slot % kChunkSize];
  }

  std::shared_ptr<Slots> slots_;  // never null
  std::vector<std::shared_ptr<Chunk>> chunks_;
  // Only the graph adds to it (never moving what it holds); copies only keep it alive.
  std::shared_ptr<Values> values_ = std::make_shared<Values>();
};

// The graph at one moment.
struct GraphSnapshot {
  std::string run_id;
  std::vector<std::pair<std::string, std::string>> edges;  // (from id, to id), edge-index order
  NodeTable nodes;
  std::uint64_t event_count = 0;
  std::uint64_t taken_at = 0;
};

struct GraphConfig {
  std::string run_id;
  std::uint64_t snapshot_interval = 0;  // events between automatic snapshots; 0: none
};

class TaskGraph {
 public:
  explicit TaskGraph(GraphConfig config);

  const std::string& run_id() const { return run_id_; }
  std::uint64_t snapshot_interval() const { return snapshot_interval_; }

  // Adds every spec, then an edge for each dependency naming a known task (unknown names are
  // dropped silently; they still keep their dependant from ever being ready), then
  // refresh_ready(). Cycles are not looked for.
  void build(std::vector<NodeSpec> specs);

  // Adds a Pending node. An id already present is reset: its old state is discarded and the
  // id now names the new node; the old node keeps its edges but is no longer reachable by
  // id. Adds no edges and leaves `ready` alone.
  NodeIndex add_node(NodeSpec spec);
  // Precondition: both indices came from add_node / index_of.
  EdgeIndex add_edge(NodeIndex from, NodeIndex to);
  // Removes one edge from -> to (a parallel duplicate stays); false when there is none or
  // either id is unknown.
  bool remove_edge(const std::string& from, const std::string& to);

  // Makes `ready` exactly the Pending tasks whose dependencies are all Completed.
  void refresh_ready();
  // Unspecified order; `ready` is not changed.
  std::vector<std::string> ready_ids() const;
  // True exactly once per readiness: the task must be in `ready` and Pending; it becomes
  // Running, leaves `ready`, and started_at is set.
  bool claim(const std::string& id);
  // True when no task is Pending, Running or Held (so also for an empty graph).
  bool all_terminal() const;
  // The task itself, then everything reachable over outgoing edges (each node once,
  // depth-first); empty for an unknown id.
  std::vector<std::string> descendants(const std::string& id) const;
  // The rejection text of a mutation, or nullopt when it may be applied. Only AddEdge is
  // checked: "Node not found: {id}" (from checked first) or "Edge {from} → {to} would create
  // a cycle" when the graph with that edge added has any directed cycle.
  std::optional<std::string> check_mutation(const Mutation& mutation) const;
  GraphSnapshot snapshot(std::uint64_t event_count) const;

  std::optional<NodeIndex> index_of(const std::string& id) const;
  const NodeState* node(const std::string& id) const;
  // The spec of a task, kept alive by the pointer itself; null for an unknown id.
  std::shared_ptr<const NodeSpec> shared_spec(const std::string& id) const;
  std::size_t node_count() const { return nodes_.size(); }
  // Tasks that are Pending, Running or Held.
  std::size_t unfinished_count() const { return unfinished_; }

  // Status changes made by the actor's messages and mutations. Each returns whether the task
  // exists and changed. None of them refreshes `ready`.
  bool complete(const std::string& id, std::shared_ptr<const Json> output);  // -> Completed
  bool complete(const std::string& id, Json output) {
    return complete(id, std::make_shared<const Json>(std::move(output)));
  }
  bool fail(const std::string& id, std::string error);  // any status -> Failed
  bool skip(const std::string& id);     // Pending/Running/Held -> Skipped, leaves `ready`
  bool hold(const std::string& id);     // Pending -> Held, leaves `ready`
  bool release(const std::string& id);  // Held -> Pending
  bool discard(const std::string& id);  // Held -> Skipped, leaves `ready`

 private:
  using Slot = std::size_t;

  std::optional<Slot> find(std::string_view id) const;
  const NodeState& state(Slot slot) const { return nodes_.at_slot(slot); }
  // The state for changing, first copying its chunk if a snapshot still shares it.
  NodeState& writable(Slot slot);
  void set_status(const std::string& id, Slot slot, NodeStatus status);
  // Adjusts the counts of every task listing `id` as a dependency, after `id` became
  // Completed (true) or stopped being Completed (false).
  void count_completion(const std::string& id, bool completed);
  // Records that the readiness of `id` and of its dependants may have changed.
  void touch(const std::string& id);

  std::string run_id_;
  std::uint64_t snapshot_interval_;
  Dag dag_;
  NodeTable nodes_;
  // By slot: entries of the spec's depends_on that name a Completed task (repeats count
  // each time).
  std::vector<std::size_t> completed_dependencies_;
  std::unordered_map<std::string, NodeIndex> index_;
  // By slot, so that ready tasks are handed out in the order they were added: work then
  // sweeps through the node storage instead of touching all of it between two snapshots.
  std::set<Slot> ready_;

  // `ready` is kept up to date incrementally, so a run costs no work per task that grows
  // with the run: refresh_ready() re-evaluates only the tasks touched since the last
  // refresh, found through this reverse `depends_on` index (keyed by the dependency's name,
  // known or not; a dependant appears once per mention).
  std::unordered_map<std::string, std::vector<std::string>> dependants_;
  std::vector<std::string> touched_;
  std::size_t unfinished_ = 0;
};

}  // namespace quorvel
