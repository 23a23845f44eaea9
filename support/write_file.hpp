#pragma once
// Writing files whole.
//
// Replacing a file without ever leaving it torn: the new contents go to
// a sibling named with ".tmp" appended, are flushed to disk, and the sibling is
// renamed over the file. A reader sees the old contents or the new ones, and a
// crash part-way leaves at most a stale ".tmp" beside an intact file, which
// the next replace removes.
//
// The temporary is made afresh (O_EXCL) and never through a link (O_NOFOLLOW),
// so a link planted at its name or at the path cannot send the contents to a
// file elsewhere: a link at the path is itself replaced and its target left
// alone.

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "support/file_sync.hpp"

namespace support {

// The permission bits of a replaced file.
struct FileMode {
  // Absent: those of the regular file being replaced, or for a new file 0666
  // less the umask.
  std::optional<unsigned> bits;

  static FileMode keep() { return {}; }
  // These bits whatever the file had before: 0600 for one that may hold a
  // secret, so that it is never readable by others, not even for a moment.
  static FileMode exactly(unsigned bits) { return {bits}; }
};

// Writes `contents` to `path` as above with the bits `mode` gives: the data is
// synced before the rename and the directory after it, so the new contents
// outlast a power loss. Fails with "failed to write {tmp}" or "failed to
// replace {path}" over the cause.
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          FileMode mode = FileMode::keep(),
                          const FileSync& sync = system_file_sync());
// The same, keeping the replaced file's mode.
inline Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                                 const FileSync& sync) {
  return replace_file(path, contents, FileMode::keep(), sync);
}

// Creates `path` with `mode` and writes `contents`, failing if it exists:
// "failed to create {path}" (also when another process made it first) or
// "failed to write {path}" (a partly written file stays). The data is synced
// before the call returns, and the directory after, so that a crash right
// after creation cannot leave the name with an empty file behind it.
Result<void> create_new_file(const std::filesystem::path& path, std::string_view contents,
                             unsigned mode, const FileSync& sync = system_file_sync());

}  // namespace support
