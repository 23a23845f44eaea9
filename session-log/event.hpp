#pragma once
// The stored event of a session's log and the cron record the agent reports.
//
// `LogEvent` is what the store hands out and what clients receive:
// `{"seq":42,"stream":null,"created_at":"…","payload":{"type":"interrupted"}}`.
// `stream` is always written, `null` for the main conversation: it is the
// only member outside payloads that is ever written as null. The store itself
// never writes this form; it keeps `seq`, `stream` and `created_at` in columns
// of their own beside the payload text.

#include <cstdint>
#include <optional>
#include <string>

#include "session-log/event_payload.hpp"

namespace session_log {

struct LogEvent {
  std::int64_t seq = 0;  // the row id: unique within the log, ascending in append order
  // Absent for the main conversation; for a sub-agent's side chain, the id of
  // the tool call that started it.
  std::optional<std::string> stream;
  std::string created_at;  // RFC 3339 when the store stamps it; kept as text otherwise
  EventPayload payload;
};

// One scheduled job that the agent reported through its Stop hook. Read from
// the report's `session_crons` member, stored in the catalog, never written
// as JSON.
struct SessionCron {
  std::string id;
  std::string schedule;
  bool recurring = false;
  std::optional<std::string> prompt;
};

bool operator==(const LogEvent& a, const LogEvent& b);
bool operator==(const SessionCron& a, const SessionCron& b);

}  // namespace session_log
