#pragma once
// GoogleTest printers that show event records as their JSON text, so a failed
// comparison says which field differs.

#include <ostream>

#include "session-log/event.hpp"
#include "session-log/event_writer.hpp"

namespace session_log {

inline void PrintTo(const EventPayload& payload, std::ostream* out) {
  *out << payload_text(payload);
}

inline void PrintTo(const LogEvent& event, std::ostream* out) {
  std::string text;
  write_event(text, event);
  *out << text;
}

namespace payload {
template <class V>
requires is_payload_variant_v<V>
void PrintTo(const V& variant, std::ostream* out) { *out << payload_text(EventPayload(variant)); }
}  // namespace payload

}  // namespace session_log
