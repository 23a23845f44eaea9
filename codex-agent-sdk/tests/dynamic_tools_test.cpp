/*
 * Checks the JSON that the dynamic-tool helpers build. Tool specs are built from a tools/list
 * reply, a tools/call message from codex's tool call, and codex's answer from the server's reply.
 * Each check compares the compact text from support::json::to_text, whose expected strings show
 * keys in sorted order whatever order the input used.
 */
#include "codex-agent-sdk/dynamic_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json/writer.hpp"

namespace codex {
namespace {

using nlohmann::json;

// Each tool keeps its name, description and whole inputSchema, and gains type "function". Missing
// fields become null, and the server's order of tools is kept.
TEST(DynamicTools, SpecsCopyTheToolsWholeInServerOrder) {
  const json reply = json::parse(R"({"id":0,"jsonrpc":"2.0","result":{"tools":[
    {"name":"present_image","description":"Shows an image","inputSchema":{"type":"object","required":["path"]}},
    {"name":"bare"}
  ]}})");
  EXPECT_EQ(support::json::to_text(mcp::parse_tools_list(reply)),
            R"([{"description":"Shows an image","inputSchema":{"required":["path"],"type":"object"},)"
            R"("name":"present_image","type":"function"},)"
            R"({"description":null,"inputSchema":null,"name":"bare","type":"function"}])");
}

// Any reply without a result holding a tools array gives an empty list, including error replies
// and replies that are not objects.
TEST(DynamicTools, RepliesWithoutAToolListGiveNoTools) {
  struct Case {
    const char* name;
    const char* reply;
  } cases[] = {
      {"error reply", R"({"error":{"code":-32602,"message":"unknown server"},"id":0,"jsonrpc":"2.0"})"},
      {"no result", R"({"id":0,"jsonrpc":"2.0"})"},
      {"tools not a list", R"({"id":0,"result":{"tools":{"name":"x"}}})"},
      {"tools null", R"({"id":0,"result":{"tools":null}})"},
      {"not an object", R"([1,2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp::parse_tools_list(json::parse(c.reply)), json::array());
  }
}

// dynamic_tool_spec takes the tools array directly. An entry that is not an object still yields a
// spec, with every copied field null.
TEST(DynamicTools, AToolThatIsNotAnObjectBecomesAllNulls) {
  EXPECT_EQ(support::json::to_text(dynamic_tool_spec(json::parse(R"([7])"))),
            R"([{"description":null,"inputSchema":null,"name":null,"type":"function"}])");
}

// The message always has id 0. The tool name and the arguments are carried over, and fields
// missing from the call become null.
TEST(DynamicTools, ACallBecomesAToolsCallMessage) {
  EXPECT_EQ(
      support::json::to_text(dynamic_tool_call(json::parse(
          R"({"threadId":"t","turnId":"u","callId":"c","tool":"present_text","arguments":{"content":"x"}})"))),
      R"({"id":0,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"content":"x"},"name":"present_text"}})");
  EXPECT_EQ(
      support::json::to_text(dynamic_tool_call(json::object())),
      R"({"id":0,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":null}})");
}

// Text items are joined with newlines and other item types are skipped. Success is false only when
// isError is the boolean true. An error reply, even with a result beside it, gives its message, or
// "sdk tool call failed" when there is no message. A reply with no result gives empty text and
// success.
TEST(DynamicTools, TheServerReplyBecomesCodexsAnswer) {
  struct Case {
    const char* name;
    const char* reply;
    const char* answer;
  } cases[] = {
      {"two text items, an error result",
       R"({"id":0,"result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],"isError":true}})",
       R"({"contentItems":[{"text":"a\nb","type":"inputText"}],"success":false})"},
      {"a result without isError succeeds",
       R"({"id":0,"result":{"content":[{"type":"text","text":"ok"}],"isError":"yes"}})",
       R"({"contentItems":[{"text":"ok","type":"inputText"}],"success":true})"},
      {"an error without message", R"({"error":{"code":-32800}})",
       R"({"contentItems":[{"text":"sdk tool call failed","type":"inputText"}],"success":false})"},
      {"an error with an empty message", R"({"error":{"code":1,"message":""},"result":{}})",
       R"({"contentItems":[{"text":"","type":"inputText"}],"success":false})"},
      {"no result at all", R"({"id":0})",
       R"({"contentItems":[{"text":"","type":"inputText"}],"success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::json::to_text(dynamic_tool_result(json::parse(c.reply))), c.answer);
  }
}

}  // namespace
}  // namespace codex
