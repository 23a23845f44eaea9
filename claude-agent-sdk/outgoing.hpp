#pragma once
// Messages to claude: every line the daemon writes on claude's standard
// input. The daemon only writes these, never reads them back.
//
// Key case is part of the format and differs between kinds: "initialize" and
// the MCP requests use camel case ("sdkMcpServers", "serverName", ...),
// "stop_task" and "rewind_conversation" snake case. Nothing is ever written
// as null merely because it is absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json/record.hpp"

namespace claude {

// --- Control requests we send, tagged by "subtype".

struct InterruptRequest {};

struct HookMatcher {
  std::optional<std::string> matcher;
  std::vector<std::string> hook_callback_ids;  // written also when empty
};

struct InitializeRequest {
  std::vector<std::string> sdk_mcp_servers;  // names of our in-process MCP servers
  bool per_task_stop_affordance = false;
  // Hook event name → matchers. Written by `write_outgoing`, in key order,
  // and left out when empty: a record table has no map fields.
  std::map<std::string, std::vector<HookMatcher>> hooks;
};

struct StopTaskRequest {
  std::string task_id;
};

struct RewindConversationRequest {
  std::string target_message_uuid;
  std::optional<std::string> last_seen_user_message_uuid;
};

struct ListModelsRequest {};

struct SetModelRequest {
  std::string model;
};

// A change of effort is sent this way, as {"effortLevel": ...}.
struct ApplyFlagSettingsRequest {
  nlohmann::json settings;
};

struct GetContextUsageRequest {};

struct McpStatusRequest {};

struct McpSetServersRequest {
  nlohmann::json servers = nlohmann::json::object();  // server name → configuration
};

struct McpToggleRequest {
  std::string server_name;
  bool enabled = false;  // written also when false
};

struct McpReconnectRequest {
  std::string server_name;
};

struct McpAuthenticateRequest {
  std::string server_name;
  std::optional<std::string> redirect_uri;
};

struct McpOauthCallbackUrlRequest {
  std::string server_name;
  std::string callback_url;
};

struct McpClearAuthRequest {
  std::string server_name;
};

struct ControlRequest
    : std::variant<InterruptRequest, InitializeRequest, StopTaskRequest, RewindConversationRequest,
                   ListModelsRequest, SetModelRequest, ApplyFlagSettingsRequest,
                   GetContextUsageRequest, McpStatusRequest, McpSetServersRequest, McpToggleRequest,
                   McpReconnectRequest, McpAuthenticateRequest, McpOauthCallbackUrlRequest,
                   McpClearAuthRequest> {
  using variant::variant;
};

// --- Answers to claude's own control requests.

// The payload of an answer has one of four untagged forms, told apart by
// the builder that made it: allow, deny, MCP reply, or a raw value.
struct ControlResponse {
  std::string subtype = "success";
  std::string request_id;  // the id of claude's request that this answers
  std::optional<nlohmann::json> response;  // a success's payload; null is a present value
  std::optional<std::string> error = std::nullopt;  // why an "error" answer refuses the request

  // Allows a tool call, with an optional replacement input and optional
  // permission updates.
  static ControlResponse allow(std::string request_id,
                               std::optional<nlohmann::json> updated_input = std::nullopt,
                               std::optional<nlohmann::json> updated_permissions = std::nullopt);
  // Denies a tool call, telling claude why.
  static ControlResponse deny(std::string request_id, std::string message);
  // Carries an in-process MCP server's JSON-RPC reply.
  static ControlResponse mcp(std::string request_id, nlohmann::json reply);
  // Carries `payload` as it is (a hook answer is an empty object).
  static ControlResponse raw(std::string request_id, nlohmann::json payload);
  // Refuses the request: subtype "error", the reason in "error", no payload.
  static ControlResponse refusal(std::string request_id, std::string error);
};

// --- The lines, tagged by "type".

struct OutgoingUserMessage {
  std::string role = "user";
  nlohmann::json content;
};

struct OutgoingUser {
  OutgoingUserMessage message;
};

struct OutgoingControlRequest {
  std::string request_id;
  ControlRequest request;
};

struct OutgoingControlResponse {
  ControlResponse response;
};

struct OutgoingMessage
    : std::variant<OutgoingUser, OutgoingControlRequest, OutgoingControlResponse> {
  using variant::variant;
};

// The compact JSON text of `message`, without a line end. Does not fail.
std::string write_outgoing(const OutgoingMessage& message);

// --- Request ids.

// A fresh id for a control request: a version 7 UUID in text form, so that
// ids made later sort after earlier ones across the whole process.
std::string new_request_id();

// The ids of the two requests that follow a start of the agent process;
// `generation` is the harness's process generation, so successive processes
// use distinct ids.
std::string initialize_request_id(std::uint64_t generation);   // "init-{n}"
std::string mcp_servers_request_id(std::uint64_t generation);  // "mcp-servers-{n}"

}  // namespace claude

