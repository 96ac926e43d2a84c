// libFuzzer target for the three answer decoders (OpenAI family, Anthropic, Ollama): any body
// must be read or refused with one clean, bounded, printable message that shows no key. Built
// by tests/fuzz/run_decoders.sh with clang; not part of the CMake build.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/decoder_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    quorvel::register_credential(quorvel::fuzzing::kSecret);
    return true;
  }();
  (void)registered;
  const std::string fault =
      quorvel::fuzzing::decoder_fault(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
