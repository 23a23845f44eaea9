/*
 * Checks a name against the blob name form: is_blob_name requires 64 lower-case hex digits, a dot
 * at index 64, and a tail that is_blob_extension accepts, meaning 1 to kMaxBlobExtensionLength
 * lower-case ASCII letters or digits. Upper-case hex is rejected.
 */
#include "session-log/blob_name.hpp"

#include <algorithm>

namespace session_log {
namespace {

constexpr std::size_t kDigestHexLength = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_blob_extension(std::string_view extension) {
  return !extension.empty() && extension.size() <= kMaxBlobExtensionLength &&
         std::all_of(extension.begin(), extension.end(), is_lower_alnum);
}

bool is_blob_name(std::string_view name) {
  // The minimum of 66 covers the digest, the dot and a one-character extension. It also makes
  // reading index 64 in bounds.
  if (name.size() < kDigestHexLength + 2 || name[kDigestHexLength] != '.') return false;
  const auto digest = name.substr(0, kDigestHexLength);
  return std::all_of(digest.begin(), digest.end(), is_lower_hex) &&
         is_blob_extension(name.substr(kDigestHexLength + 1));
}

}  // namespace session_log
