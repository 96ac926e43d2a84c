#pragma once

// The workflow record: the one value in which a workflow travels between the compiler, compiled
// workflow files, the Python module and the wave execution. Plain data that owns all its texts.
//
// JSON form: each record is an object whose keys are its field names in declaration order, with
// every key written and absent optionals as null. The writers never fail (a text that is not
// UTF-8, which the compiler and the reader never produce, is written with U+FFFD in place of
// the bad bytes). The reader is strict: exactly one object with optional surrounding
// whitespace; a missing required key, a repeated key or a value of the wrong JSON type fails the
// whole read with a message that ends with the line and column; unknown keys are skipped; in
// "inputs" a name given twice keeps the value given last. The reader never fills in defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/call_params.hpp"
#include "engine/base/error.hpp"

namespace quorvel {

struct EvolutionIr {
  bool allow_mutations = true;
  std::uint32_t max_depth = 10;
  bool speculative = false;

  bool operator==(const EvolutionIr&) const = default;
};

struct TaskIr {
  std::string id;
  std::string prompt;
  std::optional<std::string> model;  // absent: the workflow's model
  bool can_mutate = false;
  std::vector<std::string> depends_on;
  CallParams params;

  bool operator==(const TaskIr&) const = default;
};

struct InputIr {
  std::string input_type;
  bool required = false;
  std::optional<std::string> default_value;  // JSON key "default"

  bool operator==(const InputIr&) const = default;
};

struct PluginRef {
  std::string name;
  std::string source;

  bool operator==(const PluginRef&) const = default;
};

// Member initialisers equal default_workflow_ir().
struct WorkflowIr {
  std::string name = "unnamed";
  std::optional<std::string> version;
  std::string model = "claude-sonnet-4-6";
  std::uint64_t workers = 4;
  std::string bus = "memory";
  EvolutionIr evolution;
  std::vector<TaskIr> tasks;
  std::vector<PluginRef> plugins;
  // Keyed by input name; written to JSON in this map's iteration order.
  std::unordered_map<std::string, InputIr> inputs;
  CallParams params;  // defaults for every task

  bool operator==(const WorkflowIr&) const = default;
};

// The record from which script extraction starts: "unnamed", no version, "claude-sonnet-4-6",
// 4 workers, bus "memory", evolution {true, 10, false}, no tasks, plugins or inputs.
WorkflowIr default_workflow_ir();

// Compact JSON: no whitespace at all.
std::string workflow_ir_to_json(const WorkflowIr& ir);

// Indented JSON: two spaces per level, "key": value, "[]" and "{}" for empty containers, no
// line break after the final brace. The content of a compiled workflow file.
std::string workflow_ir_to_indented_json(const WorkflowIr& ir);

// Reads one WorkflowIr from JSON text; the error carries the reader's message.
Result<WorkflowIr> workflow_ir_from_json(std::string_view bytes);

}  // namespace quorvel
