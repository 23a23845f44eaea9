#pragma once
// Placing a stored blob where a session's agent reads it: the copy at
// uploads/<session>/<first 12 characters of the blob name>/<file name> below
// the store root, under the name a person gave the file.
//
// Nothing below the store root is followed through a link: the three
// directories are created and opened one by one without following links, and
// the copy is written to a fresh temporary name in its directory, synced and
// renamed onto the file name, so a link planted at the target is replaced,
// never written through, and a reader sees the old file or the whole new one.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_engine::engine {
class Engine;
}

namespace darezazivuv::api {

// A fresh name for the temporary copy: ".materialize-<random uuid>.tmp".
std::string materialize_temporary_name();

// The blocking work: copies `blobs_dir/blob` into place below `store_root`
// and returns the copy's canonical path. The copy is written first to
// `temporary` in the target's directory, which must not exist yet: whatever
// is found there (a file, a link) refuses the copy and is left as it is.
// Failures, each with the system's text as cause: "cannot create uploads
// directory", "cannot materialize upload", "cannot resolve a materialized
// upload". A directory made before a failure stays.
support::Result<std::filesystem::path> materialize_upload_blocking(
    const std::filesystem::path& store_root, const std::filesystem::path& blobs_dir,
    const support::Uuid& session_id, std::string_view blob, std::string_view file_name,
    const std::string& temporary = materialize_temporary_name());

// The same on the blocking pool, for the engine's store.
boost::asio::awaitable<support::Result<std::filesystem::path>> materialize_upload(
    const session_engine::engine::Engine& engine, support::Uuid session_id, std::string blob,
    std::string file_name);

}  // namespace darezazivuv::api
