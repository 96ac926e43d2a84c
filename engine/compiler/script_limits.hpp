#pragma once

// How a caller bounds one evaluation of a workflow script. With every member left at its default
// an evaluation is bounded by nothing and pays nothing for it.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvel {

struct ScriptLimits {
  // Checked about every thousand interpreter instructions, in the script, in the metamethods that
  // extraction calls and in finalizers (also those run when the state closes). Once it reads
  // true the evaluation fails with "{prefix}{position} script evaluation stopped"; from then on
  // every instruction raises that error again, so no pcall can keep the script going. Not
  // owned: it must outlive the evaluation. Code inside a single library call (one long
  // string.rep, a blocking read) is not interrupted.
  const std::atomic<bool>* stop = nullptr;

  // For tests and fuzzing: fail with "{prefix}{position} the script ran more than {n}
  // instructions" after about that many instructions; 0 is unlimited.
  std::uint64_t instruction_budget = 0;

  // For tests and fuzzing: allocations beyond this many bytes of interpreter memory fail with
  // "not enough memory"; 0 is unlimited.
  std::size_t memory_limit = 0;
};

}  // namespace quorvel
