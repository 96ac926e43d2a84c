/*
 * Turns a WorkflowIr into JSON text and reads it back. The writer emits a fixed key sequence
 * through json::Writer, with each record's call parameters last. The reader drives
 * json::StrictReader through read_record, which matches each key against a record's name array and
 * records it in a bitmask of fields seen. Each record reader passes a lambda that switches on the
 * field index and stores the value straight into the struct. with_params appends the four
 * parameter names to a record's own names, so an index past the record's own fields is handed to
 * read_param.
 */
#include "engine/ir/workflow_ir.hpp"

#include <array>
#include <exception>
#include <limits>
#include <utility>

#include "engine/ir/json_reader.hpp"
#include "engine/ir/json_writer.hpp"

namespace quorvel {
namespace {

// Writing null keeps the key present even when the optional is empty, so every record always
// carries all of its own keys.
void write_optional(json::Writer& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// Each set parameter as its own key; nothing at all when none is set.
void write_params(json::Writer& w, const CallParams& params) {
  // An unset parameter writes no key; the readers accept that because kParamBits marks all four
  // parameter names optional.
  if (params.system) {
    w.key("system");
    w.string(*params.system);
  }
  if (params.temperature) {
    w.key("temperature");
    w.number(*params.temperature);
  }
  if (params.max_tokens) {
    w.key("max_tokens");
    w.unsigned_integer(*params.max_tokens);
  }
  if (params.timeout) {
    w.key("timeout");
    w.number(*params.timeout);
  }
}

// Keys follow the struct's declaration order, with the parameters after each record's own keys.
// The reader matches keys by name, so this order only shapes the text.
std::string write(const WorkflowIr& ir, bool indented) {
  json::Writer w(indented);
  w.begin_object();
  w.key("name");
  w.string(ir.name);
  w.key("version");
  write_optional(w, ir.version);
  w.key("model");
  w.string(ir.model);
  w.key("workers");
  w.unsigned_integer(ir.workers);
  w.key("bus");
  w.string(ir.bus);

  w.key("evolution");
  w.begin_object();
  w.key("allow_mutations");
  w.boolean(ir.evolution.allow_mutations);
  w.key("max_depth");
  w.unsigned_integer(ir.evolution.max_depth);
  w.key("speculative");
  w.boolean(ir.evolution.speculative);
  w.end_object();

  w.key("tasks");
  w.begin_array();
  for (const TaskIr& task : ir.tasks) {
    // element() supplies the comma and line break before every array item after the first.
    w.element();
    w.begin_object();
    w.key("id");
    w.string(task.id);
    w.key("prompt");
    w.string(task.prompt);
    w.key("model");
    write_optional(w, task.model);
    w.key("can_mutate");
    w.boolean(task.can_mutate);
    w.key("depends_on");
    w.begin_array();
    for (const std::string& dependency : task.depends_on) {
      w.element();
      w.string(dependency);
    }
    w.end_array();
    write_params(w, task.params);
    w.end_object();
  }
  w.end_array();

  w.key("plugins");
  w.begin_array();
  for (const PluginRef& plugin : ir.plugins) {
    w.element();
    w.begin_object();
    w.key("name");
    w.string(plugin.name);
    w.key("source");
    w.string(plugin.source);
    w.end_object();
  }
  w.end_array();

  w.key("inputs");
  w.begin_object();
  for (const auto& [name, input] : ir.inputs) {
    // Each input name becomes a key of the "inputs" object, in the unordered_map's iteration
    // order.
    w.key(name);
    w.begin_object();
    w.key("input_type");
    w.string(input.input_type);
    w.key("required");
    w.boolean(input.required);
    w.key("default");
    write_optional(w, input.default_value);
    w.end_object();
  }
  w.end_object();
  write_params(w, ir.params);

  w.end_object();
  return w.take();
}

// Reads one JSON object as a record with the declared field names. Fields whose bit is set in
// `optional` may be missing. `on_field(i)` reads the value of names[i]; unknown keys are
// skipped. A repeated declared key, or a missing required one (the first in declaration order),
// fails the read.
template <std::size_t N, class OnField>
Result<void> read_record(json::StrictReader& r, std::string_view expected,
                         const std::array<std::string_view, N>& names, std::uint32_t optional,
                         OnField&& on_field) {
  // "seen" and "optional" are 32-bit masks with one bit per name, so a record may declare at most
  // 32 fields; WorkflowIr declares 13.
  static_assert(N <= 32);
  if (auto begun = r.begin_object(expected); !begun) return begun;
  std::uint32_t seen = 0;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty key means the reader reached the object's closing brace.
    if (!*key) break;
    std::size_t index = 0;
    while (index < N && names[index] != **key) ++index;
    // An unknown key has its value skipped whatever its type, so extra fields never fail a read.
    if (index == N) {
      if (auto skipped = r.skip_value(); !skipped) return skipped;
      continue;
    }
    // For example, a task's "model" is index 2, so its bit is 4.
    const std::uint32_t bit = 1u << index;
    if (seen & bit) {
      // The error points at the repeated key rather than at its value.
      return std::unexpected(
          r.error_at(r.key_offset(), "duplicate field `" + std::string(names[index]) + "`"));
    }
    seen |= bit;
    if (auto read = on_field(index); !read) return read;
  }
  // Names are checked in declaration order, so the first missing one is reported. For a task
  // object holding only "id", that is "prompt" (index 1), since "model" at index 2 is optional.
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t bit = 1u << i;
    if (!(seen & bit) && !(optional & bit)) {
      return std::unexpected(
          r.error_at(r.object_end_offset(), "missing field `" + std::string(names[i]) + "`"));
    }
  }
  return {};
}

// Stores the value of a successful read into `target`.
template <class T, class U>
Result<void> assign(Result<U> value, T& target) {
  // A failed read passes its error on, and the target is left untouched.
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// Items are appended to `out`. read_task passes a fresh vector and read_record rejects a second
// "depends_on", so the list holds the items of one array.
Result<void> read_string_list(json::StrictReader& r, std::vector<std::string>& out) {
  if (auto begun = r.begin_array("a sequence"); !begun) return begun;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto item = r.read_string();
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

Result<EvolutionIr> read_evolution(json::StrictReader& r) {
  static constexpr std::array<std::string_view, 3> kNames = {"allow_mutations", "max_depth",
                                                             "speculative"};
  EvolutionIr out;
  // The mask is 0, so all three fields are required; the member defaults of EvolutionIr are never
  // used in place of a missing key.
  auto read = read_record(r, "struct EvolutionIr", kNames, 0, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return assign(r.read_bool(), out.allow_mutations);
      case 1:
        // read_unsigned is given the u32 maximum as its bound, so the value stored into max_depth
        // fits its type.
        return assign(r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"),
                      out.max_depth);
      default:
        return assign(r.read_bool(), out.speculative);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The parameter keys follow a record's own keys; all of them may be missing.
constexpr std::array<std::string_view, 4> kParamNames = {"system", "temperature", "max_tokens",
                                                         "timeout"};
// One bit for each of the four kParamNames, shifted past a record's own names before use.
constexpr std::uint32_t kParamBits = 0xFu;

template <std::size_t N>
constexpr std::array<std::string_view, N + kParamNames.size()> with_params(
    const std::array<std::string_view, N>& names) {
  // The own names come first and the parameters after them. For a task with 5 own names,
  // "temperature" is index 6, which read_param sees as 1.
  std::array<std::string_view, N + kParamNames.size()> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = names[i];
  for (std::size_t i = 0; i < kParamNames.size(); ++i) out[N + i] = kParamNames[i];
  return out;
}

// Reads the value of parameter key `i` (an index into kParamNames).
Result<void> read_param(json::StrictReader& r, std::size_t i, CallParams& out) {
  switch (i) {
    case 0:
      return assign(r.read_string(), out.system);
    case 1:
      return assign(r.read_non_negative("a number"), out.temperature);
    case 2: {
      auto value = r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!value) return std::unexpected(std::move(value.error()));
      // The bound passed to read_unsigned keeps this narrowing cast from losing bits.
      out.max_tokens = static_cast<std::uint32_t>(*value);
      return {};
    }
    default:
      return assign(r.read_non_negative("a number"), out.timeout);
  }
}

Result<TaskIr> read_task(json::StrictReader& r) {
  static constexpr std::array<std::string_view, 5> kOwnNames = {"id", "prompt", "model",
                                                                "can_mutate", "depends_on"};
  static constexpr auto kNames = with_params(kOwnNames);
  TaskIr out;
  // Bit 2 marks "model" optional, and 0xF << 5 marks the four parameters, giving the mask 0x1E4.
  const std::uint32_t optional = 1u << 2 | kParamBits << kOwnNames.size();
  auto read = read_record(r, "struct TaskIr", kNames, optional, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return assign(r.read_string(), out.id);
      case 1:
        return assign(r.read_string(), out.prompt);
      case 2:
        return assign(r.read_optional_string(), out.model);
      case 3:
        return assign(r.read_bool(), out.can_mutate);
      case 4:
        return read_string_list(r, out.depends_on);
      default:
        // Subtracting the 5 own names turns the index into a kParamNames index.
        return read_param(r, i - kOwnNames.size(), out.params);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<PluginRef> read_plugin(json::StrictReader& r) {
  static constexpr std::array<std::string_view, 2> kNames = {"name", "source"};
  PluginRef out;
  auto read = read_record(r, "struct PluginRef", kNames, 0, [&](std::size_t i) -> Result<void> {
    // The mask is 0, so both "name" and "source" are required.
    return i == 0 ? assign(r.read_string(), out.name) : assign(r.read_string(), out.source);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<InputIr> read_input(json::StrictReader& r) {
  static constexpr std::array<std::string_view, 3> kNames = {"input_type", "required", "default"};
  InputIr out;
  // Only "default" (bit 2) may be missing.
  auto read = read_record(r, "struct InputIr", kNames, 1u << 2, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return assign(r.read_string(), out.input_type);
      case 1:
        return assign(r.read_bool(), out.required);
      default:
        return assign(r.read_optional_string(), out.default_value);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Reads an array in which each item is a record read by `read_one`, stopping at the first error.
template <class T, class ReadOne>
Result<void> read_list(json::StrictReader& r, std::vector<T>& out, ReadOne read_one) {
  if (auto begun = r.begin_array("a sequence"); !begun) return begun;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto item = read_one(r);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

Result<void> read_inputs(json::StrictReader& r, std::unordered_map<std::string, InputIr>& out) {
  if (auto begun = r.begin_object("a map"); !begun) return begun;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    std::string name(**key);  // the view dies with the next read
    auto input = read_input(r);
    if (!input) return std::unexpected(std::move(input.error()));
    // Map keys bypass read_record's duplicate check, so a repeated input name overwrites the
    // earlier one.
    out.insert_or_assign(std::move(name), std::move(*input));
  }
}

Result<WorkflowIr> read_workflow(json::StrictReader& r) {
  static constexpr std::array<std::string_view, 9> kOwnNames = {
      "name", "version", "model", "workers", "bus", "evolution", "tasks", "plugins", "inputs"};
  static constexpr auto kNames = with_params(kOwnNames);
  WorkflowIr out;
  // Bit 1 marks "version" optional, and 0xF << 9 marks the parameters, giving the mask 0x1E02.
  const std::uint32_t optional = 1u << 1 | kParamBits << kOwnNames.size();
  auto read =
      read_record(r, "struct WorkflowIr", kNames, optional, [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0:
            return assign(r.read_string(), out.name);
          case 1:
            return assign(r.read_optional_string(), out.version);
          case 2:
            return assign(r.read_string(), out.model);
          case 3:
            // The bound is the full u64 range, so any unsigned value the reader accepts fits in
            // workers.
            return assign(r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"),
                          out.workers);
          case 4:
            return assign(r.read_string(), out.bus);
          case 5:
            return assign(read_evolution(r), out.evolution);
          case 6:
            return read_list(r, out.tasks, read_task);
          case 7:
            return read_list(r, out.plugins, read_plugin);
          case 8:
            return read_inputs(r, out.inputs);
          default:
            return read_param(r, i - kOwnNames.size(), out.params);
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace

// A value-initialised WorkflowIr carries the member initialisers, which are the defaults this
// function stands for.
WorkflowIr default_workflow_ir() { return WorkflowIr{}; }

std::string workflow_ir_to_json(const WorkflowIr& ir) { return write(ir, false); }

std::string workflow_ir_to_indented_json(const WorkflowIr& ir) { return write(ir, true); }

Result<WorkflowIr> workflow_ir_from_json(std::string_view bytes) {
  try {
    json::StrictReader reader(bytes);
    auto ir = read_workflow(reader);
    // A record error is returned before finish(), so the message names the first fault found in
    // the object.
    if (!ir) return ir;
    // finish() checks what follows the object, so text after a complete record still fails the
    // read.
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    return ir;
  } catch (const std::exception& e) {
    // Only allocation failure can get here.
    return fail(e.what());
  }
}

}  // namespace quorvel
