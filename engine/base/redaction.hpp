#pragma once

// Keeping credentials and hostile text out of the engine's messages and log lines.
//
// Credentials are registered once, when the engine is given them (the provider registry and
// the providers' constructors), and stay registered for the life of the process: a message
// built later, on any thread, has every registered value replaced by "[redacted]". Values
// shorter than kMinRedactedLength bytes are not registered, since replacing them would garble
// ordinary words. Everything here is thread-safe; with nothing registered, redaction costs one
// relaxed atomic load.
//
// Text from outside (a service's error body, a reader's message quoting the body, a TLS
// library's detail) enters a message only through quote_outside_text, which also bounds it
// and makes it safe to print on a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::size_t kMinRedactedLength = 4;
inline constexpr std::string_view kRedacted = "[redacted]";

// How many bytes of an outside text a message quotes at most, and what follows a quote that
// was cut.
inline constexpr std::size_t kMaxQuotedBytes = 1000;
inline constexpr std::string_view kTruncatedMark = "\u2026[truncated]";

// Remembers `value` as a credential for the rest of the process; a value shorter than
// kMinRedactedLength, or one already known, is ignored.
void register_credential(std::string_view value);

// Replaces every registered credential in `text` by "[redacted]" (where two overlap, the
// earlier one wins; at the same place, the longer). Leaves `text` untouched, without
// allocating, when none occurs.
void redact_in_place(std::string& text);

// `text` with every registered credential replaced by "[redacted]".
std::string redact(std::string_view text);

// `text` made fit to quote in a message: credentials replaced by "[redacted]", every
// ill-formed UTF-8 byte by U+FFFD, and every control character other than line feed and tab
// written as \xHH per byte (ESC reads \x1b, a C1 control such as U+009B reads \xc2\x9b).
// At most `max_bytes` bytes of `text` are quoted, cut before a character or credential that
// would cross that bound, and "…[truncated]" follows when some of `text` was left out. The
// result is valid UTF-8 of at most 4 * max_bytes + 14 bytes.
std::string quote_outside_text(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

}  // namespace quorvel
