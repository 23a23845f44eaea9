#pragma once
// The crons that sessions' agents reported through their Stop hook. They are
// derived state (the agent re-arms them from its own transcript); the catalog
// keeps them only so that the daemon knows when to resume a stopped session
// so that no fire is missed.

#include <span>
#include <vector>

#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/rows.hpp"
#include "session-log/event.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_log::catalog {

// Replaces the crons of `session_id` with `crons`, all in one transaction,
// every row stamped with the same time. A report that names one cron id more
// than once keeps the last entry for it. An empty list removes them all.
support::Result<void> replace_crons(Catalog& catalog, const support::Uuid& session_id,
                                    std::span<const SessionCron> crons);
// Every stored cron, by session id then cron id.
support::Result<std::vector<StoredCron>> list_crons(Catalog& catalog);

}  // namespace session_log::catalog
