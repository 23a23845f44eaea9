#pragma once
// Writing the event model as JSON: the one form that the store keeps in its
// `payload` column, that the HTTP API sends as event bodies and that the live
// stream sends as frame data, so every byte is fixed.
//
// Compact text (no whitespace); a payload is `{"type":"…"` then its fields in
// declaration order by the presence rules of event_payload.hpp; free-form JSON
// values are written with object members in ascending key order; doubles in
// the shortest form that reads back (`1500.0`, `1e+16`), non-finite ones as
// null. Writing appends to a caller-owned buffer and cannot fail.

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

#include "session-log/event.hpp"
#include "support/error.hpp"

namespace session_log {

// Appends the payload's JSON object to `out`.
void write_payload(std::string& out, const EventPayload& payload);

// The payload's JSON text as a new string.
std::string payload_text(const EventPayload& payload);

// The text the store keeps for `payload`, or an error under the context
// "failed to serialize payload" when the payload could not be read back: its
// free-form JSON values, once inside the payload object, nest deeper than the
// reader's limit of 127 levels. The store refuses such a payload rather than
// keep a row that no reader could decode.
support::Result<std::string> payload_text_for_store(const EventPayload& payload);
// The same, appended to `out`; on failure `out` is left as it was.
support::Result<void> write_payload_for_store(std::string& out, const EventPayload& payload);

// Appends the stored event's JSON object to `out`: `seq`, `stream` (null for
// the main conversation), `created_at`, then the payload nested as `payload`.
void write_event(std::string& out, const LogEvent& event);

// Appends `[`, the events separated by `,`, and `]` to `out`.
void write_events(std::string& out, std::span<const LogEvent> events);

// The in-memory JSON value of a payload or a stored event: exactly the members
// of the text form (ordered by key, as every value is). It is a hand-off form
// inside the daemon: read it back with `event_from_value` and write that.
nlohmann::json payload_value(const EventPayload& payload);
nlohmann::json event_value(const LogEvent& event);

}  // namespace session_log
