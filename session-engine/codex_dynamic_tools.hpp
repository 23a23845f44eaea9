#pragma once
// What a Codex thread is told of the presentation tools when it starts.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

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

// Answers Codex's `item/tool/call` request `request_id` with `params` by
// calling the tool on `server`'s presentation tool set, and gives the
// JSON-RPC result for Codex: {"contentItems": [{"text", "type":
// "inputText"}], "success"}. While it runs, the call is in the server's
// in-flight table under the request id as text (a string id as it is, any
// other its compact JSON text), so `server.cancel` of that text stops it;
// a cancelled call answers "request cancelled" with success false. Both
// arguments are taken by value: the coroutine may outlive the caller's.
boost::asio::awaitable<nlohmann::json> answer_dynamic_tool_call(const claude::SdkMcpServer& server,
                                                                nlohmann::json request_id,
                                                                nlohmann::json params);

// The text under which `answer_dynamic_tool_call` registers request `id`.
std::string dynamic_tool_call_id(const nlohmann::json& id);

}  // namespace session_engine
