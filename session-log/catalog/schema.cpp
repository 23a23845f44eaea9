/*
 * Holds the catalog schema as SQL migration texts, one constant per step. `kMigrations` pairs each
 * text with its version and name, and `catalog_migrations` hands them out as a span. After the
 * first version, the steps either create new tables or grow existing ones with ALTER TABLE ADD
 * COLUMN. An older file is therefore brought to the current shape by adding tables and columns,
 * not by rebuilding the tables it has.
 */
#include "session-log/catalog/schema.hpp"

#include <array>

namespace session_log {
namespace {

// Only the first session columns are here; the others arrive by later ALTERs. `SELECT *` therefore
// places them in migration order, which `decode_session` sidesteps by reading columns by name.
constexpr std::string_view kSessions = R"sql(CREATE TABLE sessions (
    id                TEXT PRIMARY KEY,
    cwd               TEXT NOT NULL,
    title             TEXT,
    claude_session_id TEXT,
    skip_permissions  INTEGER NOT NULL DEFAULT 0,
    created_at        TEXT NOT NULL,
    updated_at        TEXT NOT NULL
);
)sql";

constexpr std::string_view kEffort = "ALTER TABLE sessions ADD COLUMN effort TEXT;\n";

constexpr std::string_view kProvider = "ALTER TABLE sessions ADD COLUMN provider TEXT;\n";

// UNIQUE on `path` backs the conflict that `create_project` reports for a second project with the
// same path. The projects table and the sessions link arrive in one step.
constexpr std::string_view kProjects = R"sql(CREATE TABLE projects (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    path       TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
ALTER TABLE sessions ADD COLUMN project_id TEXT REFERENCES projects(id);
)sql";

constexpr std::string_view kDriver = "ALTER TABLE sessions ADD COLUMN driver TEXT;\n";

constexpr std::string_view kModel = "ALTER TABLE sessions ADD COLUMN model TEXT;\n";

// SQLite needs a non-NULL default to add a NOT NULL column. '[]' gives existing projects an empty
// tag list, as `decode_tags` reads it.
constexpr std::string_view kProjectTags =
    "ALTER TABLE projects ADD COLUMN tags TEXT NOT NULL DEFAULT '[]';\n";

// The primary key allows one row per cron id within a session. `keep_alive` starts at 0 for every
// existing session.
constexpr std::string_view kLiveness =
    R"sql(ALTER TABLE sessions ADD COLUMN keep_alive INTEGER NOT NULL DEFAULT 0;
CREATE TABLE session_crons (
    session_id TEXT NOT NULL,
    cron_id    TEXT NOT NULL,
    schedule   TEXT NOT NULL,
    recurring  INTEGER NOT NULL,
    prompt     TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (session_id, cron_id)
);
)sql";

// The partial index covers only completed entries, so rows still in progress, with a NULL
// `completed_at`, add nothing to it.
constexpr std::string_view kIdempotency = R"sql(CREATE TABLE idempotency (
    key          TEXT PRIMARY KEY,
    status_code  INTEGER,
    content_type TEXT,
    response     BLOB,
    created_at   TEXT NOT NULL,
    completed_at TEXT
);
CREATE INDEX idempotency_completed ON idempotency (completed_at) WHERE completed_at IS NOT NULL;
)sql";

// `skip_permissions` is nullable here, unlike in `sessions`, so NULL can mean no default, as in
// `UserDefaults`.
constexpr std::string_view kUserDefaults = R"sql(CREATE TABLE user_defaults (
    user_id          TEXT PRIMARY KEY,
    driver           TEXT,
    provider         TEXT,
    model            TEXT,
    effort           TEXT,
    skip_permissions INTEGER,
    created_at       TEXT NOT NULL,
    updated_at       TEXT NOT NULL
);
)sql";

constexpr std::string_view kProviderModels = R"sql(CREATE TABLE provider_models (
    provider   TEXT PRIMARY KEY,
    endpoint   TEXT NOT NULL,
    models     TEXT NOT NULL,
    fetched_at TEXT NOT NULL
);
)sql";

// The primary key allows one row per session, blob and filename. The two indexes serve lookups by
// session alone, as in `delete_session`, and by blob alone.
constexpr std::string_view kUploads = R"sql(CREATE TABLE uploads (
    session_id TEXT NOT NULL,
    blob       TEXT NOT NULL,
    filename   TEXT NOT NULL,
    mime       TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    path       TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, blob, filename)
);
CREATE INDEX uploads_by_session ON uploads (session_id);
CREATE INDEX uploads_by_blob ON uploads (blob);
)sql";

constexpr std::string_view kUploadsInFlight = R"sql(CREATE TABLE uploads_in_flight (
    id         TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    filename   TEXT NOT NULL,
    staging    TEXT NOT NULL,
    started_at TEXT NOT NULL
);
CREATE INDEX uploads_in_flight_by_start ON uploads_in_flight (started_at);
)sql";

constexpr std::string_view kTitleSource = "ALTER TABLE sessions ADD COLUMN title_source TEXT;\n";

constexpr std::string_view kMcpServers = "ALTER TABLE sessions ADD COLUMN mcp_servers TEXT;\n";

// The array size must equal the entry count, since fewer initializers would leave default-built
// entries at the end. A new migration takes the next version, goes last, and raises the size.
constexpr std::array<support::db::Migration, 15> kMigrations{{
    {1, "sessions", kSessions},
    {2, "effort", kEffort},
    {3, "provider", kProvider},
    {4, "projects", kProjects},
    {5, "driver", kDriver},
    {6, "model", kModel},
    {7, "project tags", kProjectTags},
    {8, "liveness", kLiveness},
    {9, "idempotency", kIdempotency},
    {10, "user defaults", kUserDefaults},
    {11, "provider models", kProviderModels},
    {12, "uploads", kUploads},
    {13, "uploads in flight", kUploadsInFlight},
    {14, "title source", kTitleSource},
    {15, "mcp servers", kMcpServers},
}};

}  // namespace

// The span views a namespace-scope array, so it stays valid for the whole program.
std::span<const support::db::Migration> catalog_migrations() { return kMigrations; }

}  // namespace session_log
