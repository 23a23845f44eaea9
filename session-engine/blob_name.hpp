#pragma once
// Names in the blob directory.
//
// A blob is named for its content: the SHA-256 of its bytes as 64 lower-case
// hex digits, ".", and a short lower-case alphanumeric extension
// ("3a7b…e1.png"). A file being written lies beside the blobs under a staging
// name, ".staging-{pid}-{uuid v7}.tmp". Staging names begin with "." and blob
// names never do, which is all the unreferenced-blob sweep needs to tell an
// unfinished write from a blob.
//
// Names and extensions that reach the store from outside are checked here
// before any path is built from them, so that no "../" or "/" can make a blob
// path point out of the directory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "session-log/blob_name.hpp"
#include "support/error.hpp"

namespace session_engine::blobs {

// The form of a name is the event model's: one check for every blob name.
using session_log::is_blob_extension;
using session_log::is_blob_name;
inline constexpr std::size_t kMaxExtensionLength = session_log::kMaxBlobExtensionLength;

// The blob name of content whose SHA-256 hex is `digest_hex`.
std::string blob_name(std::string_view digest_hex, std::string_view extension);

// `dir` joined with `name`, once `name` is checked to be a blob name; a request
// error naming it otherwise.
support::Result<std::filesystem::path> blob_path(const std::filesystem::path& dir,
                                                 std::string_view name);

// A new staging name: ".staging-{process id}-{new version 7 UUID}.tmp". The
// UUIDs of one process never repeat, so neither do the names.
std::string staging_name();

}  // namespace session_engine::blobs
