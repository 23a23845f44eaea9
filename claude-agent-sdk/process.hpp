#pragma once
// Starting claude as a child that speaks the stream-JSON protocol: the launch
// description, the endpoint values handed to every claude child, the exact
// command line and environment, and the running child with its three pipes.
//
// The command line uses "--flag=value" arguments only, in a fixed order, so
// that a value starting with "-" can never be read as a flag of its own:
//   -p --input-format=stream-json --output-format=stream-json --verbose
//   --include-partial-messages [--append-system-prompt=…] [--settings={…}]
//   [--mcp-config=…] [--dangerously-skip-permissions] [--model=…]
//   [--permission-prompt-tool=stdio] [--session-id=<uuid> | --resume=<id>]
//   <args…>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "job/line_reader.hpp"
#include "claude-agent-sdk/stdin_writer.hpp"
#include "job/child.hpp"
#include "job/command.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace claude {

// The five endpoint variables, in the order they are set.
inline constexpr std::string_view kAnthropicVariables[] = {
    "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL"};

// The Anthropic endpoint values given to a claude child (and to its sign-in
// commands). A provider that names its own endpoint sets `clear_inherited`,
// so its child never sees endpoint values the daemon itself inherited.
struct AnthropicEnv {
  std::optional<std::string> base_url;          // ANTHROPIC_BASE_URL
  std::optional<std::string> auth_token;        // ANTHROPIC_AUTH_TOKEN
  std::optional<std::string> api_key;           // ANTHROPIC_API_KEY
  std::optional<std::string> model;             // ANTHROPIC_MODEL
  std::optional<std::string> small_fast_model;  // ANTHROPIC_SMALL_FAST_MODEL
  bool clear_inherited = false;

  // The five values from the daemon's own environment: a variable that is
  // set and valid UTF-8 gives its field (empty counts as set).
  // `clear_inherited` is false, so the child simply inherits them.
  static AnthropicEnv from_env();

  // Removes the five variables from what `command` inherits when
  // `clear_inherited` is set, then sets each present field.
  void apply(job::Command& command) const;

  friend bool operator==(const AnthropicEnv&, const AnthropicEnv&) = default;
};

// Which conversation the child works on.
struct NoSession {};
struct NewSession {  // start a new conversation under this id
  support::Uuid id;
};
struct ResumeSession {  // continue the conversation with this id
  std::string id;
};
using ClaudeSession = std::variant<NoSession, NewSession, ResumeSession>;

// How to start one claude child. Fields are set directly; `env_var` reads
// back a value handed to the child.
struct ClaudeOptions {
  std::string program = "claude";                        // a bare name is looked up in PATH
  std::vector<std::string> args;                         // appended last, in order
  std::vector<std::pair<std::string, std::string>> env;  // set last, in order
  std::optional<std::filesystem::path> cwd;              // absent: the daemon's own
  AnthropicEnv anthropic_env;
  std::optional<std::string> model;
  std::optional<std::string> append_system_prompt;
  std::optional<std::string> settings;  // a JSON object; anything else is ignored
  std::optional<std::string> mcp_config;
  std::optional<std::string> effort;  // "effortLevel" inside the settings
  ClaudeSession session = NoSession{};
  bool skip_permissions = false;
  bool permission_prompt_tool_stdio = false;
  job::KillOnDrop kill_on_drop = job::KillOnDrop::yes;

  // The value of the last pair of `env` named exactly `name`.
  std::optional<std::string> env_var(std::string_view name) const;
};

// The arguments after the program, in the order above.
std::vector<std::string> claude_arguments(const ClaudeOptions& options);

// The "--settings=" object: `settings` when it is a JSON object, with
// "effortLevel" set from `effort`; compact, keys in byte order. Empty when
// the object would have no key.
std::string settings_text(const ClaudeOptions& options);

// The whole command: program, arguments, working directory, environment
// (`anthropic_env`, then CLAUDE_AGENT_SDK_VERSION, then `env`), three pipes.
job::Command claude_command(const ClaudeOptions& options);

// A running claude child. The parts are taken apart by the owner: the
// writer owns standard input, the pumps own the two readers, the owner
// keeps `child`, whose drop kills the child when `kill_on_drop` was set.
struct ClaudeProcess {
  job::Child child;
  StdinWriter stdin_writer;
  job::LineReader stdout_lines;
  job::LineReader stderr_lines;

  // Starts claude. Its pipes and exit watcher live on `executor`.
  // Fails with "failed to spawn {program} — is it on PATH?".
  static support::Result<ClaudeProcess> spawn(const boost::asio::any_io_executor& executor,
                                              ClaudeOptions options);
};

// The name the harness calls `ClaudeProcess::spawn` by.
inline support::Result<ClaudeProcess> spawn_claude(const boost::asio::any_io_executor& executor,
                                                   ClaudeOptions options) {
  return ClaudeProcess::spawn(executor, std::move(options));
}

}  // namespace claude
