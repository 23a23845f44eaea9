#pragma once
// The command line: the program's options, its two subcommands, and the
// `FERNHOLLOW_*` variables that stand in for every option but
// `--check-config`.
//
// A value on the command line wins over the variable, the variable over the
// default. The variables are read once, at parse time. An empty variable
// counts as set: an empty path is refused as it is on the command line, an
// empty `FERNHOLLOW_HUB_ADDRESS` is a present, empty address (no hub), and an
// empty or blank `FERNHOLLOW_LISTEN` is no listener.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/duration.hpp"
#include "support/error.hpp"

namespace darezazivuv {

// The hub `enroll` asks when neither `--hub` nor its variable names one. No
// hub exists for this build; the reserved `.invalid` name fails to resolve
// instead of reaching anyone.
inline constexpr std::string_view kDefaultEnrollHub = "https://hub.fernhollow.invalid";

// An IP address and a port, as `--listen` takes them.
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// `127.0.0.1:3200`, or `[::1]:3200` for IPv6.
std::string to_string(const SocketAddress& address);

// Reads a `--listen` value: blanks around it are dropped and a blank text is
// no address; otherwise an IPv4 address and a port, or a bracketed IPv6
// address and a port. Host names are not resolved; the port is required.
support::Result<std::optional<SocketAddress>> parse_listen_address(std::string_view text);

// The run options.
struct Config {
  std::optional<SocketAddress> listen;
  std::optional<std::filesystem::path> store;
  std::optional<std::filesystem::path> providers;
  std::filesystem::path claude_bin = "claude";
  std::filesystem::path codex_bin = "codex";
  std::optional<std::filesystem::path> mcp_config;
  std::optional<support::Duration> idle_reap_after;
  std::optional<support::Duration> sweep_blobs_after;
  bool sweep_blobs_dry_run = false;
  bool check_config = false;
  std::optional<std::string> hub_address;  // present and empty: no hub
  std::optional<std::string> hub_server_name;

  friend bool operator==(const Config&, const Config&) = default;
};

struct EnrollCommand {
  std::string code;
  std::string hub;  // base URL of the hub that issued the code

  friend bool operator==(const EnrollCommand&, const EnrollCommand&) = default;
};

struct DeviceKeyCommand {
  friend bool operator==(const DeviceKeyCommand&, const DeviceKeyCommand&) = default;
};

using CliCommand = std::variant<EnrollCommand, DeviceKeyCommand>;

struct Cli {
  std::optional<std::filesystem::path> state_directory;
  std::optional<CliCommand> command;  // absent: run the daemon
  Config config;                      // filled with a subcommand too

  friend bool operator==(const Cli&, const Cli&) = default;
};

// Help, the version, or a parse error: what to print and the exit status.
struct CliExit {
  int status = 0;
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error (parse errors)
};

// Parses `args` (the program name first) against the environment as it is
// now.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// `parse_cli` on the process's arguments; help, the version or an error is
// printed and the process ends.
Cli parse_cli_or_exit(int argc, char** argv);

}  // namespace darezazivuv
