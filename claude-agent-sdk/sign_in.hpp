#pragma once
// claude's own sign-in, driven for a client without a terminal: ask whether
// claude is signed in, start `claude auth login --claudeai`, hand over the
// URL it prints, feed it the code the user copied, and report how it ended.
//
// Every command runs the configured program with the provider's
// `AnthropicEnv` applied and is killed when abandoned (a time limit, a
// dropped sign-in). The login child's standard error is read from the start,
// alongside its output, so it can never stall on a full pipe; what it said
// is kept for the failure message.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "job/line_reader.hpp"
#include "claude-agent-sdk/process.hpp"
#include "job/child.hpp"
#include "support/error.hpp"

namespace claude::auth {

// What `claude auth status --json` reports. Other keys are ignored.
struct AuthStatus {
  bool logged_in = false;   // "loggedIn", required
  std::string auth_method;  // "authMethod", required

  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

// How long each step may take.
struct SignInLimits {
  std::chrono::milliseconds status{20'000};  // `auth status --json`, start to end
  std::chrono::milliseconds url{30'000};     // from the start of the login to its URL
  std::chrono::milliseconds finish{60'000};  // from the code to the end of the login
};

// The standard error of a login child, read to its end by a task of its own.
struct StderrText;

// One sign-in in progress. Dropping it kills the child.
struct ClaudeLogin {
  job::Child child;
  boost::asio::posix::stream_descriptor stdin_pipe;
  job::LineReader stdout_lines;
  std::shared_ptr<StderrText> stderr_text;
  std::string url;  // the sign-in URL claude printed
};

// Runs `program auth status --json`. Fails with "timed out asking claude for
// its auth status", "failed to run {} auth status", or "claude auth status
// printed no status (exit code: {code}): {standard error}" over the reader's
// error.
boost::asio::awaitable<support::Result<AuthStatus>> claude_auth_status(
    boost::asio::any_io_executor executor, std::string program, AnthropicEnv env,
    SignInLimits limits = {});

// Starts `program auth login --claudeai` with BROWSER=true and waits for its
// URL. Fails with "failed to run {} auth login", "timed out waiting for claude
// auth login to print its URL" or what `claude_login_url` reports.
boost::asio::awaitable<support::Result<ClaudeLogin>> claude_login_start(
    boost::asio::any_io_executor executor, std::string program, AnthropicEnv env,
    SignInLimits limits = {});

// The first word of the output that begins "https://" (punctuation touching
// it included). Fails with "claude auth login exited without printing a URL"
// or the read error.
boost::asio::awaitable<support::Result<std::string>> claude_login_url(job::LineReader& stdout_lines);

// Writes the trimmed `code` and a line feed to the child, then waits for it
// to finish. Fails with "claude auth login is no longer reading", "timed out
// waiting for claude to finish signing in", or what `claude_login_finish`
// reports.
boost::asio::awaitable<support::Result<void>> claude_login_submit(ClaudeLogin login,
                                                                  std::string code,
                                                                  SignInLimits limits = {});

// Reads the rest of the output and standard error and waits for the child.
// A failed exit reports, first non-empty of: the last output line after its
// last "> ", the standard error, "claude auth login failed"; all trimmed.
boost::asio::awaitable<support::Result<void>> claude_login_finish(ClaudeLogin& login);

// Reads `text` (claude's whole output) as an `AuthStatus`.
support::Result<AuthStatus> parse_auth_status(std::string_view text);

}  // namespace claude::auth
