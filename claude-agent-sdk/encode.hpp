#pragma once
// Writing an `Event` back as compact JSON, for the daemon's own clients.
//
// A typed variant is written as "type" with its tag name (also when the line
// gave the tag as a position), then its record's members in table order
// (absent optionals left out, "total_cost_usd" of a result written as null),
// then the members of `extra` in key order. `Unknown` is written as held.
// System records `AgentNotice` and `ContextUsage` also have a standalone
// form: `support::json::encode(record)`, without "type" and "subtype".

#include <string>

#include "claude-agent-sdk/event.hpp"
#include "support/error.hpp"

namespace claude {

// The JSON text of `event`, without a line end. Fails only for a system
// event whose `Unknown` holds something other than an object or null (an
// array line tagged "system" gives one), which has no object form:
// "cannot serialize tagged newtype variant Event::System containing a sequence".
support::Result<std::string> write_event(const Event& event);

}  // namespace claude
