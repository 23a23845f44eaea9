#pragma once
// Reading the event model back from JSON: payloads from stored text or from
// an in-memory value, a stored event from a value, the agent's cron list.
//
// Every error is a `DecodeError` with the exact texts the rest of the system
// and its clients see ("missing field `to_seq`", "invalid length 0, expected
// struct variant EventPayload::Rollback with 2 elements", …). Errors met while
// reading the text itself (syntax, the tag, the nesting limit, trailing
// characters) carry a line and column; errors of a variant's fields carry none,
// because they are found in the buffered body after the whole value was read.

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "session-log/event.hpp"
#include "support/json/decode_error.hpp"

namespace support::json {
class Reader;
}

namespace session_log {

using support::json::DecodeResult;

// Reads one payload from `text`, which must hold exactly that payload with
// only whitespace around it: the text of the store's `payload` column.
DecodeResult<EventPayload> read_payload(std::string_view text);

// Reads one payload from `reader`, which stands before the value, and leaves
// it just after the value without looking at what follows.
//
// The tag is resolved the moment it is met (so an unknown, non-string or
// repeated `type` fails at once, with its position), every other member is
// kept whole in a body, and only when the value is complete does the body go
// to the variant's field decoder. That is why a syntax error late in the text
// wins over a wrongly typed field before it.
DecodeResult<EventPayload> read_payload(support::json::Reader& reader);

// Reads one payload from an in-memory value, by the same rules, without positions.
DecodeResult<EventPayload> payload_from_value(const nlohmann::json& value);

// Reads a stored event from an in-memory value (the hand-off form of a
// freshly appended event). In the array form `stream` must be present, null
// for the main conversation; a too-long array fails with "expected fewer
// elements in array".
DecodeResult<LogEvent> event_from_value(const nlohmann::json& value);

// Reads the `session_crons` member of the agent's Stop-hook report: an array
// of crons, each an object or an array.
DecodeResult<std::vector<SessionCron>> crons_from_value(const nlohmann::json& value);

}  // namespace session_log
