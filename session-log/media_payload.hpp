#pragma once
// The `media` event that stands after the `tool_result` of a call to one of
// the system's presentation tools. Those tools store a file in the blob store
// and answer the agent with a small JSON object naming it:
//
//   {"fernhollow":"media","blob":"<sha256>.png","mime":"image/png","size_bytes":1234,
//    "path":"/work/plot.png","caption":"…"}
//
// The answer reaches us as tool output, which the agent (or anything the agent
// ran) controls, so the blob name is checked before it is copied: it is later
// joined to the blob directory, and a forged name such as "../../x" must never
// get there.

#include <optional>
#include <string_view>

#include "session-log/blob_name.hpp"
#include "session-log/event_payload.hpp"

namespace session_log {

// The `media` payload for a call whose output text is an answer of the
// presentation tools; nothing when the call failed, when the text is not
// exactly one JSON value, when `fernhollow` is not "media", when `blob`,
// `mime` or `size_bytes` (a non-negative integer) is missing or mistyped, or
// when `blob` is not a blob name. `path`, `title` and `caption` are copied
// when they are strings.
std::optional<EventPayload::Media> media_payload(std::string_view tool_use_id,
                                                 std::string_view output, bool is_error);

}  // namespace session_log
