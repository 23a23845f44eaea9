#pragma once
// Exchanges with claude that do not go through a session: the model list of
// a short-lived child, the program's version, and a context-usage record read
// from a raw value. Only the version has a time limit of its own; callers
// bound the model list.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "job/line_reader.hpp"
#include "claude-agent-sdk/system_event.hpp"
#include "support/error.hpp"

namespace claude {

// Reads standard output until the answer to the `list_models` control
// request `request_id` (already sent) and gives its "models" entries as
// received. Other lines are skipped. Fails with "claude exited before
// answering list_models" or "claude answered list_models without a model
// array". Only for a child whose output nothing else reads.
boost::asio::awaitable<support::Result<std::vector<nlohmann::json>>> list_models(
    job::LineReader& stdout_lines, std::string request_id);

// How long a `--version` run may take: an agent program that hangs (or
// leaves a child holding its output open) must not hold its caller.
inline constexpr std::chrono::seconds kVersionProbeBound{5};

// Runs `program --version` (any agent program) and gives what it printed,
// trimmed. Fails with "failed to run {} --version", "{} --version exited with
// {}", "{} --version printed nothing", or "{} --version did not finish within
// {} ms", after which its whole process group is killed and reaped.
boost::asio::awaitable<support::Result<std::string>> claude_version(
    boost::asio::any_io_executor executor, std::string program,
    std::chrono::milliseconds bound = kVersionProbeBound);

// "percentage" when it is any number; "totalTokens" and "maxTokens" when they
// are non-negative integers. Anything else is absent; never fails.
ContextUsage context_usage_from_value(const nlohmann::json& value);

}  // namespace claude
