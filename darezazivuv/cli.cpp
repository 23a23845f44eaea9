/*
 * Turns the argument vector and the `FERNHOLLOW_*` variables into a `Cli`, or into a `CliExit`
 * holding the text to print and the exit status. `parse_cli` has `define` bind every option to a
 * field of `Raw` and keep the option handles in `Definition`. It snapshots the variables, rewrites
 * the arguments into the reversed form the parser takes, parses, and then applies the checks the
 * parser does not make. Last, it converts `Raw` into `Config`, using each option's `count()` to
 * tell a given value from a default. Any `CLI::ParseError`, help and version included, becomes a
 * `CliExit` through `app.exit`.
 */
#include "darezazivuv/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/path_text.hpp"
#include "support/unicode.hpp"
#include "support/version.hpp"

namespace darezazivuv {
namespace {

// Used both as the app's name in help and in the version line.
constexpr const char* kName = "darezazivuv";

// Shared by the top-level `--state-directory` and the copies added to both subcommands, so all
// three help texts read alike.
constexpr const char* kStateDirectoryHelp =
    "Holds everything the daemon keeps: session databases, the device key and certificates, "
    "and `config.json`. Defaults to `~/Library/Application Support/fernhollow` on macOS, "
    "`%LOCALAPPDATA%\\fernhollow` on Windows and `$XDG_DATA_HOME/fernhollow` elsewhere";
// `define` picks this one-line text or `kEnrollLong` according to `long_help_after_enroll`.
constexpr const char* kEnrollAbout = "Enroll this device with a hub, using a code from the hub's web UI";
constexpr const char* kEnrollLong =
    "Enroll this device with a hub, using a code from the hub's web UI.\n\n"
    "The private key is generated here and never sent. The certificate the hub returns and its "
    "address are saved in the state directory, so from then on a plain `darezazivuv` connects "
    "to it.";

// One option's variable as it was just before parsing; the parser itself
// ignores a variable set to the empty text.
struct EnvSnapshot {
  // Also used as the option name in the error raised when the dry-run variable holds a bad value.
  const char* name;
  // Absent when the variable is unset, and the empty text when it is set but empty; the later
  // checks rely on telling these apart.
  std::optional<std::string> value;
};

// Copies the text out of `getenv`, so the snapshot keeps it after any later change to the
// environment.
std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A path value's fault, empty when it has none. A text holding a NUL byte
// would be read by the system only up to it, as another path.
std::string usable_path(const std::string& value) {
  // Follows the parser's validator rule: an empty return means the value passed, and any other
  // text is shown as the error.
  if (value.empty()) return "a path must not be empty";
  if (!support::is_path_text(value)) return "a path must not hold a NUL byte";
  return {};
}

// The raw values as the parser fills them, before conversion.
struct Raw {
  // Filled by the top-level option only; a subcommand's `--state-directory` goes to
  // `sub_state_directory`.
  std::string state_directory;
  // Both subcommands write here, and at most one subcommand is parsed, so they never compete.
  std::string sub_state_directory;
  std::string listen;
  std::string store;
  std::string providers;
  // Starts as the default, so when no value is given `parse_cli` copies "claude" straight into
  // `Config`.
  std::string claude_bin = "claude";
  std::string codex_bin = "codex";
  std::string mcp_config;
  std::string idle_reap_after;
  std::string sweep_blobs_after;
  bool sweep_blobs_dry_run = false;
  bool check_config = false;
  std::string hub_address;
  std::string hub_server_name;
  std::string code;
  // Initialised to the default; `default_str` on the option only sets what help shows.
  std::string hub = std::string(kDefaultEnrollHub);
};

// Keeps the option handles so `parse_cli` can ask after parsing whether each was given. The
// handles belong to `app` and are valid only while this object lives.
struct Definition {
  CLI::App app{"fernhollow session daemon", kName};
  CLI::App* enroll = nullptr;
  CLI::App* device_key = nullptr;
  CLI::Option* state_directory = nullptr;
  CLI::Option* enroll_state_directory = nullptr;
  CLI::Option* device_key_state_directory = nullptr;
  CLI::Option* store = nullptr;
  CLI::Option* providers = nullptr;
  CLI::Option* claude_bin = nullptr;
  CLI::Option* codex_bin = nullptr;
  CLI::Option* mcp_config = nullptr;
  CLI::Option* listen = nullptr;
  CLI::Option* idle_reap_after = nullptr;
  CLI::Option* sweep_blobs_after = nullptr;
  CLI::Option* hub_address = nullptr;
  CLI::Option* hub_server_name = nullptr;
  CLI::Option* hub = nullptr;
};

// Runs the same parser that `parse_cli` uses later, so the `.value()` calls on durations there
// depend on this check having passed.
std::string check_duration(const std::string& value) {
  auto parsed = support::parse_duration(value);
  return parsed ? std::string() : parsed.error().message();
}

// A blank value passes, because `parse_listen_address` reads it as no address.
std::string check_listen(const std::string& value) {
  auto parsed = parse_listen_address(value);
  return parsed ? std::string() : parsed.error().message();
}

void define(Definition& d, Raw& raw, bool long_enroll_help) {
  CLI::App& app = d.app;
  app.set_version_flag("-V,--version", fmt::format("{} {}", kName, support::kDaemonVersion));
  app.set_help_flag("-h,--help", "Print help");
  // Zero subcommands runs the daemon; more than one is a parse error.
  app.require_subcommand(0, 1);

  d.state_directory = app.add_option("--state-directory", raw.state_directory, kStateDirectoryHelp)
                          ->type_name("STATE_DIRECTORY")
                          ->envname("FERNHOLLOW_STATE_DIRECTORY")
                          ->check(usable_path);

  d.enroll = app.add_subcommand("enroll", long_enroll_help ? kEnrollLong : kEnrollAbout);
  // Required positional, so `enroll` without a code fails in the parser.
  d.enroll->add_option("CODE", raw.code, "The enrollment code")->required();
  d.hub = d.enroll->add_option("--hub", raw.hub, "Base URL of the hub that issued the code")
              ->type_name("HUB")
              ->envname("FERNHOLLOW_ENROLL_HUB")
              ->default_str(std::string(kDefaultEnrollHub));
  d.device_key = app.add_subcommand(
      "device-key",
      "Print this device's id and public key. Feed the key to `fernhollow-hub enroll` to get a "
      "certificate back without a code");
  // The state directory is global: it may also follow the subcommand's name.
  for (auto [sub, slot] : {std::pair{d.enroll, &d.enroll_state_directory},
                           std::pair{d.device_key, &d.device_key_state_directory}}) {
    *slot = sub->add_option("--state-directory", raw.sub_state_directory, kStateDirectoryHelp)
                ->type_name("STATE_DIRECTORY")
                ->check(usable_path);
  }

  // Same validator reuse as for durations; `--listen=` with nothing after it therefore passes and
  // later yields no listener.
  d.listen = app.add_option("--listen", raw.listen,
                            "Also serve the API on this address, beside the hub. Off unless asked "
                            "for: whatever can reach the address can drive agents as this user, and "
                            "a loopback port reaches every local account and, through a browser, "
                            "more than that. Always an address, e.g. `--listen=127.0.0.1:3200`")
                 ->type_name("LISTEN")
                 ->envname("FERNHOLLOW_LISTEN")
                 ->check(check_listen);
  d.store = app.add_option("--store", raw.store,
                           "Directory holding one database per session. Defaults to `sessions` in "
                           "the state directory")
                ->type_name("STORE")
                ->envname("FERNHOLLOW_STORE")
                ->check(usable_path);
  d.providers = app.add_option("--providers", raw.providers,
                               "Versioned JSON registry of Claude/Codex providers and model "
                               "metadata. Legacy Claude-only provider files remain accepted")
                    ->type_name("PROVIDERS")
                    ->envname("FERNHOLLOW_PROVIDERS")
                    ->check(usable_path);
  d.claude_bin = app.add_option("--claude-bin", raw.claude_bin,
                                "Binary for claude-driven sessions, and the one signed in, "
                                "reported and updated as this host's claude")
                     ->type_name("CLAUDE_BIN")
                     ->envname("FERNHOLLOW_CLAUDE_BIN")
                     ->default_str("claude")
                     ->check(usable_path);
  d.codex_bin = app.add_option("--codex-bin", raw.codex_bin,
                               "Binary for codex-driven sessions (`driver: \"codex\"`)")
                    ->type_name("CODEX_BIN")
                    ->envname("FERNHOLLOW_CODEX_BIN")
                    ->default_str("codex")
                    ->check(usable_path);
  d.mcp_config =
      app.add_option("--mcp-config", raw.mcp_config,
                     "MCP servers offered to every claude session, in `.mcp.json` shape. A plain "
                     "passthrough \xE2\x80\x94 the daemon validates the JSON and forwards it, without "
                     "caring which servers it names. Codex takes its MCP config from its own format "
                     "and ignores this")
          ->type_name("MCP_CONFIG")
          ->envname("FERNHOLLOW_MCP_CONFIG")
          ->check(usable_path);
  d.idle_reap_after =
      app.add_option("--idle-reap-after", raw.idle_reap_after,
                     "Stop idle session subprocesses after this long (e.g. `30m`, `90s`). Sessions "
                     "resume transparently on the next message; sessions with armed crons are "
                     "revived in time for their next fire. Turns, queued work, unanswered "
                     "approvals, and running background tasks always hold a process open. Omitted "
                     "= never reap")
          ->type_name("IDLE_REAP_AFTER")
          ->envname("FERNHOLLOW_IDLE_REAP_AFTER")
          ->check(check_duration);
  d.sweep_blobs_after =
      app.add_option(
             "--sweep-blobs-after", raw.sweep_blobs_after,
             "Delete blobs nothing refers to any more, and staging files from uploads that never "
             "finished, once an hour. The duration is how long a blob must have gone unreferenced "
             "before it counts as garbage: a presented image exists on disk for a moment before "
             "the event naming it is logged, and this window is what keeps that moment from "
             "looking like an orphan. Hours, not minutes. Omitted = never sweep")
          ->type_name("SWEEP_BLOBS_AFTER")
          ->envname("FERNHOLLOW_SWEEP_BLOBS_AFTER")
          ->check(check_duration);
  // Has a variable but no value on the command line; `parse_cli` refuses `--sweep-blobs-dry-run=…`
  // itself and checks the variable's text after parsing.
  app.add_flag("--sweep-blobs-dry-run", raw.sweep_blobs_dry_run,
               "Report what a sweep would delete without deleting any of it. Worth a cycle or two "
               "on a real store before trusting the thing that removes files permanently")
      ->envname("FERNHOLLOW_SWEEP_BLOBS_DRY_RUN")
      ->disable_flag_override();
  // Has no `envname`, so no variable can turn the check on.
  app.add_flag("--check-config", raw.check_config,
               "Validate the configuration and exit. Nothing is bound and the session store is "
               "left untouched")
      ->disable_flag_override();
  // No validator: any text, the empty one included, is taken as given.
  d.hub_address =
      app.add_option("--hub-address", raw.hub_address,
                     "`host:port` of a fernhollow hub's tunnel listener. When set, the daemon dials "
                     "the hub and serves it the same router `--listen` would, so it is reachable "
                     "without listening on anything. Defaults to the hub `darezazivuv enroll` "
                     "saved, if any; empty means no hub even then")
          ->type_name("HUB_ADDRESS")
          ->envname("FERNHOLLOW_HUB_ADDRESS");
  d.hub_server_name = app.add_option("--hub-server-name", raw.hub_server_name,
                                     "The name the hub's tunnel certificate is verified against. "
                                     "Defaults to the saved one, or else the host part of "
                                     "`--hub-address`")
                          ->type_name("HUB_SERVER_NAME")
                          ->envname("FERNHOLLOW_HUB_SERVER_NAME");
}

// Whether `--help` (the long help) follows the word `enroll`: then `enroll`
// shows its long description, and everywhere else its one-line about.
bool long_help_after_enroll(const std::vector<std::string>& args) {
  // The search starts after the program name, or at the start when `args` is empty. Example:
  // `{"darezazivuv", "enroll", "--help"}` gives true, while `{"darezazivuv", "enroll", "--",
  // "--help"}` gives false, because the scan stops at `--`.
  const auto enroll = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "enroll");
  if (enroll == args.end()) return false;
  for (auto it = enroll + 1; it != args.end() && *it != "--"; ++it) {
    if (*it == "--help") return true;
  }
  return false;
}

// Absent when the parser took no value for the option, so that option stays absent in `Config`
// instead of holding `Raw`'s empty text.
std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return value;
}

