/*
 * Answers the daemon's liveness check with a fixed JSON body.
 */
#include "darezazivuv/api/daemon_handlers.hpp"

namespace darezazivuv::api {

boost::asio::awaitable<http::Response> health(Call& call) {
  co_return json_response(200, R"({"status":"ok"})");
}

}  // namespace darezazivuv::api
