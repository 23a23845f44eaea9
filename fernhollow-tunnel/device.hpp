#pragma once
// The daemon's end of a hub connection: completing the dial, and serving the
// HTTP/3 requests the hub sends over it with the link's router.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "fernhollow-tunnel/quic_connection.hpp"
#include "fernhollow-tunnel/router.hpp"
#include "support/error.hpp"

namespace tunnel::device {

// The largest request body the link takes; one byte more and the request
// stream is reset without calling the router.
inline constexpr std::size_t kBodyLimit = 50'331'648;

// The largest request header section the link takes, counted as HTTP/3
// counts it (each field's name and value plus 32 bytes): one byte more and the
// request stream is reset as the fields arrive, before they are held or the
// router sees them. The same bound as the local listener's request head.
inline constexpr std::size_t kHeaderSectionLimit = 64 * 1024;

// The most request body bytes the link holds at once, over all requests of a
// connection: past it, the flow-control credit for further body bytes goes
// back only as requests end, so the hub waits instead of the daemon growing
// (the hub can still send what the connection window allowed before: about
// 16 MiB more). Room for two bodies of the largest size at once.
inline constexpr std::size_t kBodyBudget = 2 * kBodyLimit;

// How long a request may go without any progress (a header field, body bytes,
// its end) before its head and body are complete; past it the stream is reset
// and the request task ends, instead of waiting on the hub for ever.
inline constexpr std::chrono::seconds kRequestDeadline{30};

// How long a frame of a response may wait for the hub to take it; a hub that
// takes none within it (a stalled reader, flow control never reopened) ends
// that response's stream, so the response body and its producer are released
// instead of waiting on the hub for ever.
inline constexpr std::chrono::seconds kWriteBound{30};

// The bounds one connection is served with; tests shorten them.
struct ServeLimits {
  // Each frame of a response must be taken by the hub within it.
  std::chrono::steady_clock::duration write_bound = kWriteBound;
  std::size_t header_section_limit = kHeaderSectionLimit;
  std::size_t body_budget = kBodyBudget;
  std::chrono::steady_clock::duration request_deadline = kRequestDeadline;
};

// Awaits the handshake of a dialled connection. Fails with "failed to reach
// the hub at {address}" over the reason (certificate refused, protocol
// refused, ...). Logs DEBUG "control channel established".
boost::asio::awaitable<support::Result<void>> connect(std::shared_ptr<quic::Connection> connection,
                                                      boost::asio::ip::udp::endpoint address);

// Serves requests on the connection until it ends: success when the hub
// closed it without an error, else "control channel ended: {reason}", or
// "failed to start HTTP/3 on the control channel: {reason}" before any
// request. Each request runs as a task of its own that is not waited for,
// within `limits`.
boost::asio::awaitable<support::Result<void>> serve(std::shared_ptr<quic::Connection> connection,
                                                    RouterRef router, ServeLimits limits = {});

}  // namespace tunnel::device
