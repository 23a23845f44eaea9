/*
 * Checks a server name and a server entry against fixed rules and returns success or a failure
 * with one set message; neither function reads or writes anything.
 */
#include "darezazivuv/mcp_config/server_rules.hpp"

#include <string>

#include "support/path_text.hpp"

namespace darezazivuv::mcp_config {

namespace {

// Plain ASCII ranges, so any byte outside them, including the bytes of multibyte UTF-8 letters, is
// refused.
bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

support::Result<void> check_server_name(std::string_view name) {
  // Both length bounds go into `fits` first; e.g. a 65-byte name is refused even if every byte is
  // allowed.
  bool fits = !name.empty() && name.size() <= 64;
  for (char c : name) fits = fits && is_name_byte(c);
  if (!fits) return support::failure("a server name is 1\u201364 letters, digits, `-` or `_`");
  if (name == kOwnServerName) {
    return support::failure("`" + std::string(name) + "` is fernhollow's own server");
  }
  // front() is only reached with a non-empty name, since an empty one failed above.
  if (name.front() == '-') return support::failure("a server name cannot begin with `-`");
  return support::success();
}

support::Result<void> validate_server(const Server& server) {
  constexpr const char* kEither = "give either a command or an http(s) URL";
  if (server.command) {
    // A command holding a NUL byte could never be started: it names no
    // program, as an empty one does not.
    if (server.url || server.command->empty() || !support::is_path_text(*server.command)) {
      return support::failure(kEither);
    }
    if (server.bearer_token_env_var) {
      return support::failure("a bearer token is for a URL, not a command");
    }
    return support::success();
  }
  const bool http = server.url && (server.url->starts_with("https://") ||
                                   server.url->starts_with("http://"));
  if (!http) return support::failure(kEither);
  if (!server.args.empty() || !server.env.empty()) {
    return support::failure("args and env are for a command, not a URL");
  }
  return support::success();
}

}  // namespace darezazivuv::mcp_config
