/*
 * Tests SdkMcpServer, which answers JSON-RPC messages addressed to in-process tool sets by server
 * name, including tool calls whose handlers run off the io_context and can be cancelled by request
 * id. The fixture builds one tool set with an echo tool, a throwing tool and a slow tool, plus an
 * empty second set. The slow tool loops until its call is cancelled or the test releases it. Tests
 * drive handle() by running io_ until a reply arrives. They check replies, cancellation through
 * cancel and cancel_all, the race between a finished tool and a late cancel in run_tool_call, and
 * CancelFlag waking a waiter.
 */
#include "claude-agent-sdk/sdk_mcp_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "fake_child.hpp"
#include "support/version.hpp"

namespace claude {
namespace {

using namespace claude_test;
using nlohmann::json;

SdkMcpToolResult text_result(std::string text) {
  SdkMcpToolResult result;
  result.content.push_back({{"text", std::move(text)}, {"type", "text"}});
  return result;
}

class SdkMcpServerTest : public ::testing::Test {
 protected:
  // make_servers captures slow_, so slow_ must stay declared before server_ to be initialized when
  // this runs.
  SdkMcpServerTest() : server_(make_servers()) {}

  // A cancelled call's handler runs on after its race and then resumes on
  // this io_context (whose work it holds): let every such handler finish and
  // come back before the io_context goes, as the daemon's shutdown must.
  ~SdkMcpServerTest() override {
    // Releasing ends any slow handler still looping; run_for then keeps running io_ until it runs
    // out of work or kPatience has passed.
    release_ = true;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<SdkMcpToolSet> make_servers() {
    SdkMcpToolSet tools{"fernhollow", {}};
    tools.tools.push_back({"echo",
                           "Echoes its arguments",
                           {{"type", "object"}},
                           [](const json& arguments, const ToolCallContext&) {
                             // Returns its arguments serialized, so each reply shows exactly what
                             // the server passed to the handler.
                             return text_result(arguments.dump());
                           }});
    tools.tools.push_back({"throws", "Fails", json::object(),
                           [](const json&, const ToolCallContext&) -> SdkMcpToolResult {
                             // The exception's message is expected to become the text of an
                             // isError result.
                             throw std::runtime_error("disk on fire");
                           }});
    // Runs until cancelled (or released), looking at the flag as a tool should.
    // A cancelled call is no longer waited for, so the handler may still run
    // after the test: it keeps its counters alive itself.
    tools.tools.push_back(
        {"slow", "Waits", json::object(),
         [slow = slow_](const json&, const ToolCallContext& call) {
           ++slow->started;
           // Polls every 2 ms; either the call's flag or the fixture's release ends the loop.
           while (!call.is_cancelled() && !slow->release) {
             std::this_thread::sleep_for(2ms);
           }
           ++slow->stopped;
           return text_result("finished");
         }});
    // The second set has no tools; it makes server_names list more than one name.
    return {tools, SdkMcpToolSet{"another", {}}};
  }

  json handle(const std::string& request_id, const std::string& server, json message) {
    // run drives io_ until the awaitable returns, so the reply is complete when handle returns.
    return run(io_, [&] {
      return server_.handle(request_id, McpMessage{server, std::move(message)});
    });
  }

  asio::io_context io_;
  struct Slow {
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    std::atomic<bool> release{false};
  };
  std::shared_ptr<Slow> slow_ = std::make_shared<Slow>();
  // References into slow_ let tests read the counters by name; they stay valid while the fixture
  // holds slow_.
  std::atomic<int>& slow_started_ = slow_->started;
  std::atomic<int>& slow_stopped_ = slow_->stopped;
  std::atomic<bool>& release_ = slow_->release;
  SdkMcpServer server_;
};

TEST_F(SdkMcpServerTest, AnswersEachMethod) {
  struct Case {
    const char* name;
    std::string server;
    json message;
    json reply;
  };
  const json echo_entry = {{"description", "Echoes its arguments"},
                           {"inputSchema", {{"type", "object"}}},
                           {"name", "echo"}};
  const json init_result = {{"capabilities", {{"tools", json::object()}}},
                            {"protocolVersion", "2025-06-18"},
                            {"serverInfo", {{"name", "fernhollow"}, {"version", support::kDaemonVersion}}}};
  json init_old = init_result;
  init_old["protocolVersion"] = "2024-11-05";
  auto text = [](const std::string& t, bool error) {
    return json{{"content", {{{"text", t}, {"type", "text"}}}}, {"isError", error}};
  };
  // Each case pins one rule. A string protocolVersion is echoed, and other types get the default.
  // Messages without an id, with a null id, or that are not objects are notifications: they get an
  // id 0 empty result without a server lookup. Server names match case-sensitively, with -32602
  // otherwise. Unknown or missing methods give -32601. Tool failures, including a missing name or
  // a thrown exception, come back as isError results rather than JSON-RPC errors.
  const Case cases[] = {
      {"initialize",
       "fernhollow",
       {{"id", 1}, {"method", "initialize"}},
       {{"id", 1}, {"jsonrpc", "2.0"}, {"result", init_result}}},
      {"initialize echoes a string version",
       "fernhollow",
       {{"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2024-11-05"}}}},
       {{"id", 1}, {"jsonrpc", "2.0"}, {"result", init_old}}},
      {"initialize ignores a version that is no string",
       "fernhollow",
       {{"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", 5}}}},
       {{"id", 1}, {"jsonrpc", "2.0"}, {"result", init_result}}},
      {"tools/list in order, string id kept",
       "fernhollow",
       {{"id", "a"}, {"method", "tools/list"}},
       {{"id", "a"},
        {"jsonrpc", "2.0"},
        {"result",
         {{"tools",
           {echo_entry,
            {{"description", "Fails"}, {"inputSchema", json::object()}, {"name", "throws"}},
            {{"description", "Waits"}, {"inputSchema", json::object()}, {"name", "slow"}}}}}}}},
      {"resources/list",
       "fernhollow",
       {{"id", 2}, {"method", "resources/list"}},
       {{"id", 2}, {"jsonrpc", "2.0"}, {"result", {{"resources", json::array()}}}}},
      {"prompts/list",
       "fernhollow",
       {{"id", 2}, {"method", "prompts/list"}},
       {{"id", 2}, {"jsonrpc", "2.0"}, {"result", {{"prompts", json::array()}}}}},
      {"ping",
       "fernhollow",
       {{"id", 3}, {"method", "ping"}},
       {{"id", 3}, {"jsonrpc", "2.0"}, {"result", json::object()}}},
      {"unknown method",
       "fernhollow",
       {{"id", 4}, {"method", "notifications/initialized"}},
       {{"error", {{"code", -32601}, {"message", "method not found: notifications/initialized"}}},
        {"id", 4},
        {"jsonrpc", "2.0"}}},
      {"no method",
       "fernhollow",
       {{"id", 4}},
       {{"error", {{"code", -32601}, {"message", "method not found: "}}},
        {"id", 4},
        {"jsonrpc", "2.0"}}},
      {"server name differs in case",
       "Fernhollow",
       {{"id", 5}, {"method", "ping"}},
       {{"error", {{"code", -32602}, {"message", "sdk mcp server not found: Fernhollow"}}},
        {"id", 5},
        {"jsonrpc", "2.0"}}},
      {"notification, server not looked up",
       "nowhere",
       {{"method", "notifications/initialized"}},
       {{"id", 0}, {"jsonrpc", "2.0"}, {"result", json::object()}}},
      {"null id is a notification",
       "fernhollow",
       {{"id", nullptr}, {"method", "tools/list"}},
       {{"id", 0}, {"jsonrpc", "2.0"}, {"result", json::object()}}},
      {"not an object is a notification",
       "fernhollow",
       json::array({1}),
       {{"id", 0}, {"jsonrpc", "2.0"}, {"result", json::object()}}},
      {"tools/call",
       "fernhollow",
       {{"id", 6},
        {"method", "tools/call"},
        {"params", {{"name", "echo"}, {"arguments", {{"x", 1}}}}}},
       {{"id", 6}, {"jsonrpc", "2.0"}, {"result", text(R"({"x":1})", false)}}},
      {"tools/call without arguments passes an empty object",
       "fernhollow",
       {{"id", 6}, {"method", "tools/call"}, {"params", {{"name", "echo"}}}},
       {{"id", 6}, {"jsonrpc", "2.0"}, {"result", text("{}", false)}}},
      {"tools/call with null arguments passes null",
       "fernhollow",
       {{"id", 6},
        {"method", "tools/call"},
        {"params", {{"name", "echo"}, {"arguments", nullptr}}}},
       {{"id", 6}, {"jsonrpc", "2.0"}, {"result", text("null", false)}}},
      {"tools/call without params",
       "fernhollow",
       {{"id", 7}, {"method", "tools/call"}},
       {{"id", 7}, {"jsonrpc", "2.0"}, {"result", text("unknown tool: ", true)}}},
      {"tools/call of a failing tool",
       "fernhollow",
       {{"id", 8}, {"method", "tools/call"}, {"params", {{"name", "throws"}}}},
       {{"id", 8}, {"jsonrpc", "2.0"}, {"result", text("disk on fire", true)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle("r", c.server, c.message), c.reply);
  }
  // The names come back sorted, not in the order they were registered.
  EXPECT_EQ(server_.server_names(), (std::vector<std::string>{"another", "fernhollow"}));
}

TEST_F(SdkMcpServerTest, ACancelledCallAnswersRequestCancelled) {
  std::optional<json> reply;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        McpMessage message{
            "fernhollow",
            json{{"id", 9}, {"method", "tools/call"}, {"params", {{"name", "slow"}}}}};
        reply = co_await server_.handle("req-1", std::move(message));
      },
      asio::detached);
  // Waits until the handler is running, so the cancel reaches an in-flight call.
  ASSERT_TRUE(run_until(io_, [&] { return slow_started_ == 1; }));
  // cancel returns whether a call with that request id was in flight.
  EXPECT_FALSE(server_.cancel("other-id"));
  EXPECT_TRUE(server_.cancel("req-1"));
  ASSERT_TRUE(run_until(io_, [&] { return reply.has_value(); }));
  // -32800 is the code given to each cancelled call.
  EXPECT_EQ(*reply, (json{{"error", {{"code", -32800}, {"message", "request cancelled"}}},
                          {"id", 9},
                          {"jsonrpc", "2.0"}}));
  EXPECT_FALSE(server_.cancel("req-1")) << "the call is no longer in flight";
  ASSERT_TRUE(run_until(io_, [&] { return slow_stopped_ == 1; })) << "the tool saw the flag";
}

