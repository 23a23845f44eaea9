#pragma once
// The API reference: the /docs page, rendered once from the route table when
// the router is built, and the viewer script it loads, which the daemon
// serves itself. Neither is compressed, and every request gets the same
// bytes.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "darezazivuv/http/service.hpp"

namespace darezazivuv::api {

struct Call;

// The page with the document of every operation in the route table, each
// taken from its route's entry, inlined.
std::string render_docs_page();

// GET /docs: the page, with a policy that lets it run the daemon's own
// viewer script and load nothing from elsewhere.
boost::asio::awaitable<http::Response> docs_page(Call& call);

// GET /docs/api-reference.js: the embedded viewer, tagged by its SHA-256;
// 304 to a request that already holds it.
boost::asio::awaitable<http::Response> docs_viewer(Call& call);

}  // namespace darezazivuv::api
