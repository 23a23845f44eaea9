#pragma once
// The daemon's one router: the same object serves the local listener and,
// through an adapter, the hub, so one set of registries and one idempotency
// guard see every request whichever way it came.
//
// A request is answered from its head first: the route, the path parameters
// and the body limit are settled before any body byte is read, so a bad id is
// refused without reading the body and an oversized one while the client is
// still sending. In order, from the outside in: the idempotency guard (every
// route, the 404 and 405 answers included), the route's compression, the
// decoding of path, query and body, the handler.
//
//   404  a path no route matches, with an empty body
//   405  a method the path does not serve, with `allow` listing those it does
//        (a GET route lists GET and HEAD)
//   HEAD the GET route's status and headers, its body released at once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "darezazivuv/api/idempotency.hpp"
#include "darezazivuv/api/router_state.hpp"
#include "darezazivuv/http/service.hpp"
#include "support/clock.hpp"

namespace darezazivuv::api {

class Router final : public http::Service {
 public:
  // Serves the route table over `engine`; handlers see `shutdown`. The
  // registries start empty. `clock` stamps the idempotency claims, measures
  // the ages the handlers look at, and must outlive the router. The API reference page is rendered here, once.
  Router(std::shared_ptr<session_engine::engine::Engine> engine, ShutdownFlag shutdown,
         const support::Clock& clock = support::real_clock());

  boost::asio::awaitable<http::Response> handle(http::RequestHead head,
                                                http::RequestBody& body) override;

  RouterState& state() { return state_; }
  // How many requests reached the router, for the listener's guards to show
  // that what they refused never got here.
  std::uint64_t requests_seen() const { return requests_seen_.load(); }

 private:
  // The route's answer, or 404 or 405.
  boost::asio::awaitable<http::Response> dispatch(const http::RequestHead& head,
                                                  http::RequestBody& body);

  RouterState state_;
  IdempotencyGuard guard_;
  std::atomic<std::uint64_t> requests_seen_{0};
};

}  // namespace darezazivuv::api
