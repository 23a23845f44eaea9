#pragma once
// Row readers of the catalog (internal to the catalog files). `sessions` and
// `projects` rows come from "SELECT *" and are read by column name, so a
// column added later cannot shift them; upload and cron rows come from
// statements that list their columns and are read by position.

#include <string>
#include <string_view>
#include <vector>

#include "session-log/catalog/rows.hpp"
#include "session-log/catalog/sql.hpp"
#include "support/db/statement.hpp"
#include "support/error.hpp"

namespace session_log::catalog_sql {

support::Result<SessionRow> decode_session(const support::db::Statement& row,
                                           const Columns& columns);
support::Result<ProjectRow> decode_project(const support::db::Statement& row,
                                           const Columns& columns);
// session_id, blob, filename, mime, size_bytes, path, created_at.
support::Result<UploadRow> decode_upload(const support::db::Statement& row);
// id, session_id, filename, staging, started_at.
support::Result<InFlightUpload> decode_in_flight(const support::db::Statement& row);
// session_id, cron_id, schedule, recurring, prompt, updated_at.
support::Result<StoredCron> decode_cron(const support::db::Statement& row);

// Project tags from their stored text: anything but a JSON array of strings
// reads as no tags, so one damaged row cannot hide the project.
std::vector<std::string> decode_tags(std::string_view text);
// Tags as the JSON array stored in `projects.tags`.
std::string encode_tags(const std::vector<std::string>& tags);

}  // namespace session_log::catalog_sql
