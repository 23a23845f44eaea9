#pragma once
// claude's browser sign-in for a session that runs on claude's own login:
// whether claude is signed in, starting `claude auth login --claudeai` and
// handing out its URL, taking back the code the sign-in page shows, and
// abandoning a sign-in. One sign-in waits at a time for the whole daemon; a
// timer ends it when its code does not come in time.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/api/call.hpp"

namespace darezazivuv::api {

// The `authMethod` by which claude reports a sign-in to a Claude account
// through its browser sign-in, as `claude auth status --json` prints it.
inline constexpr std::string_view kClaudeWebAccountMethod = "claude.ai";

// Whether signing in is what would fix a session whose claude authenticates
// by `auth_method`: only on a daemon with its built-in provider, and only
// for the web-account method or "none".
bool can_sign_in_to_claude(bool builtin_provider, std::string_view auth_method);

// GET /api/v1/sessions/{id}/claude-login: `{auth_method, can_sign_in, logged_in}`.
boost::asio::awaitable<http::Response> claude_login_status(Call& call);

// POST /api/v1/sessions/{id}/claude-login: starts the login and answers
// `{auth_url}`; the sign-in waits for its code, replacing one that waited.
boost::asio::awaitable<http::Response> start_claude_login(Call& call);

// DELETE /api/v1/sessions/{id}/claude-login: abandons any waiting sign-in.
boost::asio::awaitable<http::Response> cancel_claude_login(Call& call);

// POST /api/v1/sessions/{id}/claude-login/code: hands the waiting login its
// code, and restarts the session's agent (unless busy) once it signed in.
boost::asio::awaitable<http::Response> finish_claude_login(Call& call, FinishClaudeLogin body);

}  // namespace darezazivuv::api