// A text option's value: given, or its variable even when empty.
std::optional<std::string> text_value(const CLI::Option* option, const std::string& value,
                                      const EnvSnapshot& env) {
  // When the parser took no value, falls back to the snapshot. It is absent when the variable is
  // unset and empty when the variable is set empty, so `FERNHOLLOW_HUB_ADDRESS=` yields a present,
  // empty address.
  if (option->count() > 0) return value;
  return env.value;
}

}  // namespace

std::string to_string(const SocketAddress& address) {
  // Brackets keep the address's own colons apart from the port's colon, in the same form
  // `parse_listen_address` accepts.
  if (address.address.is_v6()) return fmt::format("[{}]:{}", address.address.to_string(), address.port);
  return fmt::format("{}:{}", address.address.to_string(), address.port);
}

support::Result<std::optional<SocketAddress>> parse_listen_address(std::string_view text) {
  const std::string_view trimmed = support::trim(text);
  // Success with no address, which is how a blank `--listen` or variable means no listener.
  if (trimmed.empty()) return std::optional<SocketAddress>();
  const auto invalid = [&] { return support::failure("invalid socket address syntax"); };
  std::string_view host;
  std::string_view port;
  // A bracketed host is split at the first `]:`. Example: `[::1]:3200` gives host `::1` and port
  // `3200`; `[::1]` with no port has no `]:` and is refused.
  if (trimmed.front() == '[') {
    const std::size_t close = trimmed.find("]:");
    if (close == std::string_view::npos) return invalid();
    host = trimmed.substr(1, close - 1);
    port = trimmed.substr(close + 2);
  } else {
    const std::size_t colon = trimmed.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = trimmed.substr(0, colon);
    port = trimmed.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return invalid();  // IPv6 needs brackets
  }
  // At most five digits keeps `stoul` from throwing or overflowing; values from 65536 to 99999
  // pass here and are refused next.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  const unsigned long number = std::stoul(std::string(port));
  if (number > 65535) return invalid();
  boost::system::error_code error;
  SocketAddress result;
  if (trimmed.front() == '[') {
    result.address = boost::asio::ip::make_address_v6(std::string(host), error);
  } else {
    result.address = boost::asio::ip::make_address_v4(std::string(host), error);
  }
  if (error) return invalid();
  result.port = static_cast<std::uint16_t>(number);
  return std::optional<SocketAddress>(result);
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  Raw raw;
  Definition d;
  define(d, raw, long_help_after_enroll(args));

  // The variables whose empty value the parser would ignore, read now.
  const EnvSnapshot env_state_directory{"FERNHOLLOW_STATE_DIRECTORY",
                                        read_env("FERNHOLLOW_STATE_DIRECTORY")};
  // The path options whose empty variable the parser would drop; keeping the snapshot lets the
  // loop after parsing refuse it as an empty path.
  const std::pair<CLI::Option*, EnvSnapshot> paths[] = {
      {d.store, {"FERNHOLLOW_STORE", read_env("FERNHOLLOW_STORE")}},
      {d.providers, {"FERNHOLLOW_PROVIDERS", read_env("FERNHOLLOW_PROVIDERS")}},
      {d.claude_bin, {"FERNHOLLOW_CLAUDE_BIN", read_env("FERNHOLLOW_CLAUDE_BIN")}},
      {d.codex_bin, {"FERNHOLLOW_CODEX_BIN", read_env("FERNHOLLOW_CODEX_BIN")}},
      {d.mcp_config, {"FERNHOLLOW_MCP_CONFIG", read_env("FERNHOLLOW_MCP_CONFIG")}},
  };
  // Snapshots for `text_value`, which needs to know whether the variable is set even when it is
  // empty.
  const EnvSnapshot env_hub_address{"FERNHOLLOW_HUB_ADDRESS", read_env("FERNHOLLOW_HUB_ADDRESS")};
  const EnvSnapshot env_hub_server_name{"FERNHOLLOW_HUB_SERVER_NAME",
                                        read_env("FERNHOLLOW_HUB_SERVER_NAME")};
  const EnvSnapshot env_enroll_hub{"FERNHOLLOW_ENROLL_HUB", read_env("FERNHOLLOW_ENROLL_HUB")};
  // Read here because the parser's own reading of the variable is not what decides which texts are
  // accepted; the check after parsing does.
  const EnvSnapshot env_dry_run{"FERNHOLLOW_SWEEP_BLOBS_DRY_RUN",
                                read_env("FERNHOLLOW_SWEEP_BLOBS_DRY_RUN")};

  // The parser takes the arguments after the program name, last first.
  // `--option=` with nothing after it is read as an empty value, which the
  // parser would otherwise take for a missing one.
  std::vector<std::string> reversed;
  // Walks from the last argument and stops before `args[0]`, so the program name is left out; an
  // empty `args` gives an empty vector.
  for (auto it = args.rbegin(); it != args.rend() && it + 1 != args.rend(); ++it) {
    const std::string& arg = *it;
    // Example: `--hub-address=` becomes the empty text and then `--hub-address`, which reads as
    // `--hub-address ""` once the parser undoes the reversal. The `size() > 3` test leaves a bare
    // `--=` as it is.
    if (arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.find('=') == arg.size() - 1) {
      reversed.emplace_back();
      reversed.push_back(arg.substr(0, arg.size() - 1));
    } else {
      reversed.push_back(arg);
    }
  }
  std::ostringstream out;
  std::ostringstream err;
  try {
    // The parser lets a flag take "=true"; these flags take no value at all.
    for (const std::string& arg : args) {
      // Checks the original arguments before parsing and matches by prefix, so
      // `--check-config=true` is refused as well as `--check-config=`.
      for (const std::string_view flag : {"--sweep-blobs-dry-run=", "--check-config="}) {
        if (arg.rfind(flag, 0) == 0) {
          throw CLI::ValidationError(std::string(flag.substr(0, flag.size() - 1)),
                                     "the flag takes no value");
        }
      }
    }
    // Help and version requests also come out of this call as `ParseError`s, and are caught below
    // like real errors.
    d.app.parse(reversed);
    // Only the exact texts "true" and "false" pass; an empty variable is refused too.
    if (env_dry_run.value && *env_dry_run.value != "true" && *env_dry_run.value != "false") {
      throw CLI::ValidationError(env_dry_run.name, "must be \"true\" or \"false\", not \"" +
                                                       *env_dry_run.value + "\"");
    }
    // Only the top-level option has a variable, so an empty `FERNHOLLOW_STATE_DIRECTORY` matters
    // only when no `--state-directory` was given anywhere.
    const bool given_state_directory = d.state_directory->count() > 0 ||
                                       d.enroll_state_directory->count() > 0 ||
                                       d.device_key_state_directory->count() > 0;
    if (!given_state_directory && env_state_directory.value && env_state_directory.value->empty()) {
      throw CLI::ValidationError("--state-directory", "a path must not be empty");
    }
    for (const auto& [option, env] : paths) {
      if (option->count() == 0 && env.value && env.value->empty()) {
        throw CLI::ValidationError(option->get_name(), "a path must not be empty");
      }
    }
  } catch (const CLI::ParseError& error) {
    // `exit` writes help or version text to `out`, or the error to `err`, and returns the status
    // to use.
    const int status = d.app.exit(error, out, err);
    return CliExit{status, out.str(), err.str()};
  }

  Cli cli;
  // A subcommand's `--state-directory` wins over the top-level one when both are given; with
  // neither, the field stays absent.
  if (d.enroll_state_directory->count() > 0 || d.device_key_state_directory->count() > 0) {
    cli.state_directory = raw.sub_state_directory;
  } else if (d.state_directory->count() > 0) {
    cli.state_directory = raw.state_directory;
  }
  if (d.enroll->parsed()) {
    // The `--hub` value or the variable, even when empty; only when both are missing does the
    // built-in hub apply.
    cli.command = EnrollCommand{raw.code, text_value(d.hub, raw.hub, env_enroll_hub)
                                              .value_or(std::string(kDefaultEnrollHub))};
  } else if (d.device_key->parsed()) {
    cli.command = DeviceKeyCommand{};
  }
  Config& config = cli.config;
  // Assigns the whole optional, so a blank `--listen` that passed the check leaves `listen`
  // absent.
  if (d.listen->count() > 0) config.listen = parse_listen_address(raw.listen).value();
  if (auto v = given(d.store, raw.store)) config.store = *v;
  if (auto v = given(d.providers, raw.providers)) config.providers = *v;
  // Always set, to the given value or to `Raw`'s default.
  config.claude_bin = raw.claude_bin;
  config.codex_bin = raw.codex_bin;
  if (auto v = given(d.mcp_config, raw.mcp_config)) config.mcp_config = *v;
  if (d.idle_reap_after->count() > 0) {
    config.idle_reap_after = support::parse_duration(raw.idle_reap_after).value();
  }
  if (d.sweep_blobs_after->count() > 0) {
    config.sweep_blobs_after = support::parse_duration(raw.sweep_blobs_after).value();
  }
  // Flags have no absent state in `Config`; false means not given.
  config.sweep_blobs_dry_run = raw.sweep_blobs_dry_run;
  config.check_config = raw.check_config;
  config.hub_address = text_value(d.hub_address, raw.hub_address, env_hub_address);
  config.hub_server_name = text_value(d.hub_server_name, raw.hub_server_name, env_hub_server_name);
  return cli;
}

Cli parse_cli_or_exit(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  // Moves the `Cli` out of the variant, since `parsed` is discarded on return.
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(parsed);
  // Standard output first, then standard error, and then the process ends with the status
  // `parse_cli` chose.
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace darezazivuv
