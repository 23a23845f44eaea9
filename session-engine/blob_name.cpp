#include "session-engine/blob_name.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace session_engine::blobs {
namespace {

constexpr std::size_t kDigestHexLength = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_blob_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxExtensionLength) return false;
  for (char c : extension) {
    if (!is_lower_alnum(c)) return false;
  }
  return true;
}

bool is_blob_name(std::string_view name) {
  if (name.size() < kDigestHexLength + 2 || name[kDigestHexLength] != '.') return false;
  for (char c : name.substr(0, kDigestHexLength)) {
    if (!is_lower_hex(c)) return false;
  }
  return is_blob_extension(name.substr(kDigestHexLength + 1));
}

std::string blob_name(std::string_view digest_hex, std::string_view extension) {
  std::string name;
  name.reserve(digest_hex.size() + 1 + extension.size());
  name.append(digest_hex).append(".").append(extension);
  return name;
}

support::Result<std::filesystem::path> blob_path(const std::filesystem::path& dir,
                                                 std::string_view name) {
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
