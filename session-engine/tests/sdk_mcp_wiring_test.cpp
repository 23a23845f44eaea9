// The presentation tools served by the in-process MCP server, as claude
// reaches them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "claude-agent-sdk/sdk_mcp_server.hpp"
#include "session-engine/codex_dynamic_tools.hpp"
#include "session-engine/presentation_tools.hpp"
#include "session-engine/tests/eventually.hpp"
#include "temp_dir.hpp"

namespace session_engine {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// Runs `task` on a fresh io_context until it answers (a hang fails at the
// ceiling of every wait), and then until the io_context has no work left: a
// tool call's handler runs on the blocking pool and comes back to the
// io_context after the answer, so the io_context must outlive that.
template <class Task>
json run(Task task) {
  // Each call gets its own io_context, so handlers still pending from one request cannot run
  // during another's wait.
  asio::io_context io;
  std::optional<json> reply;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { reply = co_await task(); }, asio::detached);
  auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
  // run_for returns after at most 5 ms, so the deadline is checked often; an io_context that runs
  // out of work stops, and restart lets the next pass poll again while no reply has come.
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(5));
    if (io.stopped()) io.restart();
  }
  // The first loop can end with the io_context stopped or not; restart clears that, so the drain
  // loop runs until stopped() shows no work left, under the same deadline.
  io.restart();
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(5));
  }
  // If the deadline passes with no reply, this gives a null json, so the test's checks fail
  // instead of reading an empty optional.
  return reply.value_or(json());
}

// Sends one JSON-RPC message to the server named "fernhollow" under request id "req" and drives it
// to its answer.
json handle(claude::SdkMcpServer& server, json message) {
  return run([&]() -> asio::awaitable<json> {
    claude::McpMessage request{"fernhollow", std::move(message)};
    co_return co_await server.handle("req", std::move(request));
  });
}

