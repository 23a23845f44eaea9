#pragma once
// codex reports a command's working directory either as a path or as a
// "file" URL; the log keeps a path.

#include <optional>
#include <string>
#include <string_view>

namespace session_log::import {

// The local path that `text` names when it is a "file" URL (scheme in any
// case) without host or with host "localhost": its path, percent-decoded,
// without query or fragment. None for any other text, and for a "file" URL
// of another host, which names no local path here.
std::optional<std::string> local_path_of_file_url(std::string_view text);

}  // namespace session_log::import
