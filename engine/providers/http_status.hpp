#pragma once

#include <string>

namespace quorvel {

// "{code} {Reason Phrase}" with the standard reason phrase of `code` ("404 Not Found",
// "500 Internal Server Error"); a code without a standard phrase is followed by
// "<unknown status code>" ("599 <unknown status code>").
std::string http_status_text(long code);

}  // namespace quorvel
