#pragma once

#include "engine/graph/node_spec.hpp"
#include "engine/python/py.hpp"

namespace quorvel::py {

// The Python class NodeSpec: an immutable wrapper of one NodeSpec record.
PyTypeObject* node_spec_type(PyObject* module);

// The record inside `obj`, or nullptr when `obj` is not a NodeSpec.
const NodeSpec* node_spec_of(PyObject* obj);

// Copies the records of a sequence (not a str) of NodeSpec objects; raises TypeError naming
// `arg` otherwise.
std::optional<std::vector<NodeSpec>> node_specs_arg(PyObject* obj, const char* arg);

}  // namespace quorvel::py
