#pragma once
// Session titles and who may replace them.
//
// Every title carries its source, whose rank decides what may overwrite it:
// derived from the first message (0) < the agent's own (1) < a person's (2);
// a stored title without a source counts as a person's. The check and the
// write are one statement, so two concurrent updates cannot both pass a check
// that only one of them should. A write that takes effect is announced on
// the catalog's title-change channel.

#include <cstdint>
#include <string_view>

#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/rows.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_log::catalog {

// Sets the title of `id` from `source` when the session has no title or its
// title's rank is at most `bound`; on a write, sends a `TitleChange`. Returns
// whether the row changed (false too when there is no such session).
support::Result<bool> set_title(Catalog& catalog, const support::Uuid& id, std::string_view title,
                                TitleSource source, std::int64_t bound);

// A person's rename: replaces any title, an earlier person's included.
support::Result<bool> set_user_title(Catalog& catalog, const support::Uuid& id,
                                     std::string_view title);
// A title from `source` that replaces only titles of strictly lower rank
// (a derived proposal therefore only fills an untitled session).
support::Result<bool> propose_title(Catalog& catalog, const support::Uuid& id,
                                    std::string_view title, TitleSource source);
// A title derived again from the log: replaces no title or a derived one.
support::Result<bool> replace_derived_title(Catalog& catalog, const support::Uuid& id,
                                            std::string_view title);

}  // namespace session_log::catalog
