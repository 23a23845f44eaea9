#pragma once
// Starting the hub link: what depends only on this machine's files is settled
// here (the device key, the device certificate, the hub CA and the client
// configuration built from them), "calling home" is logged, and the control
// channel is spawned. No connection is opened and nothing waits for the
// network: an unreachable hub is the channel's business.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "fernhollow-tunnel/router.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/watch.hpp"

namespace tunnel {

struct HubLink {
  std::string address;      // host:port of the hub's tunnel listener
  std::string server_name;  // the name the hub's certificate must be valid for
  std::filesystem::path key_path;
  std::filesystem::path cert_path;
  std::filesystem::path ca_path;
};

// The link to the hub whose tunnel listens at `address`, with the key and
// the two certificate files that enrolment leaves in `state_directory`. The
// hub's certificate must be valid for `server_name`, or when none is given
// for the host part of the address (an IPv6 address without its brackets).
HubLink hub_link(const std::string& address, const std::optional<std::string>& server_name,
                 const std::filesystem::path& state_directory);

// Loads or makes the device key, reads the first certificate of each
// certificate file, builds the client configuration, logs INFO "calling home"
// with `device` and `hub`, and spawns the control channel on `executor`.
// Failures: the key file's messages, "failed to read {path}", "failed to parse
// the device certificate: {reason}", "failed to parse the hub CA: {reason}",
// and the client configuration's messages.
support::Result<void> start_link(boost::asio::any_io_executor executor, HubLink link, RouterRef router,
                                 std::function<void(bool)> set_hub_connected,
                                 support::WatchReceiver<bool> shutdown);

}  // namespace tunnel