namespace support::json {

#define CLAUDE_EMPTY_REQUEST(Type)                  \
  template <>                                       \
  struct Describe<claude::Type> {                   \
    static constexpr std::string_view name = #Type; \
    static constexpr auto fields = std::tuple{};    \
  }

CLAUDE_EMPTY_REQUEST(InterruptRequest);
CLAUDE_EMPTY_REQUEST(ListModelsRequest);
CLAUDE_EMPTY_REQUEST(GetContextUsageRequest);
CLAUDE_EMPTY_REQUEST(McpStatusRequest);
#undef CLAUDE_EMPTY_REQUEST

template <>
struct Describe<claude::HookMatcher> {
  using T = claude::HookMatcher;
  static constexpr std::string_view name = "HookMatcher";
  static constexpr auto fields =
      std::tuple{field("matcher", &T::matcher), field("hookCallbackIds", &T::hook_callback_ids)};
};

template <>
struct Describe<claude::InitializeRequest> {
  using T = claude::InitializeRequest;
  static constexpr std::string_view name = "InitializeRequest";
  static constexpr auto fields = std::tuple{
      field("sdkMcpServers", &T::sdk_mcp_servers, omit_when_default),
      field("perTaskStopAffordance", &T::per_task_stop_affordance, omit_when_default),
  };
};

template <>
struct Describe<claude::StopTaskRequest> {
  using T = claude::StopTaskRequest;
  static constexpr std::string_view name = "StopTaskRequest";
  static constexpr auto fields = std::tuple{field("task_id", &T::task_id)};
};

template <>
struct Describe<claude::RewindConversationRequest> {
  using T = claude::RewindConversationRequest;
  static constexpr std::string_view name = "RewindConversationRequest";
  static constexpr auto fields = std::tuple{
      field("target_message_uuid", &T::target_message_uuid),
      field("last_seen_user_message_uuid", &T::last_seen_user_message_uuid),
  };
};

template <>
struct Describe<claude::SetModelRequest> {
  using T = claude::SetModelRequest;
  static constexpr std::string_view name = "SetModelRequest";
  static constexpr auto fields = std::tuple{field("model", &T::model)};
};

template <>
struct Describe<claude::ApplyFlagSettingsRequest> {
  using T = claude::ApplyFlagSettingsRequest;
  static constexpr std::string_view name = "ApplyFlagSettingsRequest";
  static constexpr auto fields = std::tuple{field("settings", &T::settings)};
};

template <>
struct Describe<claude::McpSetServersRequest> {
  using T = claude::McpSetServersRequest;
  static constexpr std::string_view name = "McpSetServersRequest";
  static constexpr auto fields = std::tuple{field("servers", &T::servers)};
};

template <>
struct Describe<claude::McpToggleRequest> {
  using T = claude::McpToggleRequest;
  static constexpr std::string_view name = "McpToggleRequest";
  static constexpr auto fields =
      std::tuple{field("serverName", &T::server_name), field("enabled", &T::enabled)};
};

template <>
struct Describe<claude::McpReconnectRequest> {
  using T = claude::McpReconnectRequest;
  static constexpr std::string_view name = "McpReconnectRequest";
  static constexpr auto fields = std::tuple{field("serverName", &T::server_name)};
};

template <>
struct Describe<claude::McpAuthenticateRequest> {
  using T = claude::McpAuthenticateRequest;
  static constexpr std::string_view name = "McpAuthenticateRequest";
  static constexpr auto fields =
      std::tuple{field("serverName", &T::server_name), field("redirectUri", &T::redirect_uri)};
};

template <>
struct Describe<claude::McpOauthCallbackUrlRequest> {
  using T = claude::McpOauthCallbackUrlRequest;
  static constexpr std::string_view name = "McpOauthCallbackUrlRequest";
  static constexpr auto fields =
      std::tuple{field("serverName", &T::server_name), field("callbackUrl", &T::callback_url)};
};

template <>
struct Describe<claude::McpClearAuthRequest> {
  using T = claude::McpClearAuthRequest;
  static constexpr std::string_view name = "McpClearAuthRequest";
  static constexpr auto fields = std::tuple{field("serverName", &T::server_name)};
};

template <>
struct Describe<claude::ControlRequest> {
  static constexpr std::string_view name = "ControlRequest";
  static constexpr std::string_view tag_key = "subtype";
  static constexpr auto tags = tag_names(
      "interrupt", "initialize", "stop_task", "rewind_conversation", "list_models", "set_model",
      "apply_flag_settings", "get_context_usage", "mcp_status", "mcp_set_servers", "mcp_toggle",
      "mcp_reconnect", "mcp_authenticate", "mcp_oauth_callback_url", "mcp_clear_auth");
  static constexpr UnionForm form = UnionForm::strict;
};

template <>
struct Describe<claude::ControlResponse> {
  using T = claude::ControlResponse;
  static constexpr std::string_view name = "ControlResponse";
  static constexpr auto fields = std::tuple{
      field("subtype", &T::subtype),
      field("request_id", &T::request_id),
      field("response", &T::response),
      field("error", &T::error),
  };
};

template <>
struct Describe<claude::OutgoingUserMessage> {
  using T = claude::OutgoingUserMessage;
  static constexpr std::string_view name = "OutgoingUserMessage";
  static constexpr auto fields = std::tuple{field("role", &T::role), field("content", &T::content)};
};

template <>
struct Describe<claude::OutgoingUser> {
  using T = claude::OutgoingUser;
  static constexpr std::string_view name = "OutgoingUser";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};

template <>
struct Describe<claude::OutgoingControlRequest> {
  using T = claude::OutgoingControlRequest;
  static constexpr std::string_view name = "OutgoingControlRequest";
  static constexpr auto fields =
      std::tuple{field("request_id", &T::request_id), field("request", &T::request)};
};

template <>
struct Describe<claude::OutgoingControlResponse> {
  using T = claude::OutgoingControlResponse;
  static constexpr std::string_view name = "OutgoingControlResponse";
  static constexpr auto fields = std::tuple{field("response", &T::response)};
};

template <>
struct Describe<claude::OutgoingMessage> {
  static constexpr std::string_view name = "OutgoingMessage";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = tag_names("user", "control_request", "control_response");
  static constexpr UnionForm form = UnionForm::strict;
};

}  // namespace support::json
