#pragma once
// Reading a JSON request body into its record (body_records.hpp), and the
// rejections when it cannot be:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {reason}"
//   400 "Failed to parse the request body as JSON: {detail}"  (syntax, limits)
//   422 "Failed to deserialize the JSON body into the target type: {detail}"
// A detail is "{path}: {message} at line L column C", the path left out at
// the record's own level. The record is decoded as its text is read, so the
// first failure in the text decides between 400 and 422; then only
// whitespace may follow.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "darezazivuv/api/responses.hpp"
#include "darezazivuv/http/service.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/record_pull.hpp"

namespace darezazivuv::api {

// The most a JSON body may hold: 32 MiB, a body of exactly this size read.
inline constexpr std::uint64_t kBodyLimit = 33'554'432;

// Whether the first `content-type` of `headers` is JSON: visible ASCII,
// type `application` and subtype `json` or a `+json` suffix, in any case,
// whatever its parameters.
bool is_json_content_type(const http::HeaderFields& headers);

// The 415 answer.
ErrorAnswer not_json_rejection();

// The whole of `body`, at most `limit` bytes. A body declared longer is
// refused before any of it is read; one that grows past the limit as it is
// read is refused as soon as it does.
boost::asio::awaitable<std::variant<std::string, ErrorAnswer>> read_whole_body(
    http::RequestBody& body, std::uint64_t limit = kBodyLimit);

// The answers for a body that is not well-formed JSON (400) and for one that
// does not fit its record (422).
ErrorAnswer syntax_rejection(const support::json::DecodeError& error);
ErrorAnswer shape_rejection(const support::json::DecodeError& error);

// Reads `text` as a `T`.
template <support::json::Record T>
std::variant<T, ErrorAnswer> decode_json_text(std::string_view text) {
  namespace json = support::json;
  auto decoded = json::pull_in_order<T>(text, {.positions = true, .paths = true});
  if (decoded.has_error()) {
    const json::PullFailure& failure = decoded.error();
    return failure.syntax ? syntax_rejection(failure.error) : shape_rejection(failure.error);
  }
  return std::move(decoded).value();
}

// Reads the request's body as a `T`: a JSON content type, then the bytes,
// then the text.
template <support::json::Record T>
boost::asio::awaitable<std::variant<T, ErrorAnswer>> decode_json_body(const http::RequestHead& head,
                                                                      http::RequestBody& body) {
  if (!is_json_content_type(head.headers)) co_return not_json_rejection();
  auto reading = read_whole_body(body);
  auto bytes = co_await std::move(reading);
  if (auto* refused = std::get_if<ErrorAnswer>(&bytes)) co_return std::move(*refused);
  co_return decode_json_text<T>(std::get<std::string>(bytes));
}

// The same for a body that may be left out: a request without a
// `content-type` is the record with its defaults, and its body is not read.
template <support::json::Record T>
boost::asio::awaitable<std::variant<T, ErrorAnswer>> decode_optional_json_body(
    const http::RequestHead& head, http::RequestBody& body) {
  if (!http::find_header(head.headers, "content-type")) co_return T{};
  auto decoding = decode_json_body<T>(head, body);
  co_return co_await std::move(decoding);
}

}  // namespace darezazivuv::api
