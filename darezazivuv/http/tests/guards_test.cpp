// The local listener's guards, over real sockets, and the same requests
// through the hub adapter, which does not guard.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

#include "darezazivuv/http/hub_adapter.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "darezazivuv/http/tests/test_service.hpp"

namespace darezazivuv::http::testing {
namespace {

// One row of the table that both tests below run through. Each entry in `hosts` becomes its own
// Host line, so an empty vector sends no Host header and two entries send it twice. `served`
// chooses the expectation: true means the echo answers 200, false means a 403 from the listener
// without the service being called. `method` comes last with a default, so most rows leave it out
// of their brace list.
struct GuardCase {
  const char* name;
  std::vector<std::string> hosts;  // each "{port}" becomes the server's port
  // When absent, no Origin header is sent. When present, its "{port}" is filled in the same way as
  // a host.
  std::optional<std::string> origin;
  std::optional<std::string> fetch_site;
  bool served;
  const char* method = "GET";
};

// Shared by the listener test, where rows with `served` false must be refused, and by the hub
// adapter test, where every row must be served.
const GuardCase kGuardCases[] = {
    {"IPv4 with port", {"127.0.0.1:{port}"}, {}, {}, true},
    {"IPv4 without port", {"127.0.0.1"}, {}, {}, true},
    {"localhost with port", {"localhost:{port}"}, {}, {}, true},
    {"localhost in upper case", {"LocalHost:{port}"}, {}, {}, true},
    {"IPv6 loopback with port", {"[::1]:{port}"}, {}, {}, true},
    {"IPv6 loopback without port", {"[::1]"}, {}, {}, true},
    {"another IP literal", {"192.0.2.7:{port}"}, {}, {}, true},
    {"a DNS name", {"rebound.example:{port}"}, {}, {}, false},
    {"a name under localhost", {"app.localhost:{port}"}, {}, {}, false},
    {"localhost with a trailing dot", {"localhost.:{port}"}, {}, {}, false},
    {"IPv6 without brackets", {"::1"}, {}, {}, false},
    {"a port that is not a number", {"127.0.0.1:http"}, {}, {}, false},
    {"an empty port", {"127.0.0.1:"}, {}, {}, false},
    {"a port out of range", {"127.0.0.1:65536"}, {}, {}, false},
    {"no Host", {}, {}, {}, false},
    {"two Host headers", {"127.0.0.1:{port}", "127.0.0.1:{port}"}, {}, {}, false},
    {"an empty Host", {""}, {}, {}, false},
    {"origin of the same host", {"127.0.0.1:{port}"}, "http://127.0.0.1:{port}", {}, true},
    {"origin in other case", {"localhost:{port}"}, "HTTP://LOCALHOST:{port}", {}, true},
    {"origin of a foreign site", {"127.0.0.1:{port}"}, "http://evil.example", {}, false},
    {"origin of another local port", {"127.0.0.1:{port}"}, "http://127.0.0.1:1", {}, false},
    {"origin naming localhost for an IP host", {"127.0.0.1:{port}"}, "http://localhost:{port}", {}, false},
    {"origin over https", {"127.0.0.1:{port}"}, "https://127.0.0.1:{port}", {}, false},
    {"origin null", {"127.0.0.1:{port}"}, "null", {}, false},
    {"fetch from the same origin", {"127.0.0.1:{port}"}, {}, "same-origin", true},
    {"fetch typed by the user", {"127.0.0.1:{port}"}, {}, "none", true},
    {"fetch from another site", {"127.0.0.1:{port}"}, {}, "cross-site", false},
    {"fetch from the same site", {"127.0.0.1:{port}"}, {}, "same-site", false},
    {"POST from another site", {"127.0.0.1:{port}"}, "http://evil.example", "cross-site", false, "POST"},
    {"preflight from another site", {"127.0.0.1:{port}"}, "http://evil.example", "cross-site", false, "OPTIONS"},
    {"DELETE from the same site", {"localhost:{port}"}, {}, "same-site", false, "DELETE"},
};

std::string with_port(std::string text, std::uint16_t port) {
  if (const auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

TEST_F(ServerTest, ListenerGuardsServeLocalNamesAndRefuseOthersBeforeTheService) {
  start();
  for (const auto& c : kGuardCases) {
    SCOPED_TRACE(c.name);
    // Every case sends the same 4-byte body, GET included, so a served request echoes back "body"
    // no matter which method the row uses.
    std::string request = std::string(c.method) + " /echo HTTP/1.1\r\n";
    for (const auto& host : c.hosts) request += "Host: " + with_port(host, port()) + "\r\n";
    if (c.origin) request += "Origin: " + with_port(*c.origin, port()) + "\r\n";
    if (c.fetch_site) request += "Sec-Fetch-Site: " + *c.fetch_site + "\r\n";
    request += "Content-Length: 4\r\n\r\nbody";
    // Taken before the request goes out, so a refused case can show that `calls` did not move.
    const int calls_before = service->calls;

    // Each case opens its own connection.
    RawClient client(port());
    client.send(request);
    auto response = client.response();
    ASSERT_TRUE(response);
    if (c.served) {
      EXPECT_EQ(response->status, 200u);
      EXPECT_EQ(response->body, "body");
      EXPECT_EQ(service->calls, calls_before + 1);
    } else {
      // A refusal is a short, non-empty plain-text 403. It carries no access-control-allow-origin
      // header, so under CORS a page from another origin cannot read it.
      EXPECT_EQ(response->status, 403u);
      EXPECT_EQ(response->headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_FALSE(response->body.empty());
      EXPECT_LT(response->body.size(), 80u);
      EXPECT_EQ(service->calls, calls_before) << "a refused request reached the service";
      EXPECT_EQ(response->headers.count("access-control-allow-origin"), 0u);
    }
  }
}

// Runs the same rows through the hub router with no listener started. Every row, including those
// the listener refuses, must reach the service and come back 200.
TEST_F(ServerTest, TheHubAdapterServesWhatTheListenerRefuses) {
  auto router = hub_router(service);
  for (const auto& c : kGuardCases) {
    SCOPED_TRACE(c.name);
    tunnel::Request request;
    request.method = c.method;
    request.scheme = "https";
    request.authority = "device.hub.example";
    request.path = "/echo";
    request.version = "HTTP/3";
    // With no listening port, the placeholders take 8080. Header names are given in lower case, as
    // tunnel requests carry them.
    for (const auto& host : c.hosts) request.headers.push_back({"host", with_port(host, 8080)});
    if (c.origin) request.headers.push_back({"origin", with_port(*c.origin, 8080)});
    if (c.fetch_site) request.headers.push_back({"sec-fetch-site", *c.fetch_site});
    request.body = "body";
    const int calls_before = service->calls;

    // use_future together with get() blocks the test thread until the handler has run to its end
    // on the fixture's io threads.
    auto answer = boost::asio::co_spawn(io, router->handle(std::move(request)), boost::asio::use_future).get();
    EXPECT_EQ(answer.head.status, 200u);
    EXPECT_EQ(service->calls, calls_before + 1);
  }
}

}  // namespace
}  // namespace darezazivuv::http::testing
