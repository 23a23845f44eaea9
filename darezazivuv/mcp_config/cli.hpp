#pragma once
// Running one of the agent programs' own `mcp` commands as a short-lived
// child and taking what it prints.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace darezazivuv::mcp_config {

// How long an agent command may take before it and its process group are
// killed.
inline constexpr std::chrono::seconds kAgentCommandDeadline{20};

struct AgentCommand {
  std::string program{};
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> dir{};  // none: the daemon's own

  // The program, then its first two arguments, joined by spaces
  // ("claude mcp add-json"): how every error names the command.
  std::string label() const;
};

// Runs `command` with standard input on the null device and the daemon's
// environment, and gives its standard output (UTF-8, invalid bytes as
// U+FFFD). Fails with "{label} timed out" once `deadline` passes (the child's
// group killed and reaped), "{label} failed to run" over the system's error,
// or, for an exit code other than 0, "{label}: {text}" with the trimmed
// standard error, or standard output when standard error is empty. The child
// is killed too when the caller stops waiting.
boost::asio::awaitable<support::Result<std::string>> run_cli(
    AgentCommand command,
    std::chrono::steady_clock::duration deadline = kAgentCommandDeadline);

}  // namespace darezazivuv::mcp_config
