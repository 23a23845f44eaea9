// Every line the daemon writes to claude, byte for byte.

#include "claude-agent-sdk/outgoing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace claude;
using nlohmann::json;

// Wraps a request body in the control_request envelope, with "r1" as the default id. That is why
// most expected lines carry "request_id":"r1".
OutgoingMessage request(ControlRequest body, std::string id = "r1") {
  return OutgoingControlRequest{.request_id = std::move(id), .request = std::move(body)};
}

// A response already carries the request_id it answers, so only the envelope is added here.
OutgoingMessage answer(ControlResponse response) {
  return OutgoingControlResponse{.response = std::move(response)};
}

// text is the exact line expected from write_outgoing. It is compared as a whole string, so key
// order, escaping and spacing all count.
struct Case {
  const char* name;
  OutgoingMessage message;
  const char* text;
};

// Free JSON values are written sorted by key, whatever their insertion order. servers gets b
// before a and still comes out as a then b, and the content item comes out with text before type.
// Fields of typed requests keep a fixed order instead: subtype comes first, and matcher comes
// before hookCallbackIds. Hook event names come out sorted, with PreToolUse before Stop.
TEST(Outgoing, WritesEachMessageExactly) {
  json servers = json::object();
  servers["b"] = {{"type", "stdio"}, {"command", "x"}};
  servers["a"] = {{"url", "u"}};
  // The quotes and newline in the text check that escaping survives into the written line.
  json content = json::array({{{"type", "text"}, {"text", "hi \"you\"\n"}}});

  // Optional fields left empty are omitted: the rewind's last seen id, the redirect URI, and
  // everything in an empty initialize. Some fields are always written: an empty hookCallbackIds
  // array, enabled:false on mcp_toggle, and a null raw payload. Field names follow each subtype's
  // own style, snake case for stop_task and rewind_conversation and camel case elsewhere. A
  // refusal switches subtype to error and carries the reason in place of a response.
  const Case cases[] = {
      {"user message, content as built", OutgoingUser{.message = {.content = content}},
       R"({"type":"user","message":{"role":"user","content":[{"text":"hi \"you\"\n","type":"text"}]}})"},
      {"user message with text content", OutgoingUser{.message = {.content = "plain"}},
       R"({"type":"user","message":{"role":"user","content":"plain"}})"},
      {"the harness's initialize line",
       request(InitializeRequest{
           .sdk_mcp_servers = {"x"},
           .per_task_stop_affordance = true,
           .hooks = {{"Stop", {HookMatcher{.hook_callback_ids = {"liveness"}}}}}}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"initialize","sdkMcpServers":["x"],"perTaskStopAffordance":true,"hooks":{"Stop":[{"hookCallbackIds":["liveness"]}]}}})"},
      {"initialize with nothing to say", request(InitializeRequest{}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"initialize"}})"},
      {"initialize hooks in key order, matcher first, empty ids written",
       request(InitializeRequest{.hooks = {{"Stop", {HookMatcher{.hook_callback_ids = {"a", "b"}}}},
                                           {"PreToolUse", {HookMatcher{.matcher = "m"}}}}}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"initialize","hooks":{"PreToolUse":[{"matcher":"m","hookCallbackIds":[]}],"Stop":[{"hookCallbackIds":["a","b"]}]}}})"},
      {"interrupt", request(InterruptRequest{}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"interrupt"}})"},
      {"stop task, snake case", request(StopTaskRequest{.task_id = "t"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"stop_task","task_id":"t"}})"},
      {"rewind without last seen id",
       request(RewindConversationRequest{.target_message_uuid = "m"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"rewind_conversation","target_message_uuid":"m"}})"},
      {"rewind with last seen id",
       request(RewindConversationRequest{.target_message_uuid = "m",
                                         .last_seen_user_message_uuid = "u"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"rewind_conversation","target_message_uuid":"m","last_seen_user_message_uuid":"u"}})"},
      {"list models", request(ListModelsRequest{}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"list_models"}})"},
      {"set model", request(SetModelRequest{.model = "opus"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"set_model","model":"opus"}})"},
      {"effort as flag settings",
       request(ApplyFlagSettingsRequest{.settings = {{"effortLevel", "high"}}}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"apply_flag_settings","settings":{"effortLevel":"high"}}})"},
      {"context usage", request(GetContextUsageRequest{}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"get_context_usage"}})"},
      {"mcp status", request(McpStatusRequest{}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_status"}})"},
      {"mcp servers in key order",
       request(McpSetServersRequest{.servers = servers}, "mcp-servers-3"),
       R"({"type":"control_request","request_id":"mcp-servers-3","request":{"subtype":"mcp_set_servers","servers":{"a":{"url":"u"},"b":{"command":"x","type":"stdio"}}}})"},
      {"mcp toggle writes false", request(McpToggleRequest{.server_name = "s"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_toggle","serverName":"s","enabled":false}})"},
      {"mcp reconnect", request(McpReconnectRequest{.server_name = "s"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_reconnect","serverName":"s"}})"},
      {"mcp authenticate without redirect", request(McpAuthenticateRequest{.server_name = "s"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_authenticate","serverName":"s"}})"},
      {"mcp authenticate with redirect",
       request(McpAuthenticateRequest{.server_name = "s", .redirect_uri = "http://l/cb"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_authenticate","serverName":"s","redirectUri":"http://l/cb"}})"},
      {"mcp oauth callback",
       request(McpOauthCallbackUrlRequest{.server_name = "s", .callback_url = "http://l/cb?c=1"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_oauth_callback_url","serverName":"s","callbackUrl":"http://l/cb?c=1"}})"},
      {"mcp clear auth", request(McpClearAuthRequest{.server_name = "s"}),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_clear_auth","serverName":"s"}})"},
      {"hook answer: raw empty object", answer(ControlResponse::raw("h1", json::object())),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"h1","response":{}}})"},
      {"raw string payload", answer(ControlResponse::raw("h1", "ok")),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"h1","response":"ok"}})"},
      {"allow alone", answer(ControlResponse::allow("c1")),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"allow"}}})"},
      {"allow with replacement input", answer(ControlResponse::allow("c1", json{{"path", "a"}})),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"allow","updatedInput":{"path":"a"}}}})"},
      {"allow with input and permissions",
       answer(ControlResponse::allow("c1", json{{"path", "a"}},
                                     json::array({{{"type", "addRules"}}}))),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"allow","updatedInput":{"path":"a"},"updatedPermissions":[{"type":"addRules"}]}}})"},
      {"allow with a null input", answer(ControlResponse::allow("c1", json(nullptr))),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"allow","updatedInput":null}}})"},
      {"deny", answer(ControlResponse::deny("c1", "no")),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"deny","message":"no"}}})"},
      {"mcp error reply unchanged",
       answer(ControlResponse::mcp(
           "m1",
           json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32601}, {"message", "x"}}}})),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"m1","response":{"mcp_response":{"error":{"code":-32601,"message":"x"},"id":1,"jsonrpc":"2.0"}}}})"},
      {"refusal: no payload, the reason as error",
       answer(ControlResponse::refusal("r1", "unsupported control request: elicitation")),
       R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"unsupported control request: elicitation"}})"},
      {"a raw null payload is still written", answer(ControlResponse::raw("h1", nullptr)),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"h1","response":null}})"},
  };
  // SCOPED_TRACE names the failing case, because the table shares one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_outgoing(c.message), c.text);
  }
}

// 36 characters is the hyphenated UUID text form, and position 14 holds the UUID version digit.
// The test also needs an id made later to sort after an earlier one as a plain string comparison.
TEST(Outgoing, InterruptCarriesAFreshTimeOrderedId) {
  std::string first = new_request_id();
  std::string id = new_request_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7');  // the version digit
  EXPECT_LT(first, id);
  // The fresh id is written verbatim as request_id and is not replaced during writing.
  EXPECT_EQ(write_outgoing(request(InterruptRequest{}, id)),
            R"({"type":"control_request","request_id":")" + id +
                R"(","request":{"subtype":"interrupt"}})");
}

// Each id is a fixed prefix plus the process generation in decimal. For example, generation 12
// gives "init-12" and "mcp-servers-12", which lets replies be matched to the process that was
// asked.
TEST(Outgoing, StartRequestIdsCarryTheProcessGeneration) {
  EXPECT_EQ(initialize_request_id(0), "init-0");
  EXPECT_EQ(initialize_request_id(12), "init-12");
  EXPECT_EQ(mcp_servers_request_id(12), "mcp-servers-12");
}

}  // namespace
