#include "darezazivuv/api/daemon_handlers.hpp"

namespace darezazivuv::api {

boost::asio::awaitable<http::Response> health(Call& call) {
  co_return json_response(200, R"({"status":"ok"})");
}

boost::asio::awaitable<http::Response> docs_page(Call& call) {
  if (call.state.docs_page.empty()) {
    co_return plain_text(501,
                         "the API reference page is not available in this build of the daemon");
  }
  http::Response response;
  response.head.headers.push_back({"content-type", "text/html; charset=utf-8"});
  response.body = tunnel::full_body(call.state.docs_page);
  co_return response;
}

}  // namespace darezazivuv::api
