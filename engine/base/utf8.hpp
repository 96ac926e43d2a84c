#pragma once

// UTF-8 validation: well-formed means no overlong forms, no surrogates, nothing above
// U+10FFFF. Shared by the JSON reader, script extraction, the environment reader and the
// providers.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[pos], or 0 when the
// bytes there do not form one. Precondition: pos < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed byte replaced by U+FFFD, so that it can travel as a message.
std::string to_utf8_lossy(std::string_view text);

}  // namespace quorvel
