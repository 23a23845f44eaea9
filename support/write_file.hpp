#pragma once
// Writing files whole.
//
// Replacing a file without ever leaving it torn: the new contents go to
// a sibling named with ".tmp" appended, are flushed to disk, and the sibling is
// renamed over the file. A reader sees the old contents or the new ones, and a
// crash part-way leaves at most a stale ".tmp" beside an intact file.

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace support {

// Writes `contents` to `path` as above. Fails with "failed to write {tmp}" or
// "failed to replace {path}" over the operating system's error.
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

// Creates `path` with `mode` and writes `contents`, failing if it exists:
// "failed to create {path}" (also when another process made it first) or
// "failed to write {path}" (a partly written file stays). Not flushed to disk
// beyond the close.
Result<void> create_new_file(const std::filesystem::path& path, std::string_view contents,
                             unsigned mode);

}  // namespace support
