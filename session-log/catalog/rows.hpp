#pragma once
// The records that catalog rows decode into.
//
// Ids are UUIDs, stored as hyphenated lower-case text; times stay the stored
// RFC 3339 text; flags are 0 or 1 in the file and read back as "not 0".
// `CachedModelListing` and the session MCP servers carry free-form JSON and
// live in catalog_models.hpp and catalog_mcp.hpp, away from this light header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session-log/event.hpp"
#include "support/uuid.hpp"

namespace session_log {

// One row of `sessions`.
struct SessionRow {
  support::Uuid id;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<std::string>
      claude_session_id;  // the agent's own id: Claude session or Codex thread
  bool skip_permissions = false;
  std::optional<std::string> effort;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> driver;  // absent or "claude": the Claude CLI; "codex": Codex
  std::optional<support::Uuid> project_id;
  bool keep_alive = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// One row of `projects`.
struct ProjectRow {
  support::Uuid id;
  std::string name;
  std::string path;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ProjectRow&, const ProjectRow&) = default;
};

// One row of `uploads`: what a user attached to a session.
struct UploadRow {
  support::Uuid session_id;
  std::string blob;
  std::string filename;
  std::string mime;
  std::uint64_t size_bytes = 0;
  std::string path;
  std::string created_at;

  friend bool operator==(const UploadRow&, const UploadRow&) = default;
};

// One row of `uploads_in_flight`: an upload that started and has not finished.
struct InFlightUpload {
  support::Uuid id;
  support::Uuid session_id;
  std::string filename;
  std::string staging;
  std::string started_at;

  friend bool operator==(const InFlightUpload&, const InFlightUpload&) = default;
};

// One row of `session_crons`.
struct StoredCron {
  support::Uuid session_id;
  SessionCron cron;
  std::string updated_at;

  friend bool operator==(const StoredCron&, const StoredCron&) = default;
};

// The settings of one `user_defaults` row; each absent means "no default".
struct UserDefaults {
  std::optional<std::string> driver;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<bool> skip_permissions;

  friend bool operator==(const UserDefaults&, const UserDefaults&) = default;
};

// Where a title came from. The rank decides which title may replace which:
// a derived title (0) yields to the agent's own (1), and both to a person's
// (2). A stored title with no source, or an unknown one, counts as a person's.
enum class TitleSource { derived, harness, user };

std::string_view title_source_text(TitleSource source);
int title_rank(TitleSource source);

}  // namespace session_log
