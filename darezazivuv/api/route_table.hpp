#pragma once
// The route table: every method and path the router serves, in the order
// they are registered, each with its operation id (the handler's name, and
// its operationId in the API reference) and a slot for its entry there.
//
// It is the one list of the API's operations: 50 operations on 37 paths,
// plus the reference page at /docs and the viewer script it loads, which are
// no operations. Operations whose
// handlers are not built yet still decode their inputs, so that 404, 405,
// HEAD, the idempotency guard and every rejection behave as they will, and
// then answer 501.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "darezazivuv/http/service.hpp"

namespace darezazivuv::openapi {
struct Operation;
}

namespace darezazivuv::api {

struct Call;
using Handler = boost::asio::awaitable<http::Response> (*)(Call& call);

struct Route {
  std::string_view method;  // "GET", "POST", "PUT", "PATCH" or "DELETE"; a GET serves HEAD too
  // Segments separated by '/'; `{name}` captures one non-empty segment. An
  // `{id}` is a session's or a project's id, read as a UUID.
  std::string_view path;
  std::string_view operation_id;  // empty for a route that is no operation
  Handler handler;
  bool compressed = false;  // gzip or Brotli as the client accepts: the two paging routes
  // The operation's entry in the API reference document, found by
  // `operation_id`; null for a route that is no operation.
  const openapi::Operation* openapi = nullptr;
};

// Every route, in registration order.
std::span<const Route> route_table();

}  // namespace darezazivuv::api
