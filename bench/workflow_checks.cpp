// The checks a run makes before its first model call, on 10,000-task workflows of several
// shapes: best of 20 in milliseconds, beside reading the same workflow from its compiled JSON
// (which every run of a compiled file pays) as the reference.
#include "engine/exec/workflow_checks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

#include "engine/ir/workflow_ir.hpp"

using namespace quorvel;

namespace {

// Tasks are numbered from 1, so the first id is "t1", the name the far-naming case refers to
// directly.
constexpr int kTasks = 10000;

std::string id(int i) {
  std::string id = "t";
  return id.append(std::to_string(i));
}

// Builds kTasks tasks, each filled in by `shape` with its index and one generator seeded with 7,
// so every run builds the same random graph. Prompts refer to the two declared inputs as {{topic}}
// and {{audience}}.
WorkflowIr shaped(const std::function<void(TaskIr&, int, std::mt19937&)>& shape) {
  WorkflowIr ir;
  ir.inputs["topic"] = InputIr{"string", true, std::nullopt};
  ir.inputs["audience"] = InputIr{"string", false, "engineers"};
  std::mt19937 rng(7);
  for (int i = 1; i <= kTasks; ++i) {
    TaskIr task;
    task.id = id(i);
    shape(task, i, rng);
    ir.tasks.push_back(std::move(task));
  }
  return ir;
}

// Keeps the fastest round; the 1e300 start is replaced by the first measurement.
double best_ms(int rounds, const std::function<void()>& fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto dt =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
    best = std::min(best, dt.count());
  }
  return best;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    WorkflowIr ir;
  };
  std::vector<Case> cases;
  cases.push_back({"wave", shaped([](TaskIr& t, int i, std::mt19937&) {
                     t.prompt = "task " + std::to_string(i) + " about {{topic}} for {{audience}}";
                   })});
  cases.push_back({"chain", shaped([](TaskIr& t, int i, std::mt19937&) {
                     t.prompt = "step " + std::to_string(i) + " on {{topic}}";
                     if (i > 1) {
                       t.prompt += " after {{" + id(i - 1) + "}}";
                       t.depends_on = {id(i - 1)};
                     }
                   })});
  // Every task names tasks it reaches only through others: the reachability search's work.
  cases.push_back({"chain naming far tasks", shaped([](TaskIr& t, int i, std::mt19937&) {
                     t.prompt = "step " + std::to_string(i);
                     if (i > 2) t.prompt += " from {{t1}} and {{" + id(i - 2) + "}}";
                     if (i > 1) t.depends_on = {id(i - 1)};
                   })});
  cases.push_back({"random DAG", shaped([](TaskIr& t, int i, std::mt19937& rng) {
                     t.prompt = "task " + std::to_string(i);
                     // Up to three dependencies, each drawn from t1..t(i-1): for i = 5, rng() % 4
                     // gives 0..3, that is t1..t4. Edges only point backwards, so the graph has no
                     // cycle; the same task may be drawn twice.
                     for (int k = 0; k < 3 && i > 1; ++k) {
                       t.depends_on.push_back(id(1 + static_cast<int>(rng() % (i - 1))));
                     }
                     if (i > 1) {
                       // Refers to one more earlier task, drawn separately, which need not be
                       // among its dependencies.
                       t.prompt += " uses {{" + id(1 + static_cast<int>(rng() % (i - 1))) + "}}";
                     }
                   })});

  // Only topic is supplied; audience is left out.
  const RunInputs inputs = {{"topic", "graphs"}};
  int status = 0;
  for (const Case& c : cases) {
    std::size_t warnings = 0;
    // A failed check sets status and keeps measuring; `warnings` holds the count from the last
    // round that passed.
    const double check = best_ms(20, [&] {
      auto checked = check_workflow(c.ir, inputs, UndeclaredInputs::Warn);
      if (!checked) {
        std::fprintf(stderr, "%s: %s\n", c.name, checked.error().message.c_str());
        status = 1;
        return;
      }
      warnings = checked->warnings.size();
    });
    // Serialized once, outside the timed section, so `read` measures only parsing.
    const std::string json = workflow_ir_to_indented_json(c.ir);
    const double read = best_ms(5, [&] {
      if (!workflow_ir_from_json(json)) status = 1;
    });
    // A ratio below 1 means the checks cost less than reading the compiled file: 3 ms against 6 ms
    // prints 0.50.
    std::printf(
        "checks  %d-task %-22s %6.2f ms (target < 10)   reading its compiled file %6.2f ms   "
        "ratio %5.2f   %zu warnings\n",
        kTasks, (std::string(c.name) + ":").c_str(), check, read, check / read, warnings);
  }
  // 1 when any check or any read failed, even though every case still printed its line.
  return status;
}
