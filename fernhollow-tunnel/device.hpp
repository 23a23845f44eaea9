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

// How long a frame of a response may wait for the hub to take it; a hub that
// takes none within it (a stalled reader, flow control never reopened) ends
// that response's stream, so the response body and its producer are released
// instead of waiting on the hub for ever.
inline constexpr std::chrono::seconds kWriteBound{30};

// Awaits the handshake of a dialled connection. Fails with "failed to reach
// the hub at {address}" over the reason (certificate refused, protocol
// refused, ...). Logs DEBUG "control channel established".
boost::asio::awaitable<support::Result<void>> connect(std::shared_ptr<quic::Connection> connection,
                                                      boost::asio::ip::udp::endpoint address);

// Serves requests on the connection until it ends: success when the hub
// closed it without an error, else "control channel ended: {reason}". Each
// request runs as a task of its own that is not waited for; each frame of its
// response must be taken by the hub within `write_bound`.
boost::asio::awaitable<support::Result<void>> serve(std::shared_ptr<quic::Connection> connection,
                                                    RouterRef router,
                                                    std::chrono::steady_clock::duration write_bound = kWriteBound);

}  // namespace tunnel::device
