#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t now_ms();

// A random version-4 UUID (operating-system entropy) as 36 lower-case hyphenated characters.
std::string new_run_id();

}  // namespace quorvel