TEST_F(SdkMcpServerTest, AHandlerThatStopsForTheFlagCountsAsCancelled) {
  std::optional<json> reply;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        McpMessage message{
            "fernhollow",
            json{{"id", 4}, {"method", "tools/call"}, {"params", {{"name", "slow"}}}}};
        reply = co_await server_.handle("req-4", std::move(message));
      },
      asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return slow_started_ == 1; }));
  // The handler sees the flag and returns before the race gets to look.
  EXPECT_TRUE(server_.cancel("req-4"));
  // Sleeps without running io_, so the handler returns on the pool thread before the call's task
  // can look at the race.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (slow_stopped_ == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(slow_stopped_, 1);
  ASSERT_TRUE(run_until(io_, [&] { return reply.has_value(); }));
  // A handler that returns because of the flag still yields the cancelled error, not its finished
  // text.
  EXPECT_EQ((*reply)["error"]["code"], -32800) << reply->dump();
}

TEST_F(SdkMcpServerTest, CancelAllReachesEveryCallAndLeavesTheTableUsable) {
  std::vector<json> replies;
  auto start = [&](std::string id) {
    // The coroutine lambda copies id because start's parameter is gone before the coroutine runs.
    asio::co_spawn(
        io_,
        [&, id]() -> asio::awaitable<void> {
          McpMessage message{
              "fernhollow",
              json{{"id", id}, {"method", "tools/call"}, {"params", {{"name", "slow"}}}}};
          json reply = co_await server_.handle(id, std::move(message));
          replies.push_back(std::move(reply));
        },
        asio::detached);
  };
  // With nothing in flight, cancel_all returns zero.
  EXPECT_EQ(server_.cancel_all(), 0u);
  start("a");
  start("b");
  ASSERT_TRUE(run_until(io_, [&] { return slow_started_ == 2; }));
  // Returns how many in-flight calls it cancelled.
  EXPECT_EQ(server_.cancel_all(), 2u);
  ASSERT_TRUE(run_until(io_, [&] { return replies.size() == 2; }));
  for (const json& reply : replies) EXPECT_EQ(reply["error"]["code"], -32800);

  // A call started after cancel_all is registered and can be cancelled as usual.
  start("c");
  ASSERT_TRUE(run_until(io_, [&] { return slow_started_ == 3; }));
  EXPECT_TRUE(server_.cancel("c"));
  ASSERT_TRUE(run_until(io_, [&] { return replies.size() == 3; }));
  EXPECT_EQ(replies.back()["error"]["code"], -32800);
}

