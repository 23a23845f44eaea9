#pragma once
// What the daemon is and which agent programs it would run: the `about`
// answer, the version probe behind it with its one-minute listing, and the
// harness names shared with the updates.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "darezazivuv/api/call.hpp"

namespace session_engine::engine {
class Engine;
}

namespace darezazivuv::api {

// How long a probed listing is served before the next `about` probes again.
inline constexpr std::chrono::seconds kListingLifetime{60};

// The program the harness `name` ("claude" or "codex", exactly) runs as: the
// engine's configured one. None for any other name.
std::optional<std::string> harness_program(const session_engine::engine::Engine& engine,
                                           std::string_view name);

// The version word of a `--version` text: the first white-space-separated
// piece that begins with an ASCII digit and holds a '.'; none when no piece
// does ("2.1.3 (Claude Code)" gives "2.1.3", "claude version 2" nothing).
std::optional<std::string> version_word(std::string_view text);

// Drops the cached listing, so that the next `about` asks the programs
// again; waits behind a probe under way.
boost::asio::awaitable<void> forget_installed_harnesses(InstalledHarnesses& installed);

// GET /api/v1/about: name, version, platform, user agent, and each agent
// program's `--version` (probed at most once a minute, one probe at a time).
boost::asio::awaitable<http::Response> about(Call& call);

}  // namespace darezazivuv::api
