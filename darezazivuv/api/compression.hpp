#pragma once
// Response compression, for the two paging routes only: gzip or Brotli as
// the request's `accept-encoding` allows, each at its encoder's default
// level, streamed frame by frame with a flush after each.

#include <optional>

#include "darezazivuv/http/service.hpp"

namespace darezazivuv::api {

enum class Encoding { gzip, brotli };

// Bodies whose length is known and below this are sent as they are.
inline constexpr std::uint64_t kSmallestCompressed = 32;

// The encoding `accept-encoding` weighs highest among gzip and Brotli (`*`
// weighing those it does not name); none when neither is acceptable. On
// equal weights gzip, which costs far less to make than Brotli's default.
std::optional<Encoding> negotiate_encoding(const http::HeaderFields& request_headers);

// `response` with its body encoded as the request accepts and
// `content-encoding` set; unchanged when no encoding is accepted, when the
// body is empty, known to be shorter than 32 bytes or already encoded, or of a
// type not worth it (an event stream, an image other than SVG, gRPC other
// than gRPC-Web).
http::Response compress(const http::HeaderFields& request_headers, http::Response response);

}  // namespace darezazivuv::api
