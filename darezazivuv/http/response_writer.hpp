#pragma once
// Writing a service's response on an HTTP/1.1 connection, frame by frame.
//
// The framing follows what is known of the body when the head is written: a
// content-length the service set, else the body's own known size (a body held
// in memory), else chunked encoding, each frame one chunk written and flushed
// as soon as the service yields it, so an event stream reaches the client
// event by event. Trailer fields end a chunked body; with a content-length
// they are dropped. A HEAD request, a 204 and a 304 get the head alone and
// their body is released unread.

#include "darezazivuv/http/service.hpp"
#include "darezazivuv/http/wire.hpp"

namespace darezazivuv::http {

struct ResponseContext {
  bool head_request = false;  // the request's method was HEAD
  bool keep_alive = false;    // the connection may carry another request, as far as the request goes
};

// Writes `response`, each write bounded by the write deadline of `limits`.
// Returns whether the connection can carry another request: false when the
// context says so, when a write failed or timed out, or when the body failed
// part-way or yielded other than its declared length (the connection is then
// closed without ending the body, which tells the client it is incomplete).
boost::asio::awaitable<bool> write_response(wire::Stream& stream, Response response, ResponseContext context,
                                            const ServerLimits& limits);

// A response with a plain-text body, for the answers the server gives itself.
Response plain_response(unsigned status, std::string_view text);

}  // namespace darezazivuv::http
