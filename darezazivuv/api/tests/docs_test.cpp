// The API reference as the router serves it: the page at /docs with the
// document of exactly the router's operations, checked by the OpenAPI
// validator, and the daemon's own copy of the viewer it loads.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "darezazivuv/api/route_table.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/openapi/operations.hpp"
#include "darezazivuv/openapi/page.hpp"
#include "darezazivuv/openapi/tests/document_fixture.hpp"
#include "darezazivuv/openapi/tests/validator.hpp"
#include "darezazivuv/openapi/viewer.hpp"
#include "support/hash.hpp"
#include "support/hex.hpp"

namespace api_test {
namespace {

namespace openapi = darezazivuv::openapi;

// Sends requests straight to a router inside the fixture's event loop; no HTTP server is involved.
class DocsTest : public RouterFixture {
 protected:
  // The answers to `requests`, in order, from one router.
  std::vector<Answer> ask(std::vector<http::RequestHead> requests) {
    std::vector<Answer> answers;
    run_router([&](api::Router& router) -> boost::asio::awaitable<void> {
      // Each answer is awaited before the next request goes out, so answers[i] always answers
      // requests[i].
      for (auto& head : requests) {
        auto sending = send_text(router, std::move(head));
        answers.push_back(co_await std::move(sending));
      }
    });
    return answers;
  }
};

// The page's document: line 15 without its four spaces.
std::string document_of(const std::string& page) {
  const std::string before = "type=\"application/json\" ";
  // Moves past 14 newlines to reach the start of the 15th line, where the template puts the
  // document.
  std::size_t line = 0;
  std::size_t start = 0;
  for (; line < 14 && start != std::string::npos; ++line) start = page.find('\n', start) + 1;
  const std::size_t end = page.find('\n', start);
  // The template indents the document by four spaces; a changed layout fails here instead of
  // producing a document that is silently cut wrong.
  EXPECT_EQ(page.substr(start, 4), "    ");
  // The line up to its newline, without the indent: the document's JSON text alone.
  return page.substr(start + 4, end - start - 4);
}

TEST_F(DocsTest, ThePageIsTheTemplateAroundTheDocumentWithItsSecurityHeaders) {
  // The first request offers gzip and br; the page must come back uncompressed anyway and byte for
  // byte the same as the request that offers nothing.
  const auto answers = ask({request("GET", "/docs", {{"accept-encoding", "gzip, br"}}),
                            request("GET", "/docs")});
  const Answer& page = answers[0];
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(page.header("content-encoding"), std::nullopt) << "the page is never compressed";

  const std::string document = document_of(page.body);
  // Rendering the extracted document again must give the whole page, so everything around the
  // document is exactly the template.
  EXPECT_EQ(page.body, openapi::render_page(document));
  EXPECT_TRUE(document.starts_with(R"({"openapi":"3.1.0",)")) << document.substr(0, 100);
  EXPECT_EQ(answers[1].body, page.body) << "every request gets the same bytes";
}

TEST_F(DocsTest, TheServedDocumentPassesTheOpenApiValidator) {
  const auto answers = ask({request("GET", "/docs")});
  ASSERT_EQ(answers[0].status, 200u);
  // The same extracted text is what the validator helper checks.
  openapi_test::expect_valid_and_broken_copies_refused(document_of(answers[0].body));
}

// Compares (method, path, operationId) triples both ways between the served document and the route
// table. Document method keys are lower case and are upper-cased to match the routes. A route with
// no operation id must carry no entry; only the two docs routes are like that.
TEST_F(DocsTest, TheDocumentHoldsExactlyTheRoutersOperations) {
  const auto answers = ask({request("GET", "/docs"), request("GET", "/openapi.json"),
                            request("GET", "/docs/openapi.json")});
  const support::json::Node document = openapi_test::read_tree(document_of(answers[0].body));
  using Operation = std::tuple<std::string, std::string, std::string>;  // method, path, id
  std::set<Operation> documented;
  const auto* paths = openapi_test::at(document, "/paths");
  ASSERT_NE(paths, nullptr);
  for (const auto& path : paths->members()) {
    for (const auto& method : path.value.members()) {
      std::string upper = method.key;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const auto* id = openapi_test::at(method.value, "/operationId");
      // An operation without an id is recorded with "" so it can never match a routed triple.
      documented.emplace(upper, path.key, id ? id->as_string() : "");
    }
  }
  std::set<Operation> routed;
  std::set<std::string> not_operations;
  std::set<const openapi::Operation*> entries;
  for (const api::Route& route : api::route_table()) {
    if (route.operation_id.empty()) {
      not_operations.insert(std::string(route.method) + " " + std::string(route.path));
      EXPECT_EQ(route.openapi, nullptr) << route.path;
      continue;
    }
    routed.emplace(route.method, route.path, route.operation_id);
    ASSERT_NE(route.openapi, nullptr) << route.operation_id << " has no entry";
    // Each route's entry must be the one for its own operation id.
    EXPECT_EQ(route.openapi->operation_id, route.operation_id) << "another operation's entry";
    entries.insert(route.openapi);
  }
  for (const Operation& operation : routed) {
    EXPECT_TRUE(documented.contains(operation)) << "not documented: " << std::get<0>(operation)
                                                << " " << std::get<1>(operation);
  }
  for (const Operation& operation : documented) {
    EXPECT_TRUE(routed.contains(operation)) << "documented, not routed: " << std::get<0>(operation)
                                            << " " << std::get<1>(operation);
  }
  EXPECT_EQ(routed.size(), 50u);
  EXPECT_EQ(not_operations, (std::set<std::string>{"GET /docs", "GET /docs/api-reference.js"}));
  // The set collapses repeated pointers, so equal counts mean the routes carry as many distinct
  // entries as all_operations lists.
  EXPECT_EQ(entries.size(), openapi::all_operations().size()) << "an entry no route carries";

  // The document is reachable only inside the page, not as JSON at either path.
  EXPECT_EQ(answers[1].status, 404u) << "no route serves the document as JSON";
  EXPECT_EQ(answers[2].status, 404u);
}

// The ETag is the bundle's SHA-256 hex in quotes. The script is sent uncompressed even when gzip
// is offered, and its bytes hash to that tag.
TEST_F(DocsTest, TheViewerIsTheEmbeddedBundleTaggedByItsHash) {
  const openapi::ViewerScript& viewer = openapi::viewer_script();
  const std::string etag = "\"" + std::string(viewer.sha256_hex) + "\"";
  const auto answers = ask({
      request("GET", "/docs/api-reference.js", {{"accept-encoding", "gzip"}}),
      request("GET", "/docs/api-reference.js", {{"if-none-match", etag}}),
      request("GET", "/docs/api-reference.js", {{"if-none-match", "\"other\", W/" + etag}}),
      request("GET", "/docs/api-reference.js", {{"if-none-match", "\"other\""}}),
      request("HEAD", "/docs/api-reference.js"),
  });
  const Answer& served = answers[0];
  ASSERT_EQ(served.status, 200u);
  EXPECT_EQ(served.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(served.header("etag"), etag);
  EXPECT_EQ(served.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(served.header("content-encoding"), std::nullopt);
  EXPECT_TRUE(served.body == viewer.bytes) << served.body.size() << " bytes served";
  EXPECT_EQ(support::to_hex(support::sha256(served.body)), viewer.sha256_hex);

  // answer indexes answers; body says whether that answer must carry a body.
  struct Case {
    const char* name;
    std::size_t answer;
    unsigned status;
    bool body;
  };
  // A strong or weak copy of the tag in If-None-Match gives 304 with no body, while another tag
  // gets the full 200. HEAD gets 200 with no body, and every answer carries the ETag.
  const Case cases[] = {
      {"its own tag", 1, 304, false},
      {"its tag, weak, among others", 2, 304, false},
      {"another tag", 3, 200, true},
      {"HEAD", 4, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answers[c.answer].status, c.status);
    EXPECT_EQ(answers[c.answer].header("etag"), etag);
    EXPECT_EQ(!answers[c.answer].body.empty(), c.body);
  }
}

}  // namespace
}  // namespace api_test
