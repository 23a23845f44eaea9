/*
 * Turns the daemon's hub settings into a running control channel. `hub_link` fixes the file paths
 * in the state directory and the server name. `start_link` reads or makes everything local first
 * and fails without spawning anything if any part is missing. Only then does it start the channel
 * coroutine, detached on a strand of the given executor.
 */
#include "fernhollow-tunnel/link_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "fernhollow-tunnel/control_channel.hpp"
#include "fernhollow-tunnel/key_file.hpp"
#include "fernhollow-tunnel/pem.hpp"
#include "support/log.hpp"
#include "support/read_file.hpp"

namespace tunnel {

namespace {

// The line belongs with the rest of the daemon's hub link.
constinit support::log::Logger kLinkStartLog("darezazivuv::hub");

// A read failure is returned with the reader's own message. A PEM failure is prefixed with `what`,
// so the caller can tell the two files apart.
support::Result<tls::Der> first_certificate(const std::filesystem::path& path, const char* what) {
  TRY(auto text, support::read_text_file(path));
  auto der = pem::first_block_labelled(text, pem::kCertificateLabel);
  if (!der) return support::failure(std::string(what) + ": " + der.error().message());
  return std::move(der).value();
}

}  // namespace

HubLink hub_link(const std::string& address, const std::optional<std::string>& server_name,
                 const std::filesystem::path& state_directory) {
  // The server name, when not given, comes from the address through the channel's default.
  return {address, server_name.value_or(channel::default_server_name(address)),
          state_directory / "device.key.pem", state_directory / "device.crt.pem", state_directory / "hub-ca.pem"};
}

support::Result<void> start_link(boost::asio::any_io_executor executor, HubLink link, RouterRef router,
                                 std::function<void(bool)> set_hub_connected,
                                 support::WatchReceiver<bool> shutdown) {
  // The key comes first, so a device without certificate files still gets its key made and logged
  // before the certificate reads fail.
  TRY(auto key, identity::load_or_generate_device_key(link.key_path));
  TRY(auto certificate, first_certificate(link.cert_path, "failed to parse the device certificate"));
  TRY(auto hub_ca, first_certificate(link.ca_path, "failed to parse the hub CA"));
  TRY(auto config, tls::client_config(key, {certificate}, hub_ca));
  const std::string device = identity::device_id(key).text();
  kLinkStartLog.info("calling home", {{"device", device}, {"hub", link.address}});

  channel::ChannelInputs inputs{.address = link.address,
                                .server_name = link.server_name,
                                .config = std::move(config),
                                .router = std::move(router),
                                .set_hub_connected = std::move(set_hub_connected),
                                .shutdown = std::move(shutdown)};
  // The channel's handlers run on one strand and never run concurrently with each other. Being
  // detached, the channel's own failures do not reach this caller, which reports success once it
  // is spawned.
  auto strand = boost::asio::make_strand(executor);
  boost::asio::co_spawn(strand, channel::run_control_channel(std::move(inputs)), boost::asio::detached);
  return support::success();
}

}  // namespace tunnel
