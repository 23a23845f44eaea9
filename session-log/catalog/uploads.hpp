#pragma once
// Uploads and uploads in flight.
//
// An `uploads` row is one fact: this session holds these bytes under this
// name. The rows are the blob store's reference count written down; a blob
// that no row names is a candidate for the sweep. An `uploads_in_flight` row
// exists from before the first byte until the upload ends, since a blob has
// no name until its last byte is in: it tells the sweep which staging files
// belong to uploads that never finished.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/rows.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_log::catalog {

// Records an upload for `session_id` starting now; returns its new id, which
// `clear_upload_in_flight` takes when the upload ends.
support::Result<support::Uuid> begin_upload(Catalog& catalog, const support::Uuid& session_id,
                                            std::string_view filename,
                                            const std::filesystem::path& staging);
support::Result<void> clear_upload_in_flight(Catalog& catalog, const support::Uuid& id);
// Uploads in flight that started strictly before `before` (every one when
// absent), oldest first.
support::Result<std::vector<InFlightUpload>> abandoned_uploads(
    Catalog& catalog, std::optional<support::Clock::SystemTime> before);

// Records `upload`; a row for the same session, blob and file name is left as
// it is, which makes uploading the same file twice harmless.
support::Result<void> insert_upload(Catalog& catalog, const UploadRow& upload);
// The uploads of a session, by time then file name.
support::Result<std::vector<UploadRow>> session_uploads(Catalog& catalog,
                                                        const support::Uuid& session_id);
// The uploads of a session that hold `blob`, by file name.
support::Result<std::vector<UploadRow>> session_blob_uploads(Catalog& catalog,
                                                             const support::Uuid& session_id,
                                                             std::string_view blob);
// The file name `blob` was first uploaded under, if any row names it.
support::Result<std::optional<std::string>> blob_filename(Catalog& catalog, std::string_view blob);
// Every blob that some upload names.
support::Result<std::set<std::string>> referenced_blobs(Catalog& catalog);

}  // namespace session_log::catalog
