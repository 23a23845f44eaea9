#pragma once
// The file side of the presentation tools: resolving the path an agent gives,
// its extension, and reading the file whole under a size limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace session_engine::tools {

// `argument` joined to `cwd`; an absolute argument stands alone. Nothing keeps
// the result inside `cwd`: agents may present any file they can name.
std::filesystem::path resolve(const std::filesystem::path& cwd, std::string_view argument);

// The text after the last "." of the final component of `path`, as given
// (not lower-cased). None when the component has no ".", when its only "." is
// its first character (".bashrc"), or when the text is not valid UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The bytes of the regular file at `path` (links followed), at most `limit`
// of them. Failures: "cannot read {path}" with the system's error, "{path} is
// not a file", "{path} is {n} bytes, above the {limit} byte limit{note}".
// The length is checked before reading, and the read itself stops one byte
// past the limit, so a file that grows in between is still refused and never
// read whole.
support::Result<std::string> read_presented_file(const std::filesystem::path& path,
                                                 std::uint64_t limit, std::string_view note);

}  // namespace session_engine::tools
