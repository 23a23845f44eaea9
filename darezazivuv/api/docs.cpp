/*
 * Serves the API reference page and the viewer script it loads. render_docs_page builds the page
 * from each route table entry that carries an OpenAPI description, and docs_page hands out the
 * copy kept in the call's shared state. The viewer comes from bytes embedded in the program,
 * streamed in fixed-size frames by StaticBody and tagged with an ETag built from its SHA-256, so a
 * client that already holds it gets a 304 with no body.
 */
#include "darezazivuv/api/docs.hpp"

#include <vector>

#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/record_schemas.hpp"
#include "darezazivuv/api/route_table.hpp"
#include "darezazivuv/openapi/document.hpp"
#include "darezazivuv/openapi/page.hpp"
#include "darezazivuv/openapi/viewer.hpp"

namespace darezazivuv::api {

namespace {

// Headers both answers carry: their content type is the one to use.
void add_common_headers(http::Response& response) {
  // nosniff keeps browsers to the declared content type; no-referrer sends no Referer when leaving
  // the page.
  response.head.headers.push_back({"x-content-type-options", "nosniff"});
  response.head.headers.push_back({"referrer-policy", "no-referrer"});
}

// Bytes that live as long as the program, handed out a frame at a time
// without a copy of the whole.
class StaticBody final : public tunnel::ResponseBody {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the body.
  explicit StaticBody(std::string_view bytes) : rest_(bytes), size_(bytes.size()) {}

  // Copies at most kFrameBytes from the front per call: a 600 KiB script goes out as 256, 256 and
  // 88 KiB frames, then the end.
  boost::asio::awaitable<support::Result<std::optional<tunnel::BodyFrame>>> next() override {
    if (rest_.empty()) co_return std::nullopt;
    const std::string_view frame = rest_.substr(0, kFrameBytes);
    rest_.remove_prefix(frame.size());
    co_return tunnel::BodyFrame(tunnel::DataFrame{std::string(frame)});
  }
  std::optional<std::uint64_t> known_size() const override { return size_; }

 private:
  // Frames of this size keep what a slow client holds up in memory small.
  static constexpr std::size_t kFrameBytes = 256 * 1024;
  std::string_view rest_;
  std::uint64_t size_;
};

// The hex digest in quotes, the form an ETag takes on the wire.
std::string viewer_etag() { return "\"" + std::string(openapi::viewer_script().sha256_hex) + "\""; }

// Whether `if_none_match` names `etag`: one of its comma-separated tags,
// weak or strong, or `*`.
bool names_etag(std::string_view if_none_match, std::string_view etag) {
  // Drops a `W/` prefix, so `W/"abc"` matches `"abc"`: the weak comparison If-None-Match uses.
  while (!if_none_match.empty()) {
    const std::size_t comma = if_none_match.find(',');
    std::string_view tag = if_none_match.substr(0, comma);
    if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

// Only routes with an openapi entry appear, in route table order.
std::string render_docs_page() {
  std::vector<openapi::OperationAt> operations;
  for (const Route& route : route_table()) {
    if (route.openapi != nullptr) operations.push_back({route.method, route.path, route.openapi});
  }
  return openapi::render_page(openapi::write_document(openapi::build_document(operations, record_schemas())));
}

boost::asio::awaitable<http::Response> docs_page(Call& call) {
  http::Response response;
  response.head.headers.push_back({"content-type", std::string(openapi::kPageContentType)});
  response.head.headers.push_back(
      {"content-security-policy", std::string(openapi::kPageContentSecurityPolicy)});
  add_common_headers(response);
  // Every request gets the page stored in the shared state rather than a fresh render.
  response.body = tunnel::full_body(call.state.docs_page);
  co_return response;
}

boost::asio::awaitable<http::Response> docs_viewer(Call& call) {
  const std::string etag = viewer_etag();
  http::Response response;
  response.head.headers.push_back({"etag", etag});
  add_common_headers(response);
  if (auto held = http::find_header(call.head.headers, "if-none-match");
      held && names_etag(*held, etag)) {
    // A 304 carries the etag and common headers but no body and no content type.
    response.head.status = 304;
    co_return response;
  }
  response.head.headers.push_back({"content-type", std::string(openapi::kViewerContentType)});
  response.body = std::make_unique<StaticBody>(openapi::viewer_script().bytes);
  co_return response;
}

}  // namespace darezazivuv::api
