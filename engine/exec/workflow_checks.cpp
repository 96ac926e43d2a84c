#include "engine/exec/workflow_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>

namespace quorvel {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// A warning names this many tasks and says how many more there are.
constexpr std::size_t kTasksShown = 5;
// Placeholder warnings for this many names at most; a workflow generated with one mistake
// would otherwise give one per task.
constexpr std::size_t kPlaceholderWarnings = 20;
constexpr std::size_t kLongestPlaceholder = 100;

// "a, b, c", or "a, b and 3 more" when `total` counts more names than those given.
std::string join(std::span<const std::string_view> names, std::size_t total) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (total > names.size()) out += " and " + std::to_string(total - names.size()) + " more";
  return out;
}

std::string join(std::span<const std::string_view> names) { return join(names, names.size()); }

std::string sorted_list(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  return join(names);
}

// Text between "{{" and "}}" that is more likely a brace in prose or code than a placeholder.
bool is_placeholder_name(std::string_view name) {
  return !name.empty() && name.size() <= kLongestPlaceholder &&
         name.find_first_of("{}\n\r") == std::string_view::npos;
}

// Task ids to their nodes. A flat table with linear probing: a lookup reads one or two
// neighbouring slots instead of chasing a list node per entry, which matters with tens of
// thousands of lookups in a large workflow. The ids stay owned by the workflow.
class IdIndex {
 public:
  explicit IdIndex(std::size_t ids) {
    std::size_t size = 16;
    while (size < 2 * ids) size *= 2;
    mask_ = size - 1;
    slots_.resize(size);
  }

  // The node of `id`, and whether it was added now as `node`.
  std::pair<std::uint32_t, bool> insert(std::string_view id, std::uint32_t node) {
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.node == kNone) {
        slot = Slot{id, static_cast<std::uint32_t>(hash), node};
        return {node, true};
      }
      if (slot.hash == static_cast<std::uint32_t>(hash) && slot.id == id) return {slot.node, false};
    }
  }

  // The node of `id`, or kNone.
  std::uint32_t find(std::string_view id) const {
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.node == kNone) return kNone;
      if (slot.hash == static_cast<std::uint32_t>(hash) && slot.id == id) return slot.node;
    }
  }

 private:
  struct Slot {
    std::string_view id;
    std::uint32_t hash = 0;
    std::uint32_t node = kNone;
  };
  std::size_t mask_ = 0;
  std::vector<Slot> slots_;  // never full: twice the ids at least
};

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

// Targets carried by one pass of the search below, as bits of a few words.
constexpr std::size_t kPassWords = 4;
constexpr std::size_t kPassTargets = 64 * kPassWords;
using PassBits = std::array<std::uint64_t, kPassWords>;

