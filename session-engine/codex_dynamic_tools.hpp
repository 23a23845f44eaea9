#pragma once
// What a Codex thread is told of the presentation tools when it starts.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>

namespace claude {
class SdkMcpServer;
}

namespace session_engine {

// Asks `server`'s presentation tool set for its tool list and answers
// {"cwd": `cwd` as text (ill-formed UTF-8 replaced by U+FFFD), "dynamicTools":
// the tools as Codex dynamic tool entries, in the server's order}.
// Without that tool set the list is empty. `cwd` is taken by value: the
// coroutine may outlive the caller's argument.
boost::asio::awaitable<nlohmann::json> handle_dynamic_tools(const claude::SdkMcpServer& server,
                                                            std::filesystem::path cwd);

}  // namespace session_engine
