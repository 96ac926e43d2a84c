#include "engine/exec/workflow_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace quorvel {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Warnings name this many tasks and say how many more there are.
constexpr std::size_t kTasksShown = 5;
constexpr std::size_t kLongestPlaceholder = 100;

std::string join(std::vector<std::string_view> names, std::size_t shown = kNone) {
  std::string out;
  const std::size_t count = std::min(names.size(), shown);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > count) out += " and " + std::to_string(names.size() - count) + " more";
  return out;
}

std::string sorted_list(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  return join(std::move(names));
}

// Text between "{{" and "}}" that is more likely a brace in prose or code than a placeholder.
bool is_placeholder_name(std::string_view name) {
  return !name.empty() && name.size() <= kLongestPlaceholder &&
         name.find_first_of("{}\n\r") == std::string_view::npos;
}

struct InputName {
  bool given = false;
  bool declared = false;
  bool used = false;  // by some prompt
};

enum class UseKind { Unknown, OwnOutput, OtherTask };

// A "{{name}}" of task `task` that is no input; for OtherTask, `target` is the node it names.
struct Use {
  std::uint32_t task;
  std::string_view name;
  UseKind kind;
  std::uint32_t target = kNone;
};

// The workflow's tasks as a graph of their distinct ids ("nodes"): a dependency names an id,
// and the run releases its waiters when the first task with that id ends.
struct Graph {
  std::vector<std::uint32_t> node;        // per task
  std::vector<std::uint32_t> first_task;  // per node
  std::vector<std::uint32_t> dep_begin;   // per task, into deps; one more at the end
  std::vector<std::uint32_t> deps;        // known dependency nodes, each once per task

  std::uint32_t tasks() const { return static_cast<std::uint32_t>(node.size()); }
  std::uint32_t nodes() const { return static_cast<std::uint32_t>(first_task.size()); }
};

// The order in which a run would start the tasks, as far as it gets: every task listed in
// `order` can run; `unmet` stays above zero for a task that never can.
struct Schedule {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> unmet;    // per task
  std::vector<std::uint32_t> done_at;  // per node: position in order of its first task, or kNone
};

Schedule schedule(const Graph& g) {
  const std::uint32_t n = g.tasks();
  std::vector<std::uint32_t> wait_begin(g.nodes() + 1, 0);
  for (std::uint32_t d : g.deps) ++wait_begin[d + 1];
  for (std::uint32_t m = 0; m < g.nodes(); ++m) wait_begin[m + 1] += wait_begin[m];
  std::vector<std::uint32_t> waiters(g.deps.size());
  std::vector<std::uint32_t> cursor(wait_begin.begin(), wait_begin.end() - 1);
  Schedule s;
  s.unmet.resize(n);
  s.order.reserve(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    for (std::uint32_t k = g.dep_begin[t]; k < g.dep_begin[t + 1]; ++k) {
      waiters[cursor[g.deps[k]]++] = t;
    }
    s.unmet[t] = g.dep_begin[t + 1] - g.dep_begin[t];
    if (s.unmet[t] == 0) s.order.push_back(t);
  }
  s.done_at.assign(g.nodes(), kNone);
  for (std::uint32_t head = 0; head < s.order.size(); ++head) {
    const std::uint32_t m = g.node[s.order[head]];
    if (s.done_at[m] != kNone) continue;
    s.done_at[m] = head;
    for (std::uint32_t k = wait_begin[m]; k < wait_begin[m + 1]; ++k) {
      if (--s.unmet[waiters[k]] == 0) s.order.push_back(waiters[k]);
    }
  }
  return s;
}

