#pragma once
// The form of a blob name: the SHA-256 of the bytes in lower-case hex, a dot,
// and a short extension. Events carry blob names (media, uploads) and the blob
// store files bytes under them, so a name from outside is checked here before
// it can reach a path.

#include <cstddef>
#include <string_view>

namespace session_log {

// The longest extension a blob name may carry.
inline constexpr std::size_t kMaxBlobExtensionLength = 16;

// Whether `extension` may end a blob name: 1 to kMaxBlobExtensionLength
// characters, each a lower-case ASCII letter or a digit.
bool is_blob_extension(std::string_view extension);

// Whether `name` is a blob name: 64 lower-case hex digits, ".", an extension
// as `is_blob_extension` accepts.
bool is_blob_name(std::string_view name);

}  // namespace session_log
