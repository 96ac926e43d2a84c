/*
 * Keeps the task statuses of one run and decides which tasks are ready to start. Each id maps to a
 * slot in a chunked node table whose chunks and slot map are shared with snapshots and copied
 * before a write when shared, so a snapshot keeps the values it was taken with. Every status
 * change goes through set_status, which keeps the unfinished count and each dependant's count of
 * completed dependencies, and touches the task and its dependants. refresh_ready then re-decides
 * readiness for the touched ids only, so it must run after changes before ready_ids or claim see
 * them.
 */
#include "engine/graph/task_graph.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "engine/base/ids.hpp"

namespace quorvel {

// Pending, Running and Held are the non-terminal statuses counted in unfinished_.
bool is_terminal(NodeStatus status) {
  return status == NodeStatus::Completed || status == NodeStatus::Failed ||
         status == NodeStatus::Skipped;
}

namespace {

// Whether the graph holds the only reference, so it may change the value in place. Snapshots
// on other threads only ever drop their references; the fence makes their last reads
// happen before the graph's writes.
template <class T>
bool exclusive(const std::shared_ptr<T>& shared) {
  if (shared.use_count() > 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

bool NodeState::operator==(const NodeState& other) const {
  // Spec and result are pointers: they match when they point at the same value or at equal values,
  // so a snapshot's copy compares equal to the live state.
  auto same = [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); };
  return same(spec, other.spec) && status == other.status && same(result, other.result) &&
         error == other.error && started_at == other.started_at &&
         completed_at == other.completed_at;
}

const NodeState& NodeTable::at(std::string_view id) const {
  auto it = slots_->find(id);
  // Unknown ids throw std::out_of_range here, unlike TaskGraph::find, which returns nullopt.
  if (it == slots_->end()) throw std::out_of_range("no node " + std::string(id));
  return at_slot(it->second);
}

TaskGraph::TaskGraph(GraphConfig config)
    : run_id_(std::move(config.run_id)), snapshot_interval_(config.snapshot_interval) {}

void TaskGraph::build(std::vector<NodeSpec> specs) {
  for (auto& spec : specs) add_node(std::move(spec));
  // Edges run from each dependency to its dependant and are added only once every spec is in, so
  // the order of `specs` does not matter; a dependency naming no known task gets no edge.
  for (const auto& [id, state] : nodes_) {
    for (const auto& dependency : state.spec->depends_on) {
      auto from = index_.find(dependency);
      auto to = index_.find(std::string(id));
      if (from != index_.end() && to != index_.end()) add_edge(from->second, to->second);
    }
  }
  // Every added node was touched, so this single refresh decides readiness for all of them.
  refresh_ready();
}

NodeIndex TaskGraph::add_node(NodeSpec spec) {
  std::string id = spec.id;
  // A DAG node is added even for an id already present; index_ then points at the newest node, and
  // the older node keeps its edges.
  const NodeIndex node = dag_.add_node(id);
  index_[id] = node;

  Slot slot;
  // Re-adding an id reuses its slot, after undoing what the old state contributed: its unfinished
  // count, the completed count it gave its dependants, and its entries in its old dependencies'
  // dependant lists.
  if (auto existing = find(id)) {
    slot = *existing;
    const NodeState& old = state(slot);
    if (!is_terminal(old.status)) --unfinished_;
    if (old.status == NodeStatus::Completed) count_completion(id, false);
    for (const auto& dependency : old.spec->depends_on) {
      auto& list = dependants_[dependency];
      if (auto it = std::find(list.begin(), list.end(), id); it != list.end()) list.erase(it);
    }
  } else {
    slot = completed_dependencies_.size();
    completed_dependencies_.push_back(0);
    // A new chunk starts every kChunkSize slots and is reserved to full size, so emplace_back
    // never reallocates it.
    if (slot % NodeTable::kChunkSize == 0) {
      nodes_.chunks_.push_back(std::make_shared<NodeTable::Chunk>());
      nodes_.chunks_.back()->reserve(NodeTable::kChunkSize);
    }
    auto& chunk = nodes_.chunks_.back();
    // A snapshot may share this chunk or the slot map, so each is copied before the append.
    if (!exclusive(chunk)) chunk = std::make_shared<NodeTable::Chunk>(*chunk);
    chunk->emplace_back();
    if (!exclusive(nodes_.slots_)) {
      nodes_.slots_ = std::make_shared<NodeTable::Slots>(*nodes_.slots_);
    }
    nodes_.slots_->emplace(id, slot);
  }
  for (const auto& dependency : spec.depends_on) dependants_[dependency].push_back(id);
  NodeState& fresh = writable(slot);
  fresh = NodeState{};
  // Specs are appended to the shared value store; NodeState keeps only a raw pointer into it,
  // which shared_spec turns into an owning pointer.
  nodes_.values_->specs.push_back(std::make_shared<const NodeSpec>(std::move(spec)));
  fresh.spec = nodes_.values_->specs.back().get();
  // A dependency listed twice counts twice, matching its two entries in dependants_. A dependency
  // with no known task stays uncounted until a task with that id is added and completes, so until
  // then this task is never ready.
  std::size_t completed = 0;
  for (const auto& dependency : state(slot).spec->depends_on) {
    auto other = find(dependency);
    if (other && state(*other).status == NodeStatus::Completed) ++completed;
  }
  completed_dependencies_[slot] = completed;
  ++unfinished_;
  // Touching also queues the dependants already recorded for this id, so tasks added earlier that
  // name it are re-checked.
  touch(id);
  return node;
}

EdgeIndex TaskGraph::add_edge(NodeIndex from, NodeIndex to) { return dag_.add_edge(from, to); }

bool TaskGraph::remove_edge(const std::string& from, const std::string& to) {
  auto f = index_.find(from);
  auto t = index_.find(to);
  if (f == index_.end() || t == index_.end()) return false;
  return dag_.remove_edge(f->second, t->second);
}

void TaskGraph::refresh_ready() {
  // Equal to rebuilding `ready` from every task: a task that was not touched since the last
  // refresh has kept both its answer and its membership (everything that removes an id from
  // `ready` also changes that task's status, which touches it).
  auto touched = std::move(touched_);
  // A moved-from vector is valid but unspecified, so it is cleared explicitly.
  touched_.clear();
  for (const auto& id : touched) {
    auto slot = find(id);
    if (!slot) continue;
    const NodeState& node = state(*slot);
    // Example: a Pending task with depends_on {a, b} enters ready_ once both a and b are Completed
    // (count 2 of 2); a Held or Running task leaves it.
    if (node.status == NodeStatus::Pending &&
        completed_dependencies_[*slot] == node.spec->depends_on.size()) {
      ready_.insert(*slot);
    } else {
      ready_.erase(*slot);
    }
  }
}

std::vector<std::string> TaskGraph::ready_ids() const {
  std::vector<std::string> ids;
  ids.reserve(ready_.size());
  for (Slot slot : ready_) ids.push_back(state(slot).spec->id);
  return ids;
}

bool TaskGraph::claim(const std::string& id) {
  auto slot = find(id);
  // A released task, or one added since the last refresh_ready, is not claimable until that
  // refresh.
  if (!slot || !ready_.contains(*slot) || state(*slot).status != NodeStatus::Pending) {
    return false;
  }
  set_status(id, *slot, NodeStatus::Running);
  writable(*slot).started_at = now_ms();
  ready_.erase(*slot);
  return true;
}

bool TaskGraph::all_terminal() const { return unfinished_ == 0; }

// Depth-first over out-edges; the start task itself is in the result, and each DAG node appears at
// most once.
std::vector<std::string> TaskGraph::descendants(const std::string& id) const {
  std::vector<std::string> found;
  auto start = index_.find(id);
  if (start == index_.end()) return found;
  std::vector<bool> visited(dag_.node_count());
  std::vector<NodeIndex> stack{start->second};
  while (!stack.empty()) {
    const NodeIndex node = stack.back();
    stack.pop_back();
    if (visited[node]) continue;
    visited[node] = true;
    found.push_back(dag_.weight(node));
    for (EdgeIndex e : dag_.out_edges(node)) stack.push_back(dag_.edges()[e].to);
  }
  return found;
}

std::optional<std::string> TaskGraph::check_mutation(const Mutation& mutation) const {
  const auto* add_edge = std::get_if<mutation::AddEdge>(&mutation);
  // Only AddEdge is checked; every other mutation is accepted as it is.
  if (add_edge == nullptr) return std::nullopt;
  auto from = index_.find(add_edge->from);
  if (from == index_.end()) return "Node not found: " + add_edge->from;
  auto to = index_.find(add_edge->to);
  if (to == index_.end()) return "Node not found: " + add_edge->to;
  if (dag_.would_have_cycle_with(from->second, to->second)) {
    return "Edge " + add_edge->from + " \u2192 " + add_edge->to + " would create a cycle";
  }
  return std::nullopt;
}

GraphSnapshot TaskGraph::snapshot(std::uint64_t event_count) const {
  GraphSnapshot snap;
  snap.run_id = run_id_;
  snap.edges.reserve(dag_.edge_count());
  for (const auto& edge : dag_.edges()) {
    snap.edges.emplace_back(dag_.weight(edge.from), dag_.weight(edge.to));
  }
  // Copies the table's shared pointers, not the states; later writes copy a chunk first, so the
  // snapshot keeps these values.
  snap.nodes = nodes_;
  snap.event_count = event_count;
  snap.taken_at = now_ms();
  return snap;
}

std::optional<NodeIndex> TaskGraph::index_of(const std::string& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const NodeState* TaskGraph::node(const std::string& id) const {
  auto slot = find(id);
  return slot ? &state(*slot) : nullptr;
}

std::shared_ptr<const NodeSpec> TaskGraph::shared_spec(const std::string& id) const {
  auto slot = find(id);
  if (!slot) return nullptr;
  // The aliasing constructor shares ownership of the whole value store, so the spec stays valid as
  // long as the returned pointer lives.
  return std::shared_ptr<const NodeSpec>(nodes_.values_, state(*slot).spec);
}

std::optional<TaskGraph::Slot> TaskGraph::find(std::string_view id) const {
  auto it = nodes_.slots_->find(id);
  if (it == nodes_.slots_->end()) return std::nullopt;
  return it->second;
}

NodeState& TaskGraph::writable(Slot slot) {
  // Slot s lives in chunk s / kChunkSize at position s % kChunkSize; if kChunkSize were 64, slot
  // 130 would be chunk 2, position 2.
  auto& chunk = nodes_.chunks_[slot / NodeTable::kChunkSize];
  if (!exclusive(chunk)) chunk = std::make_shared<NodeTable::Chunk>(*chunk);
  return (*chunk)[slot % NodeTable::kChunkSize];
}

void TaskGraph::touch(const std::string& id) {
  touched_.push_back(id);
  // Dependants are touched too, since their readiness depends on this task's status.
  if (auto it = dependants_.find(id); it != dependants_.end()) {
    touched_.insert(touched_.end(), it->second.begin(), it->second.end());
  }
}

void TaskGraph::count_completion(const std::string& id, bool completed) {
  auto it = dependants_.find(id);
  if (it == dependants_.end()) return;
  for (const auto& dependant : it->second) {
    // Every id in a dependant list was added through add_node, so find succeeds here.
    auto& count = completed_dependencies_[*find(dependant)];
    completed ? ++count : --count;
  }
}

void TaskGraph::set_status(const std::string& id, Slot slot, NodeStatus status) {
  const NodeStatus old = state(slot).status;
  // Example: Pending to Running leaves unfinished_ unchanged; Running to Completed lowers it by
  // one and raises each dependant's completed count.
  if (!is_terminal(old)) --unfinished_;
  if (!is_terminal(status)) ++unfinished_;
  if (old == NodeStatus::Completed && status != NodeStatus::Completed) count_completion(id, false);
  if (old != NodeStatus::Completed && status == NodeStatus::Completed) count_completion(id, true);
  writable(slot).status = status;
  touch(id);
}

// Any known task can be completed whatever its status, even Skipped or Failed. ready_ is not
// edited here; the touch lets the next refresh_ready drop the slot.
bool TaskGraph::complete(const std::string& id, std::shared_ptr<const Json> output) {
  auto slot = find(id);
  if (!slot) return false;
  set_status(id, *slot, NodeStatus::Completed);
  NodeState& node = writable(*slot);
  nodes_.values_->results.push_back(std::move(output));
  node.result = nodes_.values_->results.back().get();
  node.completed_at = now_ms();
  return true;
}

bool TaskGraph::fail(const std::string& id, std::string error) {
  auto slot = find(id);
  if (!slot) return false;
  set_status(id, *slot, NodeStatus::Failed);
  NodeState& node = writable(*slot);
  node.error = std::move(error);
  node.completed_at = now_ms();
  return true;
}

bool TaskGraph::skip(const std::string& id) {
  auto slot = find(id);
  if (!slot || is_terminal(state(*slot).status)) return false;
  // Skip, hold and discard drop the slot from ready_ at once, so claim fails without waiting for a
  // refresh.
  set_status(id, *slot, NodeStatus::Skipped);
  ready_.erase(*slot);
  return true;
}

bool TaskGraph::hold(const std::string& id) {
  auto slot = find(id);
  if (!slot || state(*slot).status != NodeStatus::Pending) return false;
  set_status(id, *slot, NodeStatus::Held);
  ready_.erase(*slot);
  return true;
}

bool TaskGraph::release(const std::string& id) {
  auto slot = find(id);
  if (!slot || state(*slot).status != NodeStatus::Held) return false;
  // Release only touches the task, so it returns to ready_ at the next refresh_ready if its
  // dependencies are all Completed.
  set_status(id, *slot, NodeStatus::Pending);
  return true;
}

bool TaskGraph::discard(const std::string& id) {
  auto slot = find(id);
  if (!slot || state(*slot).status != NodeStatus::Held) return false;
  set_status(id, *slot, NodeStatus::Skipped);
  ready_.erase(*slot);
  return true;
}

}  // namespace quorvel
