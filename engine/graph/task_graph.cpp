#include "engine/graph/task_graph.hpp"

#include <algorithm>

#include "engine/base/ids.hpp"

namespace quorvel {

bool is_terminal(NodeStatus status) {
  return status == NodeStatus::Completed || status == NodeStatus::Failed ||
         status == NodeStatus::Skipped;
}

TaskGraph::TaskGraph(GraphConfig config)
    : run_id_(std::move(config.run_id)), snapshot_interval_(config.snapshot_interval) {}

void TaskGraph::build(std::vector<NodeSpec> specs) {
  for (auto& spec : specs) add_node(std::move(spec));
  for (const auto& [id, entry] : nodes_) {
    for (const auto& dependency : entry.state.spec.depends_on) {
      auto from = index_.find(dependency);
      auto to = index_.find(id);
      if (from != index_.end() && to != index_.end()) add_edge(from->second, to->second);
    }
  }
  refresh_ready();
}

NodeIndex TaskGraph::add_node(NodeSpec spec) {
  std::string id = spec.id;
  const NodeIndex node = dag_.add_node(id);
  index_[id] = node;

  if (auto existing = nodes_.find(id); existing != nodes_.end()) {
    const NodeState& old = existing->second.state;
    if (!is_terminal(old.status)) --unfinished_;
    if (old.status == NodeStatus::Completed) count_completion(id, false);
    for (const auto& dependency : old.spec.depends_on) {
      auto& list = dependants_[dependency];
      if (auto it = std::find(list.begin(), list.end(), id); it != list.end()) list.erase(it);
    }
  }
  for (const auto& dependency : spec.depends_on) dependants_[dependency].push_back(id);
  Entry fresh;
  fresh.state.spec = std::move(spec);
  Entry& entry = nodes_.insert_or_assign(id, std::move(fresh)).first->second;
  for (const auto& dependency : entry.state.spec.depends_on) {
    auto it = nodes_.find(dependency);
    if (it != nodes_.end() && it->second.state.status == NodeStatus::Completed) {
      ++entry.completed_dependencies;
    }
  }
  ++unfinished_;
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
  touched_.clear();
  for (const auto& id : touched) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    const Entry& entry = it->second;
    if (entry.state.status == NodeStatus::Pending &&
        entry.completed_dependencies == entry.state.spec.depends_on.size()) {
      ready_.insert(id);
    } else {
      ready_.erase(id);
    }
  }
}

std::vector<std::string> TaskGraph::ready_ids() const {
  return std::vector<std::string>(ready_.begin(), ready_.end());
}

bool TaskGraph::claim(const std::string& id) {
  if (!ready_.contains(id)) return false;
  Entry* entry = find(id);
  if (entry == nullptr || entry->state.status != NodeStatus::Pending) return false;
  set_status(id, *entry, NodeStatus::Running);
  entry->state.started_at = now_ms();
  ready_.erase(id);
  return true;
}

bool TaskGraph::all_terminal() const { return unfinished_ == 0; }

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
  snap.nodes.reserve(nodes_.size());
  for (const auto& [id, entry] : nodes_) snap.nodes.emplace(id, entry.state);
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
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second.state;
}

TaskGraph::Entry* TaskGraph::find(const std::string& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

void TaskGraph::touch(const std::string& id) {
  touched_.push_back(id);
  if (auto it = dependants_.find(id); it != dependants_.end()) {
    touched_.insert(touched_.end(), it->second.begin(), it->second.end());
  }
}

void TaskGraph::count_completion(const std::string& id, bool completed) {
  auto it = dependants_.find(id);
  if (it == dependants_.end()) return;
  for (const auto& dependant : it->second) {
    auto& count = nodes_.find(dependant)->second.completed_dependencies;
    completed ? ++count : --count;
  }
}

void TaskGraph::set_status(const std::string& id, Entry& entry, NodeStatus status) {
  const NodeStatus old = entry.state.status;
  if (!is_terminal(old)) --unfinished_;
  if (!is_terminal(status)) ++unfinished_;
  if (old == NodeStatus::Completed && status != NodeStatus::Completed) count_completion(id, false);
  if (old != NodeStatus::Completed && status == NodeStatus::Completed) count_completion(id, true);
  entry.state.status = status;
  touch(id);
}

bool TaskGraph::complete(const std::string& id, Json output) {
  Entry* entry = find(id);
  if (entry == nullptr) return false;
  set_status(id, *entry, NodeStatus::Completed);
  entry->state.result = std::move(output);
  entry->state.completed_at = now_ms();
  return true;
}

bool TaskGraph::fail(const std::string& id, std::string error) {
  Entry* entry = find(id);
  if (entry == nullptr) return false;
  set_status(id, *entry, NodeStatus::Failed);
  entry->state.error = std::move(error);
  entry->state.completed_at = now_ms();
  return true;
}

bool TaskGraph::skip(const std::string& id) {
  Entry* entry = find(id);
  if (entry == nullptr || is_terminal(entry->state.status)) return false;
  set_status(id, *entry, NodeStatus::Skipped);
  ready_.erase(id);
  return true;
}

bool TaskGraph::hold(const std::string& id) {
  Entry* entry = find(id);
  if (entry == nullptr || entry->state.status != NodeStatus::Pending) return false;
  set_status(id, *entry, NodeStatus::Held);
  ready_.erase(id);
  return true;
}

bool TaskGraph::release(const std::string& id) {
  Entry* entry = find(id);
  if (entry == nullptr || entry->state.status != NodeStatus::Held) return false;
  set_status(id, *entry, NodeStatus::Pending);
  return true;
}

bool TaskGraph::discard(const std::string& id) {
  Entry* entry = find(id);
  if (entry == nullptr || entry->state.status != NodeStatus::Held) return false;
  set_status(id, *entry, NodeStatus::Skipped);
  ready_.erase(id);
  return true;
}

}  // namespace quorvel