// One line per cycle among the tasks that can never run. Each of them waits for a node none of
// whose tasks can run, so following such a dependency from task to task ends in a cycle; a
// walk that meets an earlier walk found nothing new.
std::vector<std::string> cycles(const WorkflowIr& ir, const Graph& g, const Schedule& s) {
  std::vector<std::string> lines;
  std::vector<std::uint32_t> walk(g.tasks(), 0);
  std::vector<std::uint32_t> path;
  std::uint32_t walks = 0;
  for (std::uint32_t start = 0; start < g.tasks(); ++start) {
    if (s.unmet[start] == 0 || walk[start] != 0) continue;
    ++walks;
    path.clear();
    std::uint32_t t = start;
    while (walk[t] == 0) {
      walk[t] = walks;
      path.push_back(t);
      std::uint32_t next = kNone;
      for (std::uint32_t k = g.dep_begin[t]; k < g.dep_begin[t + 1]; ++k) {
        if (s.done_at[g.deps[k]] == kNone) {
          next = g.first_task[g.deps[k]];
          break;
        }
      }
      t = next;
    }
    if (walk[t] != walks) continue;
    // The path has each task depending on the next; shown the other way, as work flows.
    std::vector<std::uint32_t> cycle(std::find(path.begin(), path.end(), t), path.end());
    std::reverse(cycle.begin(), cycle.end());
    std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
    std::string line = "Dependency cycle: ";
    for (std::uint32_t member : cycle) line.append(ir.tasks[member].id).append(" -> ");
    line.append(ir.tasks[cycle.front()].id).append(" (each task depends on the one before it)");
    lines.push_back(std::move(line));
  }
  return lines;
}

// For each use naming a task, whether its task depends on that task through others. Targets
// are taken 64 at a time, in schedule order, as bits carried forward along the dependencies;
// each pass only covers the schedule between its first target and its last asking task.
std::vector<bool> reached(const Graph& g, const Schedule& s, const std::vector<Use>& uses) {
  std::vector<bool> found(uses.size(), false);
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> slot(g.nodes(), kNone);
  for (const Use& use : uses) {
    if (use.kind == UseKind::OtherTask && slot[use.target] == kNone) {
      slot[use.target] = 0;
      targets.push_back(use.target);
    }
  }
  if (targets.empty()) return found;
  std::sort(targets.begin(), targets.end(),
            [&](std::uint32_t a, std::uint32_t b) { return s.done_at[a] < s.done_at[b]; });
  for (std::uint32_t i = 0; i < targets.size(); ++i) slot[targets[i]] = i;
  const std::size_t blocks = (targets.size() + 63) / 64;
  std::vector<std::uint32_t> last_asker(blocks, 0);
  std::vector<std::uint32_t> position(g.tasks(), kNone);
  for (std::uint32_t k = 0; k < s.order.size(); ++k) position[s.order[k]] = k;
  for (const Use& use : uses) {
    if (use.kind != UseKind::OtherTask) continue;
    auto& last = last_asker[slot[use.target] / 64];
    last = std::max(last, position[use.task]);
  }

  std::vector<std::uint64_t> bit(g.nodes(), 0);
  std::vector<std::uint64_t> reach(g.nodes(), 0);  // targets a node's first task comes after
  std::vector<std::uint64_t> task_reach(g.tasks(), 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * 64;
    const std::size_t end = std::min(targets.size(), first + 64);
    for (std::size_t i = first; i < end; ++i) bit[targets[i]] = std::uint64_t{1} << (i - first);
    const std::uint32_t from = s.done_at[targets[first]];
    for (std::uint32_t k = from; k <= last_asker[b]; ++k) {
      const std::uint32_t t = s.order[k];
      std::uint64_t r = 0;
      for (std::uint32_t j = g.dep_begin[t]; j < g.dep_begin[t + 1]; ++j) {
        r |= reach[g.deps[j]] | bit[g.deps[j]];
      }
      task_reach[t] = r;
      reach[g.node[t]] |= r;
    }
    for (std::size_t u = 0; u < uses.size(); ++u) {
      const Use& use = uses[u];
      if (use.kind != UseKind::OtherTask || slot[use.target] / 64 != b) continue;
      // A task scheduled before the target's first task cannot come after it.
      found[u] = position[use.task] >= from && (task_reach[use.task] & bit[use.target]) != 0;
    }
    for (std::uint32_t k = from; k <= last_asker[b]; ++k) reach[g.node[s.order[k]]] = 0;
    for (std::size_t i = first; i < end; ++i) bit[targets[i]] = 0;
  }
  return found;
}

