#pragma once
// codex's device-code sign-in for a codex session that runs on codex's own
// login: the account codex reports, starting a sign-in (the page and the
// code the user enters there), and abandoning it. One attempt waits at a
// time for the whole daemon; a task of its own waits for codex to report the
// outcome, keeps a failure for the status, and restarts the session's agent
// on success so its next turn reads the login.

#include <boost/asio/awaitable.hpp>

#include "darezazivuv/api/call.hpp"

namespace darezazivuv::api {

// GET /api/v1/sessions/{id}/codex-login: `{account, can_sign_in, error,
// logged_in, sign_in}`; while an attempt waits, from what it recorded,
// without asking codex.
boost::asio::awaitable<http::Response> codex_login_status(Call& call);

// POST /api/v1/sessions/{id}/codex-login: starts a device-code sign-in and
// answers `{user_code, verification_url}`, replacing an attempt that waited.
boost::asio::awaitable<http::Response> start_codex_login(Call& call);

// DELETE /api/v1/sessions/{id}/codex-login: abandons any waiting attempt
// and forgets the last failure.
boost::asio::awaitable<http::Response> cancel_codex_login(Call& call);

}  // namespace darezazivuv::api
