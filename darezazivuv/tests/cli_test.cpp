/*
 * Tests the command-line parser: how arguments and the prefixed environment variables combine into
 * a Cli value, and what it prints for version and help. parse_cli takes the whole argument vector,
 * program name first. It returns either a Cli, holding the run configuration, a state directory
 * and a subcommand, or a CliExit carrying a status and output text. The fixture removes every
 * variable with the prefix before each test and restores them after, so only what a case sets can
 * reach the parser. Expected values start from a default Cli with only the changed fields set, and
 * are compared whole.
 */
#include "darezazivuv/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using darezazivuv::Cli;
using darezazivuv::CliExit;
using darezazivuv::Config;
using darezazivuv::DeviceKeyCommand;
using darezazivuv::EnrollCommand;
using darezazivuv::SocketAddress;

// The process environment as a null-terminated array of "NAME=value" strings, walked directly
// because getenv cannot list names.
extern "C" char** environ;

// Clears every FERNHOLLOW_ variable for the test and restores them after.
class CliEnvironment : public ::testing::Test {
 protected:
  // Names are gathered in a first pass and unset in a second, because unsetenv changes the very
  // array the first loop is walking.
  void SetUp() override {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // rfind with position 0 can only match at the start, so this is a prefix test.
      if (text.rfind("FERNHOLLOW_", 0) != 0) continue;
      const auto equals = text.find('=');
      saved_[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  // Variables a case set are removed first and the saved ones return after, so a name that was
  // both saved and set ends with its saved value.
  void TearDown() override {
    clear();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Replaces the previous case's variables rather than adding to them; an empty map leaves the
  // prefix fully unset.
  void set(const std::map<std::string, std::string>& env) {
    clear();
    for (const auto& [name, value] : env) {
      ::setenv(name.c_str(), value.c_str(), 1);
      set_.push_back(name);
    }
  }
  void clear() {
    for (const auto& name : set_) ::unsetenv(name.c_str());
    set_.clear();
  }

 private:
  std::map<std::string, std::string> saved_;
  // Names that set() has put into the environment, so clear() unsets only those.
  std::vector<std::string> set_;
};

// parse_cli expects argv[0] to be the program name, so every case's arguments get one prepended.
std::vector<std::string> argv(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "darezazivuv");
  return rest;
}

SocketAddress address(const char* ip, std::uint16_t port) {
  return SocketAddress{boost::asio::ip::make_address(ip), port};
}

TEST_F(CliEnvironment, ParsesArgumentsAndVariablesIntoTheConfiguration) {
  struct Case {
    const char* name;
    // Arguments after the program name. The NUL-byte cases build std::string with an explicit
    // length so the embedded zero survives. For example, "--store=/a\0b" is 8 + 2 + 1 + 1 = 12
    // bytes, and each such value is rejected.
    std::vector<std::string> args;
    // Variables set for this case only; every other variable with the prefix is absent.
    std::map<std::string, std::string> env;
    std::optional<Cli> want;  // nullopt: a parse error
  };
  // Builds an expected value from a default Cli plus one lambda's changes. The optional wrapper
  // lets the table mix these with nullopt.
  const auto with = [](auto change) {
    Cli cli;
    change(cli);
    return std::optional<Cli>(cli);
  };
  // An option beats its variable, and when the option is given an empty variable is no error. An
  // empty store, state directory or binary is rejected. An empty hub address, server name, enroll
  // hub or enroll code is kept as given. A blank listen means no listener, equal to the default.
  // listen takes only an IP literal with a port up to 65535, with IPv6 in brackets.
  const Case cases[] = {
      {"no arguments", {}, {}, Cli{}},
      {"command line over variable", {"--store=/a"}, {{"FERNHOLLOW_STORE", "/b"}},
       with([](Cli& c) { c.config.store = "/a"; })},
      {"variable without the option", {}, {{"FERNHOLLOW_STORE", "/b"}},
       with([](Cli& c) { c.config.store = "/b"; })},
      {"empty store variable", {}, {{"FERNHOLLOW_STORE", ""}}, std::nullopt},
      {"empty store variable with a subcommand", {"device-key"}, {{"FERNHOLLOW_STORE", ""}},
       std::nullopt},
      {"empty store option", {"--store="}, {}, std::nullopt},
      {"a store holding a NUL byte", {std::string("--store=/a\0b", 12)}, {}, std::nullopt},
      {"a state directory holding a NUL byte",
       {"device-key", "--state-directory", std::string("/s\0x", 4)}, {}, std::nullopt},
      {"a claude-bin holding a NUL byte", {std::string("--claude-bin=claude\0", 20)}, {},
       std::nullopt},
      {"empty claude-bin variable", {}, {{"FERNHOLLOW_CLAUDE_BIN", ""}}, std::nullopt},
      {"empty state directory variable", {}, {{"FERNHOLLOW_STATE_DIRECTORY", ""}}, std::nullopt},
      {"empty state directory variable, the option given", {"--state-directory", "/s"},
       {{"FERNHOLLOW_STATE_DIRECTORY", ""}}, with([](Cli& c) { c.state_directory = "/s"; })},
      {"empty hub address variable is present and empty", {}, {{"FERNHOLLOW_HUB_ADDRESS", ""}},
       with([](Cli& c) { c.config.hub_address = ""; })},
      {"empty hub address option", {"--hub-address="}, {},
       with([](Cli& c) { c.config.hub_address = ""; })},
      {"empty hub address as its own argument", {"--hub-address", ""}, {},
       with([](Cli& c) { c.config.hub_address = ""; })},
      {"empty server name and enroll hub", {"--hub-server-name=", "enroll", "C", "--hub="}, {},
       with([](Cli& c) {
         // An empty --hub= after enroll is kept as an empty hub, not replaced by the built-in
         // default.
         c.config.hub_server_name = "";
         c.command = EnrollCommand{"C", ""};
       })},
      {"empty enroll code", {"enroll", ""}, {}, with([](Cli& c) {
         // An empty code is accepted, and with neither --hub nor its variable given, the hub falls
         // back to the built-in default.
         c.command = EnrollCommand{"", "https://hub.fernhollow.invalid"};
       })},
      {"empty listen variable is no listener", {}, {{"FERNHOLLOW_LISTEN", ""}}, Cli{}},
      {"blank listen variable is no listener", {}, {{"FERNHOLLOW_LISTEN", "  "}}, Cli{}},
      {"blank listen option is no listener", {"--listen", " "}, {}, Cli{}},
      {"listen with spaces around", {"--listen", " 127.0.0.1:3200 "}, {},
       with([](Cli& c) { c.config.listen = address("127.0.0.1", 3200); })},
      {"listen on bracketed IPv6", {"--listen=[::1]:80"}, {},
       with([](Cli& c) { c.config.listen = address("::1", 80); })},
      {"listen from the variable", {}, {{"FERNHOLLOW_LISTEN", "0.0.0.0:0"}},
       with([](Cli& c) { c.config.listen = address("0.0.0.0", 0); })},
      {"listen with a host name", {"--listen=localhost:3200"}, {}, std::nullopt},
      {"listen without a port", {"--listen=127.0.0.1"}, {}, std::nullopt},
      {"listen with IPv6 unbracketed", {"--listen=::1:80"}, {}, std::nullopt},
      {"listen port too large", {"--listen=127.0.0.1:65536"}, {}, std::nullopt},
      {"a bad listen variable fails with a subcommand", {"device-key"},
       {{"FERNHOLLOW_LISTEN", "nowhere"}}, std::nullopt},
      {"durations", {"--idle-reap-after", "1h 30m", "--sweep-blobs-after=5M"}, {},
       with([](Cli& c) {
         // "1h 30m" is 3,600 + 1,800 = 5,400 seconds.
         c.config.idle_reap_after = support::Duration{5'400, 0};
         // "5M" is 13,150,080 seconds, so one M counts as 2,630,016 seconds (30.44 days).
         c.config.sweep_blobs_after = support::Duration{13'150'080, 0};
       })},
      {"a duration without a unit", {"--idle-reap-after=30"}, {}, std::nullopt},
      {"dry run true", {}, {{"FERNHOLLOW_SWEEP_BLOBS_DRY_RUN", "true"}},
       with([](Cli& c) { c.config.sweep_blobs_dry_run = true; })},
      {"dry run false", {}, {{"FERNHOLLOW_SWEEP_BLOBS_DRY_RUN", "false"}}, Cli{}},
      {"dry run 1", {}, {{"FERNHOLLOW_SWEEP_BLOBS_DRY_RUN", "1"}}, std::nullopt},
      {"dry run flag with a value", {"--sweep-blobs-dry-run=true"}, {}, std::nullopt},
      {"check config has no variable", {}, {{"FERNHOLLOW_CHECK_CONFIG", "true"}}, Cli{}},
      {"check config flag", {"--check-config"}, {},
       with([](Cli& c) { c.config.check_config = true; })},
      {"enroll with the built-in hub", {"enroll", "CODE1"}, {},
       with([](Cli& c) { c.command = EnrollCommand{"CODE1", "https://hub.fernhollow.invalid"}; })},
      {"enroll with --hub", {"enroll", "C", "--hub", "https://h.example"}, {},
       with([](Cli& c) { c.command = EnrollCommand{"C", "https://h.example"}; })},
      {"enroll hub from the variable", {"enroll", "C"},
       {{"FERNHOLLOW_ENROLL_HUB", "https://v.example"}},
       with([](Cli& c) { c.command = EnrollCommand{"C", "https://v.example"}; })},
      {"enroll without a code", {"enroll"}, {}, std::nullopt},
      {"a run option after enroll", {"enroll", "C", "--listen=127.0.0.1:1"}, {}, std::nullopt},
      {"a run option before enroll", {"--listen=127.0.0.1:1", "enroll", "C"}, {},
       with([](Cli& c) {
         // A run option placed before the subcommand still sets the configuration, while the same
         // option after enroll is an error.
         c.command = EnrollCommand{"C", "https://hub.fernhollow.invalid"};
         c.config.listen = address("127.0.0.1", 1);
       })},
      {"state directory before the subcommand", {"--state-directory=/s", "device-key"}, {},
       with([](Cli& c) {
         // The state directory is accepted on either side of device-key, with the same result.
         c.state_directory = "/s";
         c.command = DeviceKeyCommand{};
       })},
      {"state directory after the subcommand", {"device-key", "--state-directory", "/s"}, {},
       with([](Cli& c) {
         c.state_directory = "/s";
         c.command = DeviceKeyCommand{};
       })},
      {"state directory after enroll over the variable", {"enroll", "C", "--state-directory=/s"},
       {{"FERNHOLLOW_STATE_DIRECTORY", "/v"}}, with([](Cli& c) {
         // The option after enroll wins over the state directory variable.
         c.state_directory = "/s";
         c.command = EnrollCommand{"C", "https://hub.fernhollow.invalid"};
       })},
      {"state directory from the variable", {"device-key"},
       {{"FERNHOLLOW_STATE_DIRECTORY", "/v"}}, with([](Cli& c) {
         // Without the option, the variable alone supplies the state directory.
         c.state_directory = "/v";
         c.command = DeviceKeyCommand{};
       })},
      {"--hub after device-key", {"device-key", "--hub", "https://x"}, {}, std::nullopt},
      {"an unknown option", {"--frobnicate"}, {}, std::nullopt},
  };
  // set replaces the last case's variables, so no case's environment leaks into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.env);
    const auto parsed = darezazivuv::parse_cli(argv(c.args));
    // Only the kind of failure is checked: a nonzero status and some error text, not its wording.
    if (!c.want) {
      ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
      const auto& exit = std::get<CliExit>(parsed);
      EXPECT_NE(exit.status, 0);
      EXPECT_FALSE(exit.err.empty());
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so std::get<CliExit>
    // runs only when parsing did exit.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).err;
    EXPECT_TRUE(std::get<Cli>(parsed) == *c.want);
  }
}

TEST_F(CliEnvironment, PrintsVersionAndHelp) {
  // Every call here is expected to exit. run returns the CliExit so its status and output can be
  // checked.
  const auto run = [](std::vector<std::string> args) {
    auto parsed = darezazivuv::parse_cli(argv(std::move(args)));
    EXPECT_TRUE(std::holds_alternative<CliExit>(parsed));
    return std::get<CliExit>(parsed);
  };
  const auto version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "darezazivuv 2026.10.6\n");

  const std::string long_text =
      "The private key is generated here and never sent. The certificate the hub returns and its "
      "address are saved in the state directory, so from then on a plain `darezazivuv` connects "
      "to it.";
  // -h gives the short help, with the one-line description but not the longer paragraph. Only
  // --help prints that paragraph, after a blank line.
  const auto short_help = run({"enroll", "-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_NE(short_help.out.find("Enroll this device with a hub, using a code from the hub's web UI"),
            std::string::npos);
  EXPECT_EQ(short_help.out.find(long_text), std::string::npos);
  const auto long_help = run({"enroll", "--help"});
  EXPECT_NE(long_help.out.find(long_text), std::string::npos) << long_help.out;
  EXPECT_NE(long_help.out.find("web UI.\n\nThe private key"), std::string::npos);

  const auto top = run({"--help"});
  // The subcommands with their one-line texts, every variable, the defaults.
  for (const char* text :
       {"fernhollow session daemon", "enroll", "Enroll this device with a hub, using a code from the hub's web UI",
        "device-key", "FERNHOLLOW_STATE_DIRECTORY", "FERNHOLLOW_LISTEN", "FERNHOLLOW_STORE",
        "FERNHOLLOW_PROVIDERS", "FERNHOLLOW_CLAUDE_BIN", "FERNHOLLOW_CODEX_BIN",
        "FERNHOLLOW_MCP_CONFIG", "FERNHOLLOW_IDLE_REAP_AFTER", "FERNHOLLOW_SWEEP_BLOBS_AFTER",
        "FERNHOLLOW_SWEEP_BLOBS_DRY_RUN", "FERNHOLLOW_HUB_ADDRESS", "FERNHOLLOW_HUB_SERVER_NAME",
        "Binary for codex-driven sessions (`driver: \"codex\"`)",
        "A plain passthrough \xE2\x80\x94 the daemon validates the JSON", "IDLE_REAP_AFTER",
        "e.g. `--listen=127.0.0.1:3200`"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(top.out.find(text), std::string::npos);
  }
  // Enroll's long paragraph belongs only to enroll --help and must not show in the top-level help.
  EXPECT_EQ(top.out.find(long_text), std::string::npos);
  // Help asked for after an enroll code still prints enroll's help, which is where the enroll hub
  // variable must appear.
  const auto enroll_top = run({"enroll", "C", "--help"});
  EXPECT_NE(enroll_top.out.find("FERNHOLLOW_ENROLL_HUB"), std::string::npos);
}

}  // namespace
