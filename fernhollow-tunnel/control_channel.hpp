#pragma once
// The daemon's link to its hub: one long-running task that resolves the hub's
// tunnel address, dials it over QUIC with the device certificate, serves the
// hub's requests over the connection, and when the connection ends or cannot
// be made, records that in the status, backs off and dials again. It ends
// when the daemon's shutdown flag is set.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fernhollow-tunnel/backoff.hpp"
#include "fernhollow-tunnel/router.hpp"
#include "fernhollow-tunnel/tls.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/watch.hpp"

namespace tunnel::channel {

inline constexpr std::chrono::seconds kConnectTimeout{10};

struct ChannelInputs {
  std::string address;      // host:port of the hub's tunnel listener
  std::string server_name;  // the name the hub's certificate must be valid for
  tls::ClientConfig config;
  RouterRef router;
  // Records whether the hub is connected (the status file's hub state).
  std::function<void(bool)> set_hub_connected;
  support::WatchReceiver<bool> shutdown;
  const support::Clock* clock = &support::real_clock();
  Sleep sleep = timer_sleep;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
};

// The server name to verify when none is configured: the host part of
// `address` (the text before the last ':', without IPv6 brackets), or the
// whole address when it has no ':'.
std::string default_server_name(const std::string& address);

// Resolves `address` with the system resolver: "failed to resolve {address}"
// over the resolver's error, or "{address} resolved to nothing".
boost::asio::awaitable<support::Result<std::vector<boost::asio::ip::udp::endpoint>>> resolve_hub(
    const std::string& address);

// One attempt: success when a connection was made and then ended in order
// (the hub closed it, or the daemon is shutting down). Once serving ends the
// connection is closed with code 0 and "shutting down", and the attempt
// returns when it has gone through its closing period.
boost::asio::awaitable<support::Result<void>> dial_and_serve(ChannelInputs& inputs);

// The task body; runs on a strand until it sees the shutdown flag set.
boost::asio::awaitable<void> run_control_channel(ChannelInputs inputs);

}  // namespace tunnel::channel
