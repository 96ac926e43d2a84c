// Engine-only view of the fan-out benchmark: execute_specs over N independent mock tasks,
// with and without the periodic snapshots, to show where the time per task goes.
#include <chrono>
#include <cstdio>

#include "engine/base/ids.hpp"
#include "engine/base/runtime.hpp"
#include "engine/exec/spec_run.hpp"
#include "engine/providers/mock.hpp"
#include "engine/providers/router.hpp"

using namespace quorvel;

int main() {
  std::vector<std::shared_ptr<const Provider>> providers{
      std::make_shared<MockProvider>("[Task completed by agent]")};
  auto task_fn = make_task_fn(run_context_with(std::make_shared<const Router>(providers), true));
  for (std::uint64_t interval : {1000ull, 0ull}) {
    for (int n : {1000, 10000}) {
      std::vector<NodeSpec> specs(n);
      for (int i = 0; i < n; ++i) {
        specs[i].id = new_run_id();
        specs[i].prompt = "task " + std::to_string(i);
      }
      Runtime rt;
      SpecRunSettings settings;
      settings.snapshot_interval = interval;
      auto t0 = std::chrono::steady_clock::now();
      auto out = rt.block_on(execute_specs_with(std::move(specs), task_fn, settings));
      auto dt = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0);
      std::printf("spec run  %5d mock tasks, snapshot interval %4llu: %6.1f us/task\n", n,
                  static_cast<unsigned long long>(interval), dt.count() / n);
      if (!out || !*out) return 1;
    }
  }
}
