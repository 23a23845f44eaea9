#pragma once
// The bounds the local HTTP/1.1 server puts on every client, named so that
// tests can shorten them and readers find them in one place.
//
// Every wait on a client is bounded: a client that stops sending or stops
// reading holds a connection, a coroutine and its buffers, so without a bound
// a few idle sockets could pin the daemon's memory for ever.

#include <chrono>
#include <cstddef>

namespace darezazivuv::http {

// The default bound on each wait on a client: the request head, a request
// body read that makes no progress, each response write.
inline constexpr std::chrono::seconds kClientDeadline{30};

// The largest request head (request line and header fields) taken; a larger
// one is answered 431 and the connection closed. Beast's own default (8 KiB)
// is too small for long cookies or tokens; this is far above any request our
// clients make and still small enough to hold per connection.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// After an answer given while the client was still sending its body, how
// long the server keeps reading (and dropping) what still comes before it
// closes: closing with unread data makes the kernel reset the connection,
// and the reset can destroy the answer before the client reads it.
inline constexpr std::chrono::seconds kLingerLimit{2};

struct ServerLimits {
  // The request head, counted from the start of the wait for it: on a kept
  // alive connection that includes the idle time before the next request.
  std::chrono::steady_clock::duration head_deadline = kClientDeadline;
  // Each read of the request body: the client must deliver some bytes within it.
  std::chrono::steady_clock::duration body_deadline = kClientDeadline;
  // Each response write (a head, a frame, the end): the client must take it within it.
  std::chrono::steady_clock::duration write_deadline = kClientDeadline;
  std::size_t header_limit = kHeaderLimit;
  std::chrono::steady_clock::duration linger = kLingerLimit;
};

}  // namespace darezazivuv::http
