#pragma once
// The one decoding path of claude's output, shared by the standard-output
// pump (lines of text) and the harness (events it builds as JSON values).

#include <optional>
#include <string_view>

#include "claude-agent-sdk/event.hpp"
#include "support/json/decode_error.hpp"

namespace claude {

// Decodes one JSON value into an `Event`. It does not fail: what fits no
// variant is `Unknown` at the nearest tagged level, holding its input.
// Integers are judged by value, so a non-negative signed integer reads as an
// unsigned one; a float is never an integer.
Event decode_event(const nlohmann::json& value);

// Decodes one line of claude's standard output. The line is trimmed of
// Unicode white space; a blank line gives nullopt. Otherwise it is read with
// the strict reader, whose nesting limit makes an over-deep line "not JSON"
// rather than a crash, and the result is what `decode_event` gives for the
// line's JSON value (the last of repeated keys wins). The tree is decoded
// directly, repeated keys reduced to the last, which saves building that
// value. A line that is not JSON fails with the reader's error, for the pump
// to log.
support::json::DecodeResult<std::optional<Event>> decode_line(std::string_view line);

}  // namespace claude
