#pragma once
// The two edits of Codex's TOML files that the daemon makes itself: a
// project's servers in its `.codex/config.toml`, and the project's trust in
// Codex's user `config.toml`, without which codex ignores the project's
// servers. Both keep the rest of the file byte for byte, and an edit that
// changes nothing gives back the input bytes, so callers can skip the write.
// Every edited text is read back and must hold exactly what was intended.

#include <optional>
#include <string>
#include <string_view>

#include "darezazivuv/mcp_config/server.hpp"
#include "support/error.hpp"

namespace darezazivuv::mcp_config {

// The table a project's `.codex/config.toml` holds for `server`, as
// (key, TOML value text): `command`; `args` and `env` (inline, in name
// order) when set for a command; `url`; `bearer_token_env_var` with a url.
std::vector<std::pair<std::string, std::string>> codex_table_form(const Server& server);

// `text` with the server `name` set to `server` (replacing the whole item in
// its place; a new name after the existing entries, `mcp_servers` left
// implicit when absent), or removed when `server` is none (nothing to remove
// gives back `text`). Fails with "parsing .codex/config.toml" over the
// parser's message, or, adding, "`mcp_servers` in .codex/config.toml is not a
// table".
support::Result<std::string> edit_codex_project_servers(std::string_view text,
                                                        std::string_view name,
                                                        const std::optional<Server>& server);

// `text` with `trust_level = "trusted"` for the project `directory` under
// `projects` (the path as text, ill-formed UTF-8 as U+FFFD); `text` itself
// when it is trusted already. Fails with "parsing codex config.toml", with
// "`projects` in codex config.toml is not a table", "`projects.\"{dir}\"` in
// codex config.toml is not a table", or "codex has {dir} as `{level}`; trust
// it there for its project servers to load" for another trust level.
support::Result<std::string> trust_codex_project(std::string_view text,
                                                 std::string_view directory);

}  // namespace darezazivuv::mcp_config
