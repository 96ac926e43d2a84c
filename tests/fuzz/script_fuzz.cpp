// libFuzzer target for workflow script evaluation, under an instruction budget and a memory
// limit: any input, run as a script (after a prelude that keeps it away from the machine), must
// end with a record or one of the evaluation's messages; and compiled chunks patched with the
// input's bytes must be refused by load. A crash, a hang or any other outcome aborts. Built by
// tests/fuzz/run_script.sh with clang; not part of the CMake build.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/engine/compiler/script_fuzzing.hpp"

namespace {

std::string g_prelude;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/quorvel-script-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) std::abort();
  quorvel::testing::prepare_fuzz_dir(dir);
  g_prelude = quorvel::testing::fuzz_prelude(dir);
  // run_script.sh adds the mutation test's seeds to the corpus, which is read after this.
  if (const char* corpus = std::getenv("QUORVEL_SCRIPT_SEEDS")) {
    int n = 0;
    for (const std::string& seed : quorvel::testing::fuzz_seed_scripts()) {
      std::ofstream(std::string(corpus) + "/seed-" + std::to_string(n++) + ".quorvel") << seed;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto outcome = quorvel::testing::check_fuzzed_script(input, g_prelude);
  if (!outcome.problem.empty()) {
    std::fprintf(stderr, "script outcome: %s\n", outcome.problem.c_str());
    std::abort();
  }
  const std::string patched = quorvel::testing::check_patched_chunks(input.substr(0, 64));
  if (!patched.empty()) {
    std::fprintf(stderr, "patched chunk: %s\n", patched.c_str());
    std::abort();
  }
  return 0;
}
