#pragma once
// The JSON forms in which the HTTP routes send catalog rows: members in a
// fixed order, every member present, absent optional values as null, flags
// as booleans, ids as their hyphenated lower-case text.

#include <string>

#include "session-log/catalog/rows.hpp"

namespace session_log {

// "id", "name", "path", "tags", "created_at", "updated_at".
void append_json(std::string& out, const ProjectRow& project);
// "id", "cwd", "title", "claude_session_id", "skip_permissions", "effort",
// "model", "provider", "driver", "project_id", "keep_alive", "created_at",
// "updated_at". Appends the members only, without braces, so that the
// session listing can add members of its own after them.
void append_json_members(std::string& out, const SessionRow& session);
// The object of `session` alone.
void append_json(std::string& out, const SessionRow& session);

}  // namespace session_log
