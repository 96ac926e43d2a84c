#pragma once

// The directed graph behind a TaskGraph: nodes weighted by a task id, unweighted edges.
// Node indices are stable (nodes are never removed); edge indices are dense, so removing an
// edge moves the last edge into the freed slot. All-ones is reserved as the empty marker,
// so at most 4,294,967,295 nodes and as many edges fit. Not thread-safe: one owner.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
inline constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

class Dag {
 public:
  struct Edge {
    NodeIndex from;
    NodeIndex to;
  };

  // Precondition for both adds: fewer than kNoIndex nodes (edges); aborts otherwise.
  NodeIndex add_node(std::string weight);
  // Precondition: both indices are valid. Self-loops and parallel edges are allowed.
  EdgeIndex add_edge(NodeIndex from, NodeIndex to);
  // Removes the first outgoing edge of `from` (in insertion order) that ends at `to`.
  bool remove_edge(NodeIndex from, NodeIndex to);

  std::size_t node_count() const { return weights_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  const std::string& weight(NodeIndex node) const { return weights_[node]; }
  const std::vector<Edge>& edges() const { return edges_; }  // in edge-index order
  std::span<const EdgeIndex> out_edges(NodeIndex node) const { return out_[node]; }

  // Whether `to` can be reached from `from` over one or more edges.
  bool reaches(NodeIndex from, NodeIndex to) const;
  bool has_cycle() const;

  // Whether the graph would contain a directed cycle once the edge from -> to were added;
  // the graph is not changed. Answers exactly as testing a copy with the edge added, but
  // only searches what `to` reaches, once the rest of the graph is known to be acyclic.
  bool would_have_cycle_with(NodeIndex from, NodeIndex to) const;

 private:
  enum class Acyclicity { Unknown, Acyclic, Cyclic };

  std::vector<std::string> weights_;
  std::vector<Edge> edges_;
  std::vector<std::vector<EdgeIndex>> out_;
  std::vector<std::uint32_t> in_degree_;

  // Cache for would_have_cycle_with. `generation_` counts edge changes; a proof that one
  // edge keeps the graph acyclic is only valid for the generation it was made in.
  mutable Acyclicity acyclicity_ = Acyclicity::Acyclic;
  mutable std::optional<Edge> proven_edge_;
  mutable std::uint64_t proven_generation_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace quorvel
