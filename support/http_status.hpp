#pragma once
// The reason phrases of HTTP status codes, as the IANA registry of status
// codes lists them today (RFC 9110 and the RFCs that registered the others):
// 413 is "Content Too Large" and 422 "Unprocessable Content", their current
// names. Codes listed as unused (306, 418), unassigned ones and codes only
// registered temporarily have no phrase, nor has anything outside 100-599.

#include <optional>
#include <string>
#include <string_view>

namespace support {

// The registered reason phrase of `status`, or none.
std::optional<std::string_view> http_reason_phrase(int status);

// "{status} {phrase}", or "{status} <unknown status code>" for a code
// without a registered phrase.
std::string http_status_text(int status);

}  // namespace support