TEST_F(SdkMcpServerTest, AFinishedToolWinsOverAFlagSetBeforeTheCallLooksAgain) {
  // The tool returns while nothing runs the call's task; the flag is set
  // after the pool thread has recorded the outcome. The call must still
  // answer with the tool's result.
  auto flag = CancelFlag::make();
  std::atomic<bool> go{false};
  // Held by the handler alone. The pool thread drops the handler once it has
  // recorded the outcome, so the token's end says the outcome is in.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> recorded = token;
  SdkMcpToolHandler handler = [&go, token = std::move(token)](const json&,
                                                              const ToolCallContext&) {
    while (!go) std::this_thread::sleep_for(1ms);
    return text_result("done");
  };
  std::optional<ToolCallOutcome> outcome;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        outcome = co_await SdkMcpServer::run_tool_call(std::move(handler), json::object(), flag);
      },
      asio::detached);
  // poll runs the call's task only as far as it can go without waiting, so the handler starts on
  // the pool and the task is left suspended.
  io_.poll();
  go = true;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The weak pointer expires once the pool thread drops the handler, which happens only after the
  // outcome is recorded.
  while (!recorded.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(recorded.expired()) << "the tool never returned";
  // io_ has not run since poll, so the task has not yet seen the outcome.
  EXPECT_FALSE(outcome.has_value()) << "the call's task ran meanwhile";
  // The flag is set only now, after the tool's result is in, and the result must still win.
  flag->cancel();
  ASSERT_TRUE(run_until(io_, [&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->kind, ToolCallOutcome::Kind::finished);
  EXPECT_EQ(outcome->result.to_json()["content"][0]["text"], "done");
}

TEST(CancelFlag, WakesAWaiterThatArmedBeforeTheCancel) {
  asio::io_context io;
  auto flag = CancelFlag::make();
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await flag->cancelled();
        woke = true;
      },
      asio::detached);
  // poll lets the coroutine start waiting on the flag before any cancel happens.
  io.poll();
  EXPECT_FALSE(woke);
  // A cancel from another thread must still wake the waiter on io.
  std::thread([&] { flag->cancel(); }).join();
  ASSERT_TRUE(run_until(io, [&] { return woke; }));
  // view exposes the flag's atomic state, which is now set.
  EXPECT_TRUE(CancelFlag::view(flag)->load());
}

}  // namespace
}  // namespace claude
