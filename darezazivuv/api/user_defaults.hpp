#pragma once
// GET and PUT /api/v1/me/defaults: the one user's defaults for the sessions
// they create. A replace is whole-object: a setting the body leaves out is a
// setting cleared, so a new session falls through to the provider
// configuration and then to the agent program.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/api/call.hpp"
#include "session-log/catalog/rows.hpp"

namespace darezazivuv::api {

// The settings `body` names in their normal form: an empty text is no
// setting, and so are the provider "none" and the effort "default" (exact,
// case-sensitive comparisons); `skip_permissions` is taken as it is.
session_log::UserDefaults normal_defaults(UserDefaultsBody body);

// `defaults` as the answer's object: all five keys in their fixed order, an
// absent setting as null.
std::string user_defaults_text(const session_log::UserDefaults& defaults);

// GET /api/v1/me/defaults: the stored defaults, all null before the first
// replace.
boost::asio::awaitable<http::Response> get_user_defaults(Call& call);
// PUT /api/v1/me/defaults: the body, in normal form and checked against the
// provider configuration (400 with the check's text, nothing stored), stored
// as the whole row and answered as stored.
boost::asio::awaitable<http::Response> set_user_defaults(Call& call, UserDefaultsBody body);

}  // namespace darezazivuv::api
