#pragma once
// The answers every part of the router gives: a status with a plain-text
// message (refusals and failures), an empty body, or a JSON body.

#include <string>
#include <string_view>

#include "darezazivuv/http/service.hpp"

namespace darezazivuv::api {

// The content type of every refusal and failure.
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// A status and the plain-text message that explains it.
struct ErrorAnswer {
  unsigned status = 500;
  std::string text;

  friend bool operator==(const ErrorAnswer&, const ErrorAnswer&) = default;
};

// `text` as a plain-text body with `status`.
http::Response plain_text(unsigned status, std::string text);
http::Response to_response(ErrorAnswer answer);
// `status` with no body and no content type.
http::Response empty_response(unsigned status);
// `body`, JSON text, with `status`.
http::Response json_response(unsigned status, std::string body);

}  // namespace darezazivuv::api
