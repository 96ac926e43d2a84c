/*
 * Writes and reads the journal's record of a run's work. specs_to_json turns node specs into a
 * JSON array that leaves out unset optional members. stored_work_from_json reads text back, either
 * as that array (through specs_from) or, for any other JSON, as a workflow record through
 * workflow_ir_from_json. stored_task_ids walks whichever alternative the variant holds and lists
 * each task id once, in first-seen order.
 */
#include "engine/journal/stored_work.hpp"

#include <unordered_set>

#include "engine/base/json.hpp"

namespace quorvel {

std::string specs_to_json(const std::vector<NodeSpec>& specs) {
  Json out = Json::array();
  for (const NodeSpec& spec : specs) {
    Json item = Json::object();
    item["id"] = spec.id;
    item["prompt"] = spec.prompt;
    item["depends_on"] = spec.depends_on;
    if (spec.model) item["model"] = *spec.model;
    if (!spec.metadata.empty()) {
      Json metadata = Json::object();
      for (const auto& [key, value] : spec.metadata) metadata[key] = value;
      item["metadata"] = std::move(metadata);
    }
    // can_mutate is written only when true, and the reader sets it only when the member is
    // present.
    if (spec.can_mutate) item["can_mutate"] = true;
    const CallParams& params = spec.params;
    if (params.system) item["system"] = *params.system;
    if (params.temperature) item["temperature"] = *params.temperature;
    if (params.max_tokens) item["max_tokens"] = *params.max_tokens;
    if (params.timeout) item["timeout"] = *params.timeout;
    out.push_back(std::move(item));
  }
  // Replaced rather than refused: a prompt is text from anywhere, and the record must be
  // written whatever bytes it holds.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

Result<std::vector<NodeSpec>> specs_from(const Json& items) {
  std::vector<NodeSpec> specs;
  try {
    // Every required member is read with at/get, which throw Json::exception on a missing member
    // or a wrong type. The catch below turns the first such failure into one error for the whole
    // list, so a partial list is never returned.
    for (const Json& item : items) {
      NodeSpec spec;
      spec.id = item.at("id").get<std::string>();
      spec.prompt = item.at("prompt").get<std::string>();
      spec.depends_on = item.at("depends_on").get<std::vector<std::string>>();
      if (auto it = item.find("model"); it != item.end()) spec.model = it->get<std::string>();
      if (auto it = item.find("metadata"); it != item.end()) {
        for (const auto& [key, value] : it->items()) spec.metadata.emplace(key, value);
      }
      if (auto it = item.find("can_mutate"); it != item.end()) spec.can_mutate = it->get<bool>();
      if (auto it = item.find("system"); it != item.end()) {
        spec.params.system = it->get<std::string>();
      }
      if (auto it = item.find("temperature"); it != item.end()) {
        spec.params.temperature = it->get<double>();
      }
      if (auto it = item.find("max_tokens"); it != item.end()) {
        spec.params.max_tokens = it->get<std::uint32_t>();
      }
      if (auto it = item.find("timeout"); it != item.end()) {
        spec.params.timeout = it->get<double>();
      }
      specs.push_back(std::move(spec));
    }
  } catch (const Json::exception& e) {
    return fail(std::string("the stored tasks are not valid: ") + e.what());
  }
  return specs;
}

}  // namespace

Result<StoredWork> stored_work_from_json(std::string_view text) {
  // With exceptions disabled, malformed text yields a discarded value instead of a throw.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return fail("the stored workflow is not valid JSON");
  // Only an array is read as a spec list. Anything else, an object included, goes to
  // workflow_ir_from_json, which is handed the original text rather than the parsed value.
  if (parsed.is_array()) {
    auto specs = specs_from(parsed);
    if (!specs) return std::unexpected(std::move(specs.error()));
    return StoredWork(std::move(*specs));
  }
  auto ir = workflow_ir_from_json(text);
  if (!ir) return std::unexpected(std::move(ir.error()));
  return StoredWork(std::move(*ir));
}

std::vector<std::string> stored_task_ids(const StoredWork& work) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& id) {
    // insert().second is false for an id already seen, so a repeated id keeps the place of its
    // first occurrence: ids a, b, a give [a, b].
    if (seen.insert(id).second) ids.push_back(id);
  };
  if (const auto* ir = std::get_if<WorkflowIr>(&work)) {
    for (const auto& task : ir->tasks) add(task.id);
  } else {
    for (const auto& spec : std::get<std::vector<NodeSpec>>(work)) add(spec.id);
  }
  return ids;
}

}  // namespace quorvel
