/*
 * Turns catalog query rows into the record structs of rows.hpp, and gives title sources their text
 * and rank. Session and project rows are read by column name through `Columns`, so they keep
 * working as migrations add columns. Uploads, in-flight uploads and crons are read by position, so
 * their queries must select columns in table order. Every id goes through `read_id`, so one
 * corrupt id fails the whole read with a message naming the field. `encode_tags` and `decode_tags`
 * are the two halves of the projects `tags` column.
 */
#include "session-log/catalog/rows.hpp"

#include "session-log/catalog/decode.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace session_log {

// Each enumerator has its own case. The trailing return covers a value outside the enum, which
// reads as a person's title, like an unknown stored source.
std::string_view title_source_text(TitleSource source) {
  switch (source) {
    case TitleSource::derived:
      return "derived";
    case TitleSource::harness:
      return "harness";
    case TitleSource::user:
      return "user";
  }
  return "user";
}

// A higher rank outranks a lower one: derived 0 < harness 1 < user 2. A value outside the enum
// ranks as a person's, 2.
int title_rank(TitleSource source) {
  switch (source) {
    case TitleSource::derived:
      return 0;
    case TitleSource::harness:
      return 1;
    case TitleSource::user:
      return 2;
  }
  return 2;
}

namespace catalog_sql {

using support::Result;
using support::db::Statement;

// Columns the struct does not hold, such as `title_source` and `mcp_servers`, are never looked up.
// A name missing from the result fails the row with the `Columns` error.
Result<SessionRow> decode_session(const Statement& row, const Columns& columns) {
  SessionRow out;
  TRY(int id, columns["id"]);
  TRY(out.id, read_id(row, id, "corrupt session id"));
  TRY(int cwd, columns["cwd"]);
  out.cwd = row.get<std::string>(cwd);
  TRY(int title, columns["title"]);
  out.title = row.get<std::optional<std::string>>(title);
  TRY(int claude_session_id, columns["claude_session_id"]);
  out.claude_session_id = row.get<std::optional<std::string>>(claude_session_id);
  TRY(int skip_permissions, columns["skip_permissions"]);
  out.skip_permissions = row.get<bool>(skip_permissions);
  TRY(int effort, columns["effort"]);
  out.effort = row.get<std::optional<std::string>>(effort);
  TRY(int model, columns["model"]);
  out.model = row.get<std::optional<std::string>>(model);
  TRY(int provider, columns["provider"]);
  out.provider = row.get<std::optional<std::string>>(provider);
  TRY(int driver, columns["driver"]);
  out.driver = row.get<std::optional<std::string>>(driver);
  TRY(int project_id, columns["project_id"]);
  // NULL stays an empty optional; non-NULL text that is no UUID fails the row.
  TRY(out.project_id, read_optional_id(row, project_id, "corrupt session project id"));
  TRY(int keep_alive, columns["keep_alive"]);
  out.keep_alive = row.get<bool>(keep_alive);
  TRY(int created_at, columns["created_at"]);
  out.created_at = row.get<std::string>(created_at);
  TRY(int updated_at, columns["updated_at"]);
  out.updated_at = row.get<std::string>(updated_at);
  return out;
}

Result<ProjectRow> decode_project(const Statement& row, const Columns& columns) {
  ProjectRow out;
  TRY(int id, columns["id"]);
  TRY(out.id, read_id(row, id, "corrupt project id"));
  TRY(int name, columns["name"]);
  out.name = row.get<std::string>(name);
  TRY(int path, columns["path"]);
  out.path = row.get<std::string>(path);
  TRY(int tags, columns["tags"]);
  // This is lenient: tags that are not a JSON array of strings become an empty list rather than
  // failing the row.
  out.tags = decode_tags(row.text(tags));
  TRY(int created_at, columns["created_at"]);
  out.created_at = row.get<std::string>(created_at);
  TRY(int updated_at, columns["updated_at"]);
  out.updated_at = row.get<std::string>(updated_at);
  return out;
}

// Columns are read by position, in the `uploads` table's column order, so a query selecting
// another order would misread them.
Result<UploadRow> decode_upload(const Statement& row) {
  UploadRow out;
  TRY(out.session_id, read_id(row, 0, "corrupt upload session id"));
  out.blob = row.get<std::string>(1);
  out.filename = row.get<std::string>(2);
  out.mime = row.get<std::string>(3);
  out.size_bytes = static_cast<std::uint64_t>(row.get<std::int64_t>(4));
  out.path = row.get<std::string>(5);
  out.created_at = row.get<std::string>(6);
  return out;
}

Result<InFlightUpload> decode_in_flight(const Statement& row) {
  InFlightUpload out;
  TRY(out.id, read_id(row, 0, "corrupt in-flight upload id"));
  TRY(out.session_id, read_id(row, 1, "corrupt in-flight session id"));
  out.filename = row.get<std::string>(2);
  out.staging = row.get<std::string>(3);
  out.started_at = row.get<std::string>(4);
  return out;
}

// Positions follow `session_crons`: column 1 is `cron_id`, and `recurring` at 3 reads as not 0.
Result<StoredCron> decode_cron(const Statement& row) {
  StoredCron out;
  TRY(out.session_id, read_id(row, 0, "corrupt cron session id"));
  out.cron.id = row.get<std::string>(1);
  out.cron.schedule = row.get<std::string>(2);
  out.cron.recurring = row.get<bool>(3);
  out.cron.prompt = row.get<std::optional<std::string>>(4);
  out.updated_at = row.get<std::string>(5);
  return out;
}

// All or nothing: ["a","b"] gives both tags, while ["a",1], {} or text that is no JSON give an
// empty list.
std::vector<std::string> decode_tags(std::string_view text) {
  auto node = support::json::read(text);
  if (!node || !node.value().is_array()) return {};
  std::vector<std::string> tags;
  for (const auto& element : node.value().elements()) {
    if (!element.is_string()) return {};
    tags.push_back(element.as_string());
  }
  return tags;
}

// Each tag is quoted and escaped by `append_string`. {"a","b"} gives ["a","b"], and no tags give
// [], the column's default.
std::string encode_tags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    support::json::append_string(out, tags[i]);
  }
  out += ']';
  return out;
}

}  // namespace catalog_sql
}  // namespace session_log
