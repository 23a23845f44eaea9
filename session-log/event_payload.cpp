// Equality of the event records, generated from their tables.

#include "session-log/event_payload.hpp"

#include "session-log/event.hpp"
#include "session-log/event_tables.hpp"
#include "support/json/record_equal.hpp"

namespace session_log {

// Declared in event_payload.hpp; the comparison follows the record tables from event_tables.hpp,
// which only this file includes.
bool operator==(const EventPayload& a, const EventPayload& b) { return support::json::equal(a, b); }

bool operator==(const UserUpload& a, const UserUpload& b) { return support::json::equal(a, b); }

bool operator==(const LogEvent& a, const LogEvent& b) { return support::json::equal(a, b); }

// SessionCron is never written as JSON but still compares through the same generated tables.
bool operator==(const SessionCron& a, const SessionCron& b) { return support::json::equal(a, b); }

namespace payload {

// Defined only in this file, so callers elsewhere link to the instantiations listed below.
template <class V>
requires is_payload_variant_v<V>
bool operator==(const V& a, const V& b) { return support::json::equal(a, b); }

// One instantiation per PayloadVariant alternative, twenty in variant order; a record added to the
// variant needs its line here too, or comparing it fails at link time.
template bool operator==(const SessionInit&, const SessionInit&);
template bool operator==(const UserMessage&, const UserMessage&);
template bool operator==(const MessageFailed&, const MessageFailed&);
template bool operator==(const AgentError&, const AgentError&);
template bool operator==(const ModelFallback&, const ModelFallback&);
template bool operator==(const AssistantMessage&, const AssistantMessage&);
template bool operator==(const ToolResult&, const ToolResult&);
template bool operator==(const Media&, const Media&);
template bool operator==(const TurnCompleted&, const TurnCompleted&);
template bool operator==(const Compacted&, const Compacted&);
template bool operator==(const Interrupted&, const Interrupted&);
template bool operator==(const TaskStarted&, const TaskStarted&);
template bool operator==(const TaskUpdated&, const TaskUpdated&);
template bool operator==(const TaskNotification&, const TaskNotification&);
template bool operator==(const ApprovalRequested&, const ApprovalRequested&);
template bool operator==(const ApprovalDecided&, const ApprovalDecided&);
template bool operator==(const ApprovalWithdrawn&, const ApprovalWithdrawn&);
template bool operator==(const SettingsChanged&, const SettingsChanged&);
template bool operator==(const Restarted&, const Restarted&);
template bool operator==(const Rollback&, const Rollback&);

}  // namespace payload
}  // namespace session_log