TEST(PresentationToolsServed, ListedInOrderAndCalledThroughTheServer) {
  testing::TempDir dir;
  // The presentation tool set is rooted at the temporary directory, and it stores presented
  // content under its "blobs" subdirectory.
  claude::SdkMcpServer server({tools::tool_definitions(dir.path(), dir.path() / "blobs")});
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"fernhollow"});

  // tools/list must list present_image before present_text, and the text tool must carry an input
  // schema object.
  json listed = handle(server, {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/list"}});
  ASSERT_EQ(listed["result"]["tools"].size(), 2u);
  EXPECT_EQ(listed["result"]["tools"][0]["name"], "present_image");
  EXPECT_EQ(listed["result"]["tools"][1]["name"], "present_text");
  EXPECT_TRUE(listed["result"]["tools"][1]["inputSchema"].is_object());

  json called = handle(
      server,
      {{"id", 2},
       {"jsonrpc", "2.0"},
       {"method", "tools/call"},
       {"params",
        {{"name", "present_text"}, {"arguments", {{"content", "# Plan\n"}, {"title", "Plan"}}}}}});
  ASSERT_EQ(called["id"], 2);
  EXPECT_EQ(called["result"]["isError"], false);
  // The tool's own answer arrives as JSON text in the first content item, so it is parsed again to
  // check its members.
  json answer = json::parse(called["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(answer["presented"], true);
  EXPECT_EQ(answer["title"], "Plan");
  // Presenting the text leaves exactly one entry in the blobs directory.
  EXPECT_EQ(testing::entries(dir.path() / "blobs").size(), 1u);

  // This message has no jsonrpc member and gives present_image empty arguments; the failure still
  // comes back under result, with isError true.
  json bad =
      handle(server, {{"id", 3},
                      {"method", "tools/call"},
                      {"params", {{"name", "present_image"}, {"arguments", json::object()}}}});
  EXPECT_EQ(bad["result"]["isError"], true) << bad.dump();
}

TEST(PresentationToolsServed, OfferedToCodexAsDynamicTools) {
  testing::TempDir dir;
  claude::SdkMcpServer server({tools::tool_definitions(dir.path(), dir.path() / "blobs")});
  // Each offered dynamic tool must be typed "function" and mirror the tools/list entry at the same
  // index in name, description and schema.
  json offered = run([&] { return handle_dynamic_tools(server, dir.path()); });
  EXPECT_EQ(offered["cwd"], dir.path().string());
  ASSERT_EQ(offered["dynamicTools"].size(), 2u);
  const json listed = handle(server, {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/list"}});
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& spec = offered["dynamicTools"][i];
    const json& tool = listed["result"]["tools"][i];
    EXPECT_EQ(spec["type"], "function");
    EXPECT_EQ(spec["name"], tool["name"]);
    EXPECT_EQ(spec["description"], tool["description"]);
    EXPECT_EQ(spec["inputSchema"], tool["inputSchema"]);
  }

  // Without the presentation tool set there is nothing to offer.
  claude::SdkMcpServer empty({});
  // With no tool sets, the working directory is still echoed back and the tool list is an empty
  // array.
  json none = run([&] { return handle_dynamic_tools(empty, "/work"); });
  EXPECT_EQ(none, (json{{"cwd", "/work"}, {"dynamicTools", json::array()}}));
}

TEST(PresentationToolsServed, CodexToolCallsAnsweredThroughTheServer) {
  testing::TempDir dir;
  claude::SdkMcpServer server({tools::tool_definitions(dir.path(), dir.path() / "blobs")});
  struct Case {
    const char* name;
    json params;
    bool success;
    std::string text_contains;
  };
  // Only the first case can write a blob; the other two must fail with readable text, one for bad
  // arguments and one for an unknown tool name.
  const Case cases[] = {
      {"present_text stores the text",
       {{"tool", "present_text"}, {"arguments", {{"content", "# Plan\n"}, {"title", "Plan"}}}},
       true,
       "\"presented\":true"},
      {"bad arguments fail readably",
       {{"tool", "present_image"}, {"arguments", json::object()}},
       false,
       "path"},
      {"an unknown tool",
       {{"tool", "nope"}, {"arguments", json::object()}},
       false,
       "unknown tool: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses request id 7; success or failure, the answer holds exactly one inputText
    // item.
    json answer = run([&] { return answer_dynamic_tool_call(server, 7, c.params); });
    EXPECT_EQ(answer["success"], c.success) << answer;
    ASSERT_EQ(answer["contentItems"].size(), 1u) << answer;
    EXPECT_EQ(answer["contentItems"][0]["type"], "inputText");
    EXPECT_NE(answer["contentItems"][0]["text"].get<std::string>().find(c.text_contains),
              std::string::npos)
        << answer;
  }
  // The two failing calls stored nothing, so the blobs directory still holds only the entry from
  // the first case.
  EXPECT_EQ(testing::entries(dir.path() / "blobs").size(), 1u);
  // A number id and a string id both come back as plain text.
  EXPECT_EQ(dynamic_tool_call_id(7), "7");
  EXPECT_EQ(dynamic_tool_call_id("r-1"), "r-1");
}

TEST(PresentationToolsServed, ACodexToolCallIsCancelledUnderItsRequestId) {
  // A tool that waits until it is cancelled.
  claude::SdkMcpTool slow{"present_text", "waits", json::object(),
                          [](const json&, const claude::ToolCallContext& call) {
                            while (!call.is_cancelled())
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            return claude::SdkMcpToolResult::error("stopped");
                          }};
  // The slow tool is registered under the presentation server's name, so present_text requests
  // reach it instead of the real tool.
  claude::SdkMcpServer server({claude::SdkMcpToolSet{std::string(tools::kServerName), {slow}}});
  asio::io_context io;
  std::optional<json> answer;
  const json params = {{"tool", "present_text"}};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await answer_dynamic_tool_call(server, 12, params);
      },
      asio::detached);
  auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
  bool cancelled = false;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(5));
    if (io.stopped()) io.restart();
    // cancel is tried on every pass until it reports true, because the first passes may come
    // before the call is registered under "12".
    if (!cancelled) cancelled = server.cancel("12");
  }
  // The cancelled call answers with a failed result whose one item reads "request cancelled".
  ASSERT_TRUE(answer);
  EXPECT_EQ(
      *answer,
      (json{{"contentItems", json::array({{{"type", "inputText"}, {"text", "request cancelled"}}})},
            {"success", false}}));
  // The answer comes before the tool's thread has seen the cancellation;
  // that thread still hands its call back to `io`, which must outlive it.
  io.restart();
  // stopped() turns true only after the tool's thread has handed its call back and no work is
  // left, so a thread that never returns fails here once the limit runs out.
  io.run_for(testing::kWaitLimit);
  EXPECT_TRUE(io.stopped()) << "the tool's call never came back";
}

}  // namespace
}  // namespace session_engine
