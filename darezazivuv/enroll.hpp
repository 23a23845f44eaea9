#pragma once
// The two subcommands that manage the device's standing with a hub:
// `device-key` prints the device id and public key; `enroll` trades a code
// from the hub's web interface and the public key for a device certificate,
// the hub's CA and its tunnel address, and saves them in the state directory.
//
// The enrolment code and the trust anchor of the tunnel must not cross a
// network in clear: the hub's base URL must be https, or plain http to a
// loopback host only. The request is bounded (10 s to connect, 60 s in all).
// The certificate files and `config.json` are each replaced whole, never
// left torn, in the order device.crt.pem, hub-ca.pem, config.json.

#include <chrono>
#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace darezazivuv {

// What `device-key` prints: the id line for standard error and the PEM text
// for standard output. Makes the key when there is none.
struct DeviceKeyOutput {
  std::string err;  // "device id: {id}\n"
  std::string out;  // the public key's PEM, lines ending in CR LF
};
support::Result<DeviceKeyOutput> device_key_command(const std::filesystem::path& state_directory);

struct EnrollLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{60'000};
};

// Enrols the device with the hub at `hub_base` and returns the line to print
// ("enrolled as {name} ({id}); saved to {config.json}\n"). Failures: the key
// file's messages, "the hub URL must use https (plain http only to a loopback
// address): {base}", "failed to reach {url}", "unreadable enrollment
// response" (the status came, the body broke off), "enrollment refused
// ({code} {reason phrase}): {message}", "unparseable enrollment response",
// "hub issued a certificate for {id}, but this key is {id}", "failed to write
// {path}", and the configuration file's messages.
support::Result<std::string> enroll(const std::filesystem::path& state_directory,
                                    const std::string& hub_base, const std::string& code,
                                    EnrollLimits limits = {});

}  // namespace darezazivuv
