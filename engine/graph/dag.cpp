#include "engine/graph/dag.hpp"

#include <algorithm>
#include <cstdlib>

namespace quorvel {

NodeIndex Dag::add_node(std::string weight) {
  if (weights_.size() >= kNoIndex) std::abort();
  weights_.push_back(std::move(weight));
  out_.emplace_back();
  in_degree_.push_back(0);
  return static_cast<NodeIndex>(weights_.size() - 1);
}

EdgeIndex Dag::add_edge(NodeIndex from, NodeIndex to) {
  if (edges_.size() >= kNoIndex) std::abort();
  if (acyclicity_ == Acyclicity::Acyclic) {
    // A new cycle would have to run through this edge, so it needs a path from `to` back to
    // `from`: impossible when `to` has no way out or `from` no way in.
    const bool proven = proven_edge_ && proven_generation_ == generation_ &&
                        proven_edge_->from == from && proven_edge_->to == to;
    if (from == to) {
      acyclicity_ = Acyclicity::Cyclic;
    } else if (!proven && !out_[to].empty() && in_degree_[from] != 0) {
      acyclicity_ = Acyclicity::Unknown;
    }
  }
  ++generation_;
  const auto edge = static_cast<EdgeIndex>(edges_.size());
  edges_.push_back({from, to});
  out_[from].push_back(edge);
  ++in_degree_[to];
  return edge;
}

bool Dag::remove_edge(NodeIndex from, NodeIndex to) {
  auto& out = out_[from];
  auto it = std::find_if(out.begin(), out.end(), [&](EdgeIndex e) { return edges_[e].to == to; });
  if (it == out.end()) return false;
  const EdgeIndex removed = *it;
  out.erase(it);
  --in_degree_[to];
  const auto last = static_cast<EdgeIndex>(edges_.size() - 1);
  if (removed != last) {
    auto& moved_out = out_[edges_[last].from];
    *std::find(moved_out.begin(), moved_out.end(), last) = removed;
    edges_[removed] = edges_[last];
  }
  edges_.pop_back();
  ++generation_;
  // Removing an edge can break a cycle but never make one.
  if (acyclicity_ == Acyclicity::Cyclic) acyclicity_ = Acyclicity::Unknown;
  return true;
}

bool Dag::reaches(NodeIndex from, NodeIndex to) const {
  std::vector<bool> seen(weights_.size());
  std::vector<NodeIndex> stack{from};
  while (!stack.empty()) {
    const NodeIndex node = stack.back();
    stack.pop_back();
    for (EdgeIndex e : out_[node]) {
      const NodeIndex next = edges_[e].to;
      if (next == to) return true;
      if (!seen[next]) {
        seen[next] = true;
        stack.push_back(next);
      }
    }
  }
  return false;
}

bool Dag::has_cycle() const {
  // Kahn: a graph is acyclic exactly when repeatedly removing nodes without incoming edges
  // removes every node.
  std::vector<std::uint32_t> in_degree = in_degree_;
  std::vector<NodeIndex> free;
  for (NodeIndex n = 0; n < weights_.size(); ++n) {
    if (in_degree[n] == 0) free.push_back(n);
  }
  std::size_t removed = 0;
  while (!free.empty()) {
    const NodeIndex node = free.back();
    free.pop_back();
    ++removed;
    for (EdgeIndex e : out_[node]) {
      if (--in_degree[edges_[e].to] == 0) free.push_back(edges_[e].to);
    }
  }
  return removed != weights_.size();
}

bool Dag::would_have_cycle_with(NodeIndex from, NodeIndex to) const {
  if (acyclicity_ == Acyclicity::Unknown) {
    acyclicity_ = has_cycle() ? Acyclicity::Cyclic : Acyclicity::Acyclic;
  }
  if (acyclicity_ == Acyclicity::Cyclic) return true;
  if (from == to || reaches(to, from)) return true;
  proven_edge_ = Edge{from, to};
  proven_generation_ = generation_;
  return false;
}

}  // namespace quorvel
