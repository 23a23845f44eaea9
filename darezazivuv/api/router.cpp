/*
 * Matches each request's target against the route table and runs the chosen handler inside the
 * idempotency guard. handle counts the request and gives the guard a callback into dispatch.
 * dispatch splits off the query, cuts the path into segments and tests every route. Any route
 * whose path matches adds its method to `allow`, and a route whose method matches (or a GET route,
 * for a HEAD request) is chosen. The chosen route's captures are then decoded, `{id}` as a UUID
 * and the rest as text, before the handler runs. Its answer is then compressed or stripped for
 * HEAD.
 */
#include "darezazivuv/api/router.hpp"

#include <vector>

#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/compression.hpp"
#include "darezazivuv/api/docs.hpp"
#include "darezazivuv/api/path_decode.hpp"
#include "darezazivuv/api/route_table.hpp"
#include "session-engine/engine/engine.hpp"

namespace darezazivuv::api {

namespace {

using Captures = std::vector<std::pair<std::string_view, std::string_view>>;

// The '/'-separated segments of `path` after its leading '/'.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  // Splitting keeps empty pieces. For example, "/a//b" yields "a", "", "b"; "/a/" yields "a", "";
  // and "/" yields a single empty segment.
  for (;;) {
    const std::size_t end = path.find('/');
    segments.push_back(path.substr(0, end));
    if (end == std::string_view::npos) return segments;
    path.remove_prefix(end + 1);
  }
}

// Whether `path` fits `pattern`; the captured segments, as written, into
// `captures`. A capture takes one whole segment, never an empty one.
bool match(std::string_view pattern, const std::vector<std::string_view>& path,
           Captures& captures) {
  captures.clear();
  const std::vector<std::string_view> wanted = segments_of(pattern);
  // Segment counts must agree, so "/api/v1/sessions/x/extra" never fits "/api/v1/sessions/{id}".
  if (wanted.size() != path.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i].starts_with('{')) {
      // An empty segment is refused, so "/api/v1/sessions//history" matches no route and answers
      // 404.
      if (path[i].empty()) return false;
      // The braces are stripped from the name, so "{task_id}" is stored as "task_id". The value is
      // the raw segment; it is decoded later in dispatch.
      captures.emplace_back(wanted[i].substr(1, wanted[i].size() - 2), path[i]);
    } else if (wanted[i] != path[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Router::Router(std::shared_ptr<session_engine::engine::Engine> engine, ShutdownFlag shutdown,
               const support::Clock& clock)
    : state_{.engine = engine,
             .shutdown = std::move(shutdown),
             .clock = &clock,
             .docs_page = render_docs_page()},
      guard_(engine->catalog(), clock) {}

boost::asio::awaitable<http::Response> Router::handle(http::RequestHead head,
                                                      http::RequestBody& body) {
  // The count is taken before the guard runs, so requests the guard answers itself are counted as
  // well.
  ++requests_seen_;
  IdempotencyGuard::Next next = [this, &head, &body] { return dispatch(head, body); };
  auto guarding = guard_.guard(head, std::move(next));
  co_return co_await std::move(guarding);
}

boost::asio::awaitable<http::Response> Router::dispatch(const http::RequestHead& head,
                                                        http::RequestBody& body) {
  std::string_view target = head.target;
  std::string_view query;
  // Only the first '?' splits the target; everything after it, further '?' included, is the query.
  if (const std::size_t mark = target.find('?'); mark != std::string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  const bool head_request = head.method == "HEAD";
  const Route* chosen = nullptr;
  Captures chosen_captures;
  std::string allow;
  bool path_known = false;
  Captures captures;
  const std::vector<std::string_view> segments =
      target.starts_with('/') ? segments_of(target) : std::vector<std::string_view>{};
  for (const Route& route : route_table()) {
    if (segments.empty() || !match(route.path, segments, captures)) continue;
    path_known = true;
    if (!allow.empty()) allow += ',';
    allow += route.method;
    if (route.method == "GET") allow += ",HEAD";
    // Scanning continues after a match to complete `allow`. If two entries share a path and a
    // method, the later one is chosen.
    if (route.method == head.method || (head_request && route.method == "GET")) {
      chosen = &route;
      chosen_captures = captures;
    }
  }
  if (!path_known) co_return empty_response(404);
  if (chosen == nullptr) {
    http::Response refused = empty_response(405);
    // For example, a POST to "/api/v1/sessions/{id}/mcp" finds a GET and a PUT route, so `allow`
    // is "GET,HEAD,PUT".
    refused.head.headers.push_back({"allow", std::move(allow)});
    co_return refused;
  }

  Call call{state_, *chosen, head, body, query, std::nullopt, {}};
  for (const auto& [name, captured] : chosen_captures) {
    // Decoding stops at the first bad capture. Its ErrorAnswer goes through reject before the
    // handler runs.
    if (name == "id") {
      auto id = decode_path_uuid(name, captured);
      if (auto* refused = std::get_if<ErrorAnswer>(&id))
        co_return reject(call, std::move(*refused));
      call.id = std::get<support::Uuid>(id);
    } else {
      auto text = decode_path_text(name, captured);
      if (auto* refused = std::get_if<ErrorAnswer>(&text)) {
        co_return reject(call, std::move(*refused));
      }
      call.params.emplace_back(name, std::move(std::get<std::string>(text)));
    }
  }
  auto handling = chosen->handler(call);
  http::Response response = co_await std::move(handling);
  // Compression runs before the body is dropped, so a HEAD answer's head is the one the GET would
  // have had.
  if (chosen->compressed) response = compress(head.headers, std::move(response));
  if (head_request) response.body.reset();
  co_return response;
}

}  // namespace darezazivuv::api
