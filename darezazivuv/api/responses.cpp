/*
 * Builds the router's HTTP answers. Plain-text and JSON answers share one helper, which sets the
 * status, adds a single content-type header and wraps the text as a full body. Empty answers carry
 * only a status.
 */
#include "darezazivuv/api/responses.hpp"

#include <utility>

namespace darezazivuv::api {

namespace {

http::Response with_body(unsigned status, std::string_view content_type, std::string body) {
  http::Response response;
  response.head.status = status;
  response.head.headers.push_back({"content-type", std::string(content_type)});
  response.body = tunnel::full_body(std::move(body));
  return response;
}

}  // namespace

http::Response plain_text(unsigned status, std::string text) {
  return with_body(status, kPlainText, std::move(text));
}

http::Response to_response(ErrorAnswer answer) {
  return plain_text(answer.status, std::move(answer.text));
}

// No content-type header is added, so a 204, 404 or 405 built here carries only its status and
// whatever headers the caller adds.
http::Response empty_response(unsigned status) {
  http::Response response;
  response.head.status = status;
  return response;
}

http::Response json_response(unsigned status, std::string body) {
  return with_body(status, kJson, std::move(body));
}

}  // namespace darezazivuv::api