// For each use naming a task, whether its task depends on that task through others. Targets
// are taken in schedule order, kPassTargets at a time, as bits carried forward along the
// dependencies; a pass only covers the schedule from its first target to its last asking task.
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
  std::vector<std::uint32_t> position(g.tasks());
  for (std::uint32_t k = 0; k < s.order.size(); ++k) position[s.order[k]] = k;

  // The uses of each pass, as one flat list.
  const std::size_t passes = (targets.size() + kPassTargets - 1) / kPassTargets;
  std::vector<std::uint32_t> pass_begin(passes + 1, 0);
  std::vector<std::uint32_t> last_asker(passes, 0);
  for (const Use& use : uses) {
    if (use.kind != UseKind::OtherTask) continue;
    const std::size_t pass = slot[use.target] / kPassTargets;
    ++pass_begin[pass + 1];
    last_asker[pass] = std::max(last_asker[pass], position[use.task]);
  }
  for (std::size_t p = 0; p < passes; ++p) pass_begin[p + 1] += pass_begin[p];
  std::vector<std::uint32_t> pass_uses(pass_begin.back());
  std::vector<std::uint32_t> cursor(pass_begin.begin(), pass_begin.end() - 1);
  for (std::uint32_t u = 0; u < uses.size(); ++u) {
    if (uses[u].kind == UseKind::OtherTask) {
      pass_uses[cursor[slot[uses[u].target] / kPassTargets]++] = u;
    }
  }

  std::vector<PassBits> reach(g.nodes(), PassBits{});  // targets a node's first task follows
  std::vector<PassBits> task_reach(g.tasks(), PassBits{});
  for (std::size_t p = 0; p < passes; ++p) {
    const std::uint32_t first = static_cast<std::uint32_t>(p * kPassTargets);
    const std::uint32_t from = s.done_at[targets[first]];
    for (std::uint32_t k = from; k <= last_asker[p]; ++k) {
      const std::uint32_t t = s.order[k];
      PassBits r{};
      for (std::uint32_t j = g.dep_begin[t]; j < g.dep_begin[t + 1]; ++j) {
        const std::uint32_t d = g.deps[j];
        for (std::size_t w = 0; w < kPassWords; ++w) r[w] |= reach[d][w];
        // Unsigned: below `first`, and kNone, wrap around to large values.
        const std::uint32_t bit = slot[d] - first;
        if (bit < kPassTargets) r[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
      task_reach[t] = r;
      for (std::size_t w = 0; w < kPassWords; ++w) reach[g.node[t]][w] |= r[w];
    }
    for (std::uint32_t i = pass_begin[p]; i < pass_begin[p + 1]; ++i) {
      const Use& use = uses[pass_uses[i]];
      const std::uint32_t bit = slot[use.target] - first;
      // A task scheduled before the target's first task cannot come after it.
      found[pass_uses[i]] =
          position[use.task] >= from && (task_reach[use.task][bit / 64] >> (bit % 64) & 1) != 0;
    }
    for (std::uint32_t k = from; k <= last_asker[p]; ++k) reach[g.node[s.order[k]]] = PassBits{};
  }
  return found;
}

// One warning per placeholder name, naming the tasks that use it, in order of first use; past
// kPlaceholderWarnings names, one more says how many were left out.
std::vector<std::string> placeholder_warnings(const WorkflowIr& ir, const std::vector<Use>& uses,
                                              const std::vector<bool>& fine) {
  struct Group {
    std::string_view name;
    UseKind kind;
    std::array<std::string_view, kTasksShown> tasks = {};
    std::size_t count = 0;  // tasks, of which the first are in `tasks`
    std::uint32_t last_task = kNone;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> group_of[3];
  for (std::size_t u = 0; u < uses.size(); ++u) {
    if (fine[u]) continue;
    const Use& use = uses[u];
    auto [it, fresh] = group_of[static_cast<int>(use.kind)].try_emplace(use.name, groups.size());
    if (fresh) groups.push_back({use.name, use.kind});
    Group& group = groups[it->second];
    if (group.last_task == use.task) continue;
    group.last_task = use.task;
    if (group.count < kTasksShown) group.tasks[group.count] = ir.tasks[use.task].id;
    ++group.count;
  }
  std::vector<std::string> lines;
  const std::size_t told = std::min(groups.size(), kPlaceholderWarnings);
  lines.reserve(told + 1);
  for (std::size_t i = 0; i < told; ++i) {
    const Group& group = groups[i];
    const bool one = group.count == 1;
    std::string line = one ? "Task " : "Tasks ";
    line += join({group.tasks.data(), std::min(group.count, kTasksShown)}, group.count);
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
  if (groups.size() > told) {
    lines.push_back(std::to_string(groups.size() - told) +
                    " more placeholder names are neither an input nor a task their task depends "
                    "on; only the first " +
                    std::to_string(told) + " are listed");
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
  IdIndex node_of_id(tasks.size());
  std::size_t dep_entries = 0;
  for (std::uint32_t t = 0; t < g.tasks(); ++t) {
    auto [node, fresh] = node_of_id.insert(tasks[t].id, g.nodes());
    if (fresh) g.first_task.push_back(t);
    g.node[t] = node;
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
      const std::uint32_t node = node_of_id.find(name);
      if (node == kNone) {
        if (std::find(unknown.begin(), unknown.end(), name) == unknown.end()) {
          unknown.push_back(name);
        }
      } else if (listed_by[node] != t) {
        listed_by[node] = t;
        g.deps.push_back(node);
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
      const std::uint32_t named = node_of_id.find(name);
      if (input != input_names.end()) {
        input->second.used = true;
      } else if (named == kNone) {
        if (is_placeholder_name(name)) uses.push_back({t, name, UseKind::Unknown});
      } else if (named == g.node[t]) {
        uses.push_back({t, name, UseKind::OwnOutput});
      } else if (listed_by[named] != t) {
        uses.push_back({t, name, UseKind::OtherTask, named});
      }
      // As rendering does: past a filled placeholder, else one character on.
      const bool filled = input != input_names.end() || named != kNone;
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
  for (const auto* entry : defaults) {
    inputs.emplace_back(entry->first, *entry->second.default_value);
  }
  return CheckedRun{std::move(inputs), std::move(warnings)};
}

}  // namespace quorvel
