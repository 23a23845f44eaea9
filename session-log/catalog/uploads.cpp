/*
 * Reads and writes the `uploads` and `uploads_in_flight` tables through the catalog's SQL helpers.
 * `begin_upload` and `clear_upload_in_flight` bracket an upload with an in-flight row, and
 * `abandoned_uploads` lists rows left behind, optionally older than a cutoff. The remaining
 * functions insert and query finished uploads. List queries share one column list and decode
 * through `catalog_sql::decode_upload`. The two single-purpose lookups walk their statement by
 * hand and wrap every failure in the same context message.
 */
#include "session-log/catalog/uploads.hpp"

#include "session-log/catalog/decode.hpp"
#include "session-log/catalog/sql.hpp"
#include "support/time_text.hpp"

namespace session_log::catalog {

using catalog_sql::id_text;
using support::Result;

namespace {

// The column order must match what `decode_upload` reads. The trailing space lets a WHERE clause
// be appended directly.
constexpr std::string_view kUploadColumns =
    "SELECT session_id, blob, filename, mime, size_bytes, path, created_at FROM uploads ";

}  // namespace

Result<support::Uuid> begin_upload(Catalog& catalog, const support::Uuid& session_id,
                                   std::string_view filename,
                                   const std::filesystem::path& staging) {
  // The id is generated here rather than by the database so it can be returned without a second
  // query.
  const auto id = support::new_uuid_v7();
  TRY(catalog_sql::execute(catalog, "failed to record an upload starting",
                           "INSERT INTO uploads_in_flight (id, session_id, filename, staging, "
                           "started_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                           id_text(id), id_text(session_id), filename, staging.string(),
                           catalog.now()));
  return id;
}

Result<void> clear_upload_in_flight(Catalog& catalog, const support::Uuid& id) {
  TRY(catalog_sql::execute(catalog, "failed to clear an upload in flight",
                           "DELETE FROM uploads_in_flight WHERE id = ?1", id_text(id)));
  return support::success();
}

Result<std::vector<InFlightUpload>> abandoned_uploads(
    Catalog& catalog, std::optional<support::Clock::SystemTime> before) {
  // An absent cutoff binds NULL, which makes `?1 IS NULL` true for every row. Otherwise the
  // comparison is on formatted text with a strict `<`: a cutoff equal to a start excludes that
  // row, while one 1 ns later formats as `…00.000000001+00:00`, sorts above `…00+00:00`, and
  // includes it.
  std::optional<std::string> cutoff;
  if (before) cutoff = support::format_rfc3339(*before);
  return catalog_sql::read_rows<InFlightUpload>(
      catalog, "failed to list abandoned uploads",
      "SELECT id, session_id, filename, staging, started_at FROM uploads_in_flight WHERE ?1 IS "
      "NULL OR started_at < ?1 ORDER BY started_at",
      catalog_sql::decode_in_flight, cutoff);
}

Result<void> insert_upload(Catalog& catalog, const UploadRow& upload) {
  // OR IGNORE leaves an existing conflicting row untouched and still reports success, so the first
  // recorded mime type, size and time stay.
  TRY(catalog_sql::execute(catalog, "failed to record upload",
                           "INSERT OR IGNORE INTO uploads (session_id, blob, filename, mime, "
                           "size_bytes, path, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           id_text(upload.session_id), upload.blob, upload.filename, upload.mime,
                           upload.size_bytes, upload.path, upload.created_at));
  return support::success();
}

// Ordered by the `created_at` text, then by file name for uploads stamped alike.
Result<std::vector<UploadRow>> session_uploads(Catalog& catalog, const support::Uuid& session_id) {
  return catalog_sql::read_rows<UploadRow>(
      catalog, "failed to list uploads",
      std::string(kUploadColumns) + "WHERE session_id = ?1 ORDER BY created_at, filename",
      catalog_sql::decode_upload, id_text(session_id));
}

Result<std::vector<UploadRow>> session_blob_uploads(Catalog& catalog,
                                                    const support::Uuid& session_id,
                                                    std::string_view blob) {
  return catalog_sql::read_rows<UploadRow>(
      catalog, "failed to look up session upload",
      std::string(kUploadColumns) + "WHERE session_id = ?1 AND blob = ?2 ORDER BY filename",
      catalog_sql::decode_upload, id_text(session_id), blob);
}

Result<std::optional<std::string>> blob_filename(Catalog& catalog, std::string_view blob) {
  constexpr std::string_view kWhat = "failed to look up blob filename";
  TRY(auto db, catalog_sql::acquire(catalog, kWhat));
  // The earliest upload of the blob is chosen, with file name breaking ties, and LIMIT 1 keeps
  // only that one.
  TRY(auto rows, db->query("SELECT filename FROM uploads WHERE blob = ?1 ORDER BY created_at, "
                           "filename LIMIT 1",
                           blob)
                     .context(std::string(kWhat)));
  TRY(bool found, rows.step().context(std::string(kWhat)));
  // No row means no upload names this blob, which is an empty result rather than an error.
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(rows.get<std::string>(0));
}

Result<std::set<std::string>> referenced_blobs(Catalog& catalog) {
  constexpr std::string_view kWhat = "failed to list referenced blobs";
  TRY(auto db, catalog_sql::acquire(catalog, kWhat));
  // DISTINCT removes repeats in the query; the set would collapse them anyway and returns them in
  // sorted order.
  TRY(auto rows, db->query("SELECT DISTINCT blob FROM uploads").context(std::string(kWhat)));
  std::set<std::string> out;
  TRY(catalog_sql::for_each_row(rows, kWhat,
                                [&](const support::db::Statement& row) -> Result<void> {
                                  out.insert(row.get<std::string>(0));
                                  return support::success();
                                }));
  return out;
}

}  // namespace session_log::catalog
