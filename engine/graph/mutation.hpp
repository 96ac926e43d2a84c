#pragma once

// A change to a running graph, proposed by a task function and applied by the graph actor
// once TaskGraph::check_mutation accepts it. Plain values; copy freely.

#include <string>
#include <variant>
#include <vector>

#include "engine/graph/node_spec.hpp"

namespace quorvel {

namespace mutation {

// Adds the task, with an edge from each of its known dependencies.
struct AddNode {
  NodeSpec spec;
  bool operator==(const AddNode&) const = default;
};
// Adds an edge; rejected when either end is unknown or the edge would close a cycle.
struct AddEdge {
  std::string from;
  std::string to;
  bool operator==(const AddEdge&) const = default;
};
struct RemoveEdge {
  std::string from;
  std::string to;
  bool operator==(const RemoveEdge&) const = default;
};
// Skips `node_id` (unless terminal) and adds the replacements without edges.
struct ReplaceNode {
  std::string node_id;
  std::vector<NodeSpec> replacements;
  bool operator==(const ReplaceNode&) const = default;
};
// Adds `spec` with an edge from it to `target`.
struct InsertBefore {
  std::string target;
  NodeSpec spec;
  bool operator==(const InsertBefore&) const = default;
};
// Skips the task and everything reachable from it that is not terminal yet.
struct Prune {
  std::string node_id;
  bool operator==(const Prune&) const = default;
};
// Pending -> Held.
struct Hold {
  std::vector<std::string> node_ids;
  bool operator==(const Hold&) const = default;
};
// Held -> Pending.
struct Release {
  std::vector<std::string> node_ids;
  bool operator==(const Release&) const = default;
};
// Held -> Skipped.
struct Discard {
  std::vector<std::string> node_ids;
  bool operator==(const Discard&) const = default;
};

}  // namespace mutation

using Mutation = std::variant<mutation::AddNode, mutation::AddEdge, mutation::RemoveEdge,
                              mutation::ReplaceNode, mutation::InsertBefore, mutation::Prune,
                              mutation::Hold, mutation::Release, mutation::Discard>;

}  // namespace quorvel
