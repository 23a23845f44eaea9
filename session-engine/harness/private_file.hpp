#pragma once
// Files the daemon hands an agent by path that must stay private: the MCP
// configuration given to `claude` (its servers may carry secrets) and the
// model catalogue given to `codex`.
//
// They live in a directory of the daemon's own, created 0700 when missing
// and refused when it is anything but a directory owned by the daemon's user
// (a symbolic link included). Each file is replaced whole with mode 0600
// (`support::replace_file`), so no other local user can read it or swap it
// for a link.

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace session_engine::harness {

// Creates `dir` (0700) when missing and checks that it is a private directory
// of this user; tightens its mode to 0700 when it is looser.
support::Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Writes `content` to `dir`/`name` as above and gives the file's path.
support::Result<std::filesystem::path> write_private_file(const std::filesystem::path& dir,
                                                          std::string_view name,
                                                          std::string_view content);

}  // namespace session_engine::harness
