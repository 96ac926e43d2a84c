// libFuzzer target for the workflow record's JSON reader: any input must be either refused with
// a positioned message or read into a record that writes and reads back unchanged in both
// layouts. Built by tests/fuzz/run.sh with clang; not part of the CMake build.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/ir/workflow_ir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ir = quorvel::workflow_ir_from_json(text);
  if (!ir) {
    if (ir.error().message.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  for (const std::string& written :
       {quorvel::workflow_ir_to_json(*ir), quorvel::workflow_ir_to_indented_json(*ir)}) {
    auto again = quorvel::workflow_ir_from_json(written);
    if (!again || *again != *ir) std::abort();
  }
  return 0;
}
