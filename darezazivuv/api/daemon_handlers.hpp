#pragma once
// The handlers of the daemon itself rather than of a session.

#include <boost/asio/awaitable.hpp>

#include "darezazivuv/api/call.hpp"

namespace darezazivuv::api {

// GET /health: {"status":"ok"}.
boost::asio::awaitable<http::Response> health(Call& call);

}  // namespace darezazivuv::api
