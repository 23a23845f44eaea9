/*
 * Keeps the daemon's control channel to its hub: resolves the hub address, tries each resolved
 * endpoint in turn with a connect timeout, serves requests on the first that connects, and ends
 * the attempt only once the connection has closed and gone idle. run_control_channel repeats
 * attempts, marking the hub connected only while serving and disconnected after every attempt, and
 * sleeps a backoff between them that doubles on failures and resets after an orderly end or a
 * noticed suspend. The shutdown flag is checked before each attempt and after it, and also races
 * the serving itself.
 */
#include "fernhollow-tunnel/control_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "fernhollow-tunnel/device.hpp"
#include "fernhollow-tunnel/quic_connection.hpp"
#include "support/deadline.hpp"
#include "support/log.hpp"

namespace tunnel::channel {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The lines of the control channel go with the rest of the daemon's hub link.
constinit support::log::Logger kControlChannelLog("darezazivuv::hub");

std::string endpoint_text(const udp::endpoint& address) {
  std::ostringstream out;
  // Uses the endpoint's stream output for the "hub" log field and error texts.
  out << address;
  return out.str();
}

// Splits "host:port" at the last ':', dropping IPv6 brackets from the host.
bool split_address(const std::string& address, std::string& host, std::string& port) {
  // For "[::1]:8080" the last ':' splits host "[::1]" from port "8080", and the brackets are then
  // stripped to leave "::1".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// Completes only once the flag is set; it yields true only so it can be raced against serving with
// ||.
asio::awaitable<bool> shutdown_set(support::WatchReceiver<bool>& shutdown) {
  const auto is_set = [](const bool& value) { return value; };
  co_await shutdown.wait_for(is_set);
  co_return true;
}

}  // namespace

std::string default_server_name(const std::string& address) {
  std::string host, port;
  if (address.rfind(':') == std::string::npos) return address;
  // The false of an empty port is ignored, since the host is already set: "hub.example:" gives
  // "hub.example".
  split_address(address, host, port);
  return host;
}

asio::awaitable<support::Result<std::vector<udp::endpoint>>> resolve_hub(const std::string& address) {
  std::string host, port;
  if (!split_address(address, host, port)) {
    co_return support::failure(support::Error("invalid socket address").context("failed to resolve " + address));
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return support::failure(support::Error(ec.message()).context("failed to resolve " + address));
  std::vector<udp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  // A successful lookup with no entries is still a failure.
  if (out.empty()) co_return support::failure(address + " resolved to nothing");
  co_return out;
}

asio::awaitable<support::Result<void>> dial_and_serve(ChannelInputs& inputs) {
  using namespace asio::experimental::awaitable_operators;
  auto addresses = co_await resolve_hub(inputs.address);
  if (!addresses) co_return support::failure(std::move(addresses).assume_error());
  // The connection is dialled on the executor this coroutine runs on.
  const auto strand = co_await asio::this_coro::executor;

  support::Error last_error("no address to try");
  for (const auto& address : addresses.value()) {
    const std::string hub = endpoint_text(address);
    auto dialled = quic::Connection::dial(strand, inputs.config, address, inputs.server_name);
    if (!dialled) {
      // Failing to open a local socket would fail for every address, so it ends the attempt at
      // once instead of trying the next one.
      if (dialled.error().message() == "failed to open a QUIC socket") {
        co_return support::failure(std::move(dialled).assume_error());
      }
      // Only the last address's error is kept, and it is returned when no address connects.
      last_error = std::move(dialled).assume_error();
      kControlChannelLog.debug("hub address did not answer", {{"err", last_error}, {"hub", hub}});
      continue;
    }
    auto connection = dialled.value();
    // within gives an empty result on timeout and otherwise connect's own result, so both failures
    // are handled below.
    auto connected = co_await support::within(inputs.connect_timeout, device::connect(connection, address));
    if (!connected || !*connected) {
      last_error = connected ? std::move(*connected).assume_error()
                             : support::Error("timed out connecting to " + hub);
      kControlChannelLog.debug("hub address did not answer", {{"err", last_error}, {"hub", hub}});
      // The connection that failed is closed before the next address is dialled.
      connection->close(0, "unreachable");
      continue;
    }

    kControlChannelLog.info("control channel up", {{"hub", hub}});
    // Marked connected only after the handshake succeeded.
    inputs.set_hub_connected(true);
    // Whichever side finishes first cancels the other; index 0 of the result means serving ended
    // by itself.
    auto outcome = co_await (device::serve(connection, inputs.router) || shutdown_set(inputs.shutdown));
    // A shutdown counts as an orderly end, so the result stays success.
    support::Result<void> result = support::success();
    if (outcome.index() == 0) {
      result = std::move(std::get<0>(outcome));
    } else {
      kControlChannelLog.debug("shutting down, closing the control channel");
    }
    // Also when the hub closed first (the connection then only waits out its
    // draining period). The attempt is over only once the connection is:
    // until then its socket still answers the hub's late packets with the
    // close.
    connection->close(0, "shutting down");
    co_await connection->idle();
    co_return result;
  }
  co_return support::failure(std::move(last_error));
}

asio::awaitable<void> run_control_channel(ChannelInputs inputs) {
  Backoff backoff;
  for (;;) {
    if (inputs.shutdown.borrow()) co_return;
    auto result = co_await dial_and_serve(inputs);
    // Reset after every attempt, including ones that never connected.
    inputs.set_hub_connected(false);
    if (!result) {
      // Taken before after_attempt, but a failed attempt never resets the backoff, so this is the
      // wait actually slept next.
      const std::string wait = std::to_string(backoff.current().count()) + "s";
      kControlChannelLog.warn("control channel down", {{"err", result.error()}, {"backoff", wait}});
    } else {
      kControlChannelLog.debug("hub closed the control channel");
    }
    // Only success, an orderly end, resets the backoff to 1 s.
    backoff.after_attempt(static_cast<bool>(result));
    // A shutdown during the attempt ends the task without sleeping.
    if (inputs.shutdown.borrow()) co_return;
    const bool suspended = co_await nap(backoff.current(), *inputs.clock, inputs.sleep);
    if (suspended) kControlChannelLog.debug("woke from suspend, reconnecting");
    // Consecutive failures wait 1, 2, 4, 8, 16 and 32 s, then 60 s each time, until a suspend or
    // an orderly end brings it back to 1 s.
    backoff.after_wait(suspended);
  }
}

}  // namespace tunnel::channel
