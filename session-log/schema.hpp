#pragma once
// The schema of a session database: four forward-only migrations whose exact
// bytes are checksummed into the bookkeeping table. Never edit a shipped text,
// not even its white space: every database written with the old text would
// refuse to open. Add a new version instead.
//
// Lookup indexes are not schema: they are made when a log is opened, outside
// the migrations, and a reader that does not know them ignores them.
#include "support/db/migrations.hpp"

// The condition of the index on the rare event types (lookup_index.cpp): a
// query by event type uses that index only when its WHERE clause holds this
// text word for word, as "event_type = ... AND " RARE_EVENT_TYPES.
#define RARE_EVENT_TYPES "event_type NOT IN ('assistant_message', 'user_message', 'tool_result')"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace session_log::store {

// The migrations of a session database, in ascending version order.
std::span<const support::db::Migration> session_migrations();

// Makes the index on the rare event types and the `tool_links` tables unless
// a former open made them, and links the events that are not yet.
support::Result<void> ensure_lookup_indexes(support::db::Connection& connection);
// The statements that make them on an empty log.
std::string lookup_index_script();
// Within an append's transaction: links `tool_use_id` to the event at `seq`,
// and then records that every event up to `seq` is linked.
support::Result<void> link_tool_use(support::db::Connection& connection,
                                    std::string_view tool_use_id, std::string_view event_type,
                                    std::int64_t seq);
support::Result<void> mark_linked_to(support::db::Connection& connection, std::int64_t seq);

}  // namespace session_log::store