// One warning per placeholder name, naming the tasks that use it, in order of first use.
std::vector<std::string> placeholder_warnings(const WorkflowIr& ir, const std::vector<Use>& uses,
                                              const std::vector<bool>& fine) {
  struct Group {
    std::string_view name;
    UseKind kind;
    std::vector<std::string_view> tasks;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> group_of[3];
  for (std::size_t u = 0; u < uses.size(); ++u) {
    if (fine[u]) continue;
    const Use& use = uses[u];
    auto [it, fresh] = group_of[static_cast<int>(use.kind)].try_emplace(use.name, groups.size());
    if (fresh) groups.push_back({use.name, use.kind, {}});
    auto& tasks = groups[it->second].tasks;
    const std::string_view id = ir.tasks[use.task].id;
    if (tasks.empty() || tasks.back() != id) tasks.push_back(id);
  }
  std::vector<std::string> lines;
  lines.reserve(groups.size());
  for (auto& group : groups) {
    const bool one = group.tasks.size() == 1;
    std::string line = one ? "Task " : "Tasks ";
    line += join(std::move(group.tasks), kTasksShown);
    line.append(one ? " uses {{" : " use {{").append(group.name).append("}}");
    switch (group.kind) {
      case UseKind::OtherTask:
        line.append(" without depending on task ").append(group.name).append(": add ");
        line.append(group.name).append(one ? " to its depends_on" : " to their depends_on");
        line.append(", or {{").append(group.name).append("}} may be sent as it is");
        break;
      case UseKind::OwnOutput:
        line += one ? ", its own output: it is sent as it is"
                    : ", their own output: it is sent as it is";
        break;
      case UseKind::Unknown:
        line += ", which is neither an input nor a task: it is sent as it is";
        break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

Result<CheckedRun> check_workflow(const WorkflowIr& ir, RunInputs inputs,
                                  UndeclaredInputs undeclared) {
  // Room for the defaults up front: the views below point into these strings.
  inputs.reserve(inputs.size() + ir.inputs.size());
  std::vector<std::string> errors;

  std::unordered_map<std::string_view, InputName> input_names;
  input_names.reserve(inputs.size() + ir.inputs.size());
  for (const auto& given : inputs) input_names[given.first].given = true;
  std::vector<std::string_view> missing;
  for (const auto& [name, declared] : ir.inputs) {
    InputName& entry = input_names[name];
    entry.declared = true;
    if (declared.required && !entry.given && !declared.default_value) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string line =
        missing.size() == 1 ? "Missing required input: " : "Missing required inputs: ";
    errors.push_back(line + sorted_list(std::move(missing)));
  }

  const auto& tasks = ir.tasks;
  Graph g;
  g.node.resize(tasks.size());
  std::unordered_map<std::string_view, std::uint32_t> node_of_id;
  node_of_id.reserve(tasks.size());
  std::size_t dep_entries = 0;
  for (std::uint32_t t = 0; t < g.tasks(); ++t) {
    auto [it, fresh] = node_of_id.try_emplace(tasks[t].id, g.nodes());
    if (fresh) g.first_task.push_back(t);
    g.node[t] = it->second;
    dep_entries += tasks[t].depends_on.size();
  }

  // Dependencies and placeholders, task by task: `listed_by[m] == t` while task t lists node m.
  g.dep_begin.resize(g.tasks() + 1);
  g.deps.reserve(dep_entries);
  std::vector<std::uint32_t> listed_by(g.nodes(), kNone);
  std::vector<std::string_view> unknown;
  std::vector<Use> uses;
  for (std::uint32_t t = 0; t < g.tasks(); ++t) {
    g.dep_begin[t] = static_cast<std::uint32_t>(g.deps.size());
    unknown.clear();
    for (const std::string& name : tasks[t].depends_on) {
      auto it = node_of_id.find(name);
      if (it == node_of_id.end()) {
        if (std::find(unknown.begin(), unknown.end(), name) == unknown.end()) {
          unknown.push_back(name);
        }
      } else if (listed_by[it->second] != t) {
        listed_by[it->second] = t;
        g.deps.push_back(it->second);
      }
    }
    if (!unknown.empty()) {
      const bool one = unknown.size() == 1;
      std::string line =
          "Task " + tasks[t].id + " depends on " + join(unknown) +
          (one ? ", which is not a task of the workflow" : ", which are not tasks of the workflow");
      for (std::string_view name : unknown) {
        if (input_names.contains(name)) {
          line.append(" (").append(name).append(" is an input; inputs need no depends_on)");
        }
      }
      errors.push_back(std::move(line));
    }

    const std::string_view prompt = tasks[t].prompt;
    std::size_t open = prompt.find("{{");
    while (open != std::string_view::npos) {
      const std::size_t close = prompt.find("}}", open + 2);
      if (close == std::string_view::npos) break;
      const std::string_view name = prompt.substr(open + 2, close - open - 2);
      auto input = input_names.find(name);
      auto task = node_of_id.find(name);
      if (input != input_names.end()) {
        input->second.used = true;
      } else if (task == node_of_id.end()) {
        if (is_placeholder_name(name)) uses.push_back({t, name, UseKind::Unknown});
      } else if (task->second == g.node[t]) {
        uses.push_back({t, name, UseKind::OwnOutput});
      } else if (listed_by[task->second] != t) {
        uses.push_back({t, name, UseKind::OtherTask, task->second});
      }
      // As rendering does: past a filled placeholder, else one character on.
      const bool filled = input != input_names.end() || task != node_of_id.end();
      open = prompt.find("{{", filled ? close + 2 : open + 1);
    }
  }
  g.dep_begin[g.tasks()] = static_cast<std::uint32_t>(g.deps.size());

  const Schedule s = schedule(g);
  if (s.order.size() < g.tasks()) {
    for (auto& line : cycles(ir, g, s)) errors.push_back(std::move(line));
  }

  // A workflow that declares no inputs takes those its prompts use.
  std::vector<std::string_view> stray;
  for (const auto& given : inputs) {
    const InputName& entry = input_names.find(given.first)->second;
    if (ir.inputs.empty() ? !entry.used : !entry.declared) stray.push_back(given.first);
  }
  std::vector<std::string> warnings;
  if (!stray.empty()) {
    const bool one = stray.size() == 1;
    std::string line = (one ? "Input " : "Inputs ") + join(stray);
    if (ir.inputs.empty()) {
      line += one ? " is not used by any prompt" : " are not used by any prompt";
      line += " (the workflow declares no inputs)";
    } else {
      std::vector<std::string_view> declared;
      declared.reserve(ir.inputs.size());
      for (const auto& entry : ir.inputs) declared.push_back(entry.first);
      line += one ? " is not declared by the workflow" : " are not declared by the workflow";
      line += " (it declares: " + sorted_list(std::move(declared)) + ")";
    }
    (undeclared == UndeclaredInputs::Refuse ? errors : warnings).push_back(std::move(line));
  }

  if (!errors.empty()) {
    std::string message;
    for (const auto& line : errors) {
      if (!message.empty()) message += '\n';
      message += line;
    }
    return fail(ErrorKind::Script, std::move(message));
  }

  for (auto& line : placeholder_warnings(ir, uses, reached(g, s, uses))) {
    warnings.push_back(std::move(line));
  }
  // In the order of their names, so that a run does not depend on the map's order.
  std::vector<const std::pair<const std::string, InputIr>*> defaults;
  for (const auto& entry : ir.inputs) {
    if (entry.second.default_value && !input_names.find(entry.first)->second.given) {
      defaults.push_back(&entry);
    }
  }
  std::sort(defaults.begin(), defaults.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : defaults)
    inputs.emplace_back(entry->first, *entry->second.default_value);
  return CheckedRun{std::move(inputs), std::move(warnings)};
}

}  // namespace quorvel
