#pragma once
// What a handler is given: the router's state, its route, the request (head,
// body still unread, path parameters already decoded) and the glue that
// decodes its query and body in that order before the handler runs.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "darezazivuv/api/body_decode.hpp"
#include "darezazivuv/api/query_decode.hpp"
#include "darezazivuv/api/responses.hpp"
#include "darezazivuv/api/route_table.hpp"
#include "darezazivuv/api/router_state.hpp"
#include "darezazivuv/http/service.hpp"
#include "support/uuid.hpp"

namespace darezazivuv::api {

struct Call {
  RouterState& state;
  const Route& route;
  const http::RequestHead& head;
  http::RequestBody& body;
  std::string_view query;           // after the '?', empty when there is none
  std::optional<support::Uuid> id;  // the path's `{id}`, when it has one
  // The path's other parameters, percent-decoded, in path order.
  std::vector<std::pair<std::string_view, std::string>> params;

  // Parameter `name` other than `{id}`; empty when the path has none.
  std::string_view param(std::string_view name) const;
};

// Logs a refused request (trace) and answers it.
http::Response reject(const Call& call, ErrorAnswer answer);

// The inputs an operation reads besides its path, named by type:
struct NoInput {
  using value_type = std::monostate;
};
template <class T>
struct Query {  // the query string as record `T`
  using value_type = T;
};
template <class T>
struct Json {  // a JSON body as record `T`
  using value_type = T;
};
template <class T>
struct OptionalJson {  // the same, or no body at all when there is no content type
  using value_type = T;
};

template <class In>
boost::asio::awaitable<std::variant<typename In::value_type, ErrorAnswer>> decode_input(
    Call& call) {
  if constexpr (std::is_same_v<In, NoInput>) {
    co_return std::monostate{};
  } else if constexpr (std::is_same_v<In, Query<typename In::value_type>>) {
    co_return decode_query<typename In::value_type>(call.query);
  } else if constexpr (std::is_same_v<In, Json<typename In::value_type>>) {
    auto decoding = decode_json_body<typename In::value_type>(call.head, call.body);
    co_return co_await std::move(decoding);
  } else {
    auto decoding = decode_optional_json_body<typename In::value_type>(call.head, call.body);
    co_return co_await std::move(decoding);
  }
}

// Decodes the query, then the body, and hands what they hold to `handler`
// (`handler(call)`, `handler(call, query)`, `handler(call, body)` or
// `handler(call, query, body)`, as the operation reads them). The first
// input that cannot be decoded is the answer.
template <class QueryIn, class BodyIn, auto handler>
boost::asio::awaitable<http::Response> operation(Call& call) {
  auto decoding_query = decode_input<QueryIn>(call);
  auto query = co_await std::move(decoding_query);
  if (auto* refused = std::get_if<ErrorAnswer>(&query)) co_return reject(call, std::move(*refused));
  auto decoding_body = decode_input<BodyIn>(call);
  auto body = co_await std::move(decoding_body);
  if (auto* refused = std::get_if<ErrorAnswer>(&body)) co_return reject(call, std::move(*refused));
  auto& q = std::get<0>(query);
  auto& b = std::get<0>(body);
  constexpr bool has_query = !std::is_same_v<QueryIn, NoInput>;
  constexpr bool has_body = !std::is_same_v<BodyIn, NoInput>;
  if constexpr (has_query && has_body) {
    auto answering = handler(call, std::move(q), std::move(b));
    co_return co_await std::move(answering);
  } else if constexpr (has_query) {
    auto answering = handler(call, std::move(q));
    co_return co_await std::move(answering);
  } else if constexpr (has_body) {
    auto answering = handler(call, std::move(b));
    co_return co_await std::move(answering);
  } else {
    auto answering = handler(call);
    co_return co_await std::move(answering);
  }
}

// 501 with a plain-text body: the operation's handler is not built yet.
http::Response not_built(const Call& call);

// An operation whose handler is not built yet: its inputs are decoded as
// they will be, then it answers 501.
template <class QueryIn = NoInput, class BodyIn = NoInput>
boost::asio::awaitable<http::Response> pending(Call& call) {
  auto decoding_query = decode_input<QueryIn>(call);
  auto query = co_await std::move(decoding_query);
  if (auto* refused = std::get_if<ErrorAnswer>(&query)) co_return reject(call, std::move(*refused));
  auto decoding_body = decode_input<BodyIn>(call);
  auto body = co_await std::move(decoding_body);
  if (auto* refused = std::get_if<ErrorAnswer>(&body)) co_return reject(call, std::move(*refused));
  co_return not_built(call);
}

}  // namespace darezazivuv::api
