#pragma once
// The handlers of the daemon itself rather than of a session: its health and
// the API reference page.

#include <boost/asio/awaitable.hpp>

#include "darezazivuv/api/call.hpp"

namespace darezazivuv::api {

// GET /health: {"status":"ok"}.
boost::asio::awaitable<http::Response> health(Call& call);

// GET /docs: the reference page rendered when the router was built, as HTML;
// 501 while the daemon has none.
boost::asio::awaitable<http::Response> docs_page(Call& call);

}  // namespace darezazivuv::api
