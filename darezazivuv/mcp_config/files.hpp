#pragma once
// Reading the agents' configuration files and writing Codex's TOML files,
// every disk step on the pool for blocking work.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace darezazivuv::mcp_config {

// The file's text; the empty text when it does not exist. Any other failure
// (no permission, a directory, bytes that are not UTF-8) is "reading {path}"
// over the cause.
boost::asio::awaitable<support::Result<std::string>> read_config(std::filesystem::path path);

// The file's JSON value; null when it is missing, empty or only white space.
// Fails with "parsing {path}" over the parser's message.
boost::asio::awaitable<support::Result<nlohmann::json>> parse_config(std::filesystem::path path);

// Puts `text` at `path` through `support::replace_file` (never through a
// link at the temporary name; a link at `path` is replaced, its target left
// alone; data synced before the rename, the directory after), creating the
// missing parent directories. A replaced file keeps its mode; a new one is
// 0600, as its `env` values may be secrets.
boost::asio::awaitable<support::Result<void>> write_toml(std::filesystem::path path,
                                                         std::string text);

}  // namespace darezazivuv::mcp_config
