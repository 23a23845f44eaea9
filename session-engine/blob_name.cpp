/*
 * Builds the file names of the blob store: content names from a digest and an extension, checked
 * paths for names that come from outside, and unique staging names.
 */
#include "session-engine/blob_name.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace session_engine::blobs {

std::string blob_name(std::string_view digest_hex, std::string_view extension) {
  std::string name;
  name.reserve(digest_hex.size() + 1 + extension.size());
  name.append(digest_hex).append(".").append(extension);
  return name;
}

support::Result<std::filesystem::path> blob_path(const std::filesystem::path& dir,
                                                 std::string_view name) {
  // The rejected name is decoded lossily so that any bytes can appear in the error message.
  if (!is_blob_name(name)) {
    return support::failure(support::Error::request(
        fmt::format("not a blob name: \"{}\"", support::decode_utf8_lossy(name))));
  }
  return dir / name;
}

std::string staging_name() {
  return fmt::format(".staging-{}-{}.tmp", ::getpid(), support::new_uuid_v7().to_string());
}

}  // namespace session_engine::blobs
