#include "claude-agent-sdk/outgoing.hpp"

#include "support/json/record_encode.hpp"
#include "support/uuid.hpp"

namespace claude {
namespace {

// The untagged payload forms. They exist only to be turned into the JSON
// value of `ControlResponse::response`; their keys happen to sort in table
// order ("behavior" first), so the value is written in the order of the table.
struct AllowPayload {
  std::string behavior = "allow";
  std::optional<nlohmann::json> updated_input;
  std::optional<nlohmann::json> updated_permissions;
};

struct DenyPayload {
  std::string behavior = "deny";
  std::string message;
};

struct McpResponsePayload {
  nlohmann::json mcp_response;
};

}  // namespace
}  // namespace claude

template <>
struct support::json::Describe<claude::AllowPayload> {
  using T = claude::AllowPayload;
  static constexpr std::string_view name = "Allow";
  static constexpr auto fields = std::tuple{
      field("behavior", &T::behavior),
      field("updatedInput", &T::updated_input),
      field("updatedPermissions", &T::updated_permissions),
  };
};

template <>
struct support::json::Describe<claude::DenyPayload> {
  using T = claude::DenyPayload;
  static constexpr std::string_view name = "Deny";
  static constexpr auto fields =
      std::tuple{field("behavior", &T::behavior), field("message", &T::message)};
};

template <>
struct support::json::Describe<claude::McpResponsePayload> {
  using T = claude::McpResponsePayload;
  static constexpr std::string_view name = "McpResponse";
  static constexpr auto fields = std::tuple{field("mcp_response", &T::mcp_response)};
};

namespace claude {

ControlResponse ControlResponse::allow(std::string request_id,
                                       std::optional<nlohmann::json> updated_input,
                                       std::optional<nlohmann::json> updated_permissions) {
  AllowPayload payload{.updated_input = std::move(updated_input),
                       .updated_permissions = std::move(updated_permissions)};
  return {.request_id = std::move(request_id), .response = support::json::encode_value(payload)};
}

ControlResponse ControlResponse::deny(std::string request_id, std::string message) {
  DenyPayload payload{.message = std::move(message)};
  return {.request_id = std::move(request_id), .response = support::json::encode_value(payload)};
}

ControlResponse ControlResponse::mcp(std::string request_id, nlohmann::json reply) {
  McpResponsePayload payload{.mcp_response = std::move(reply)};
  return {.request_id = std::move(request_id), .response = support::json::encode_value(payload)};
}

ControlResponse ControlResponse::raw(std::string request_id, nlohmann::json payload) {
  return {.request_id = std::move(request_id), .response = std::move(payload)};
}

ControlResponse ControlResponse::refusal(std::string request_id, std::string error) {
  return {.subtype = "error", .request_id = std::move(request_id), .response = std::nullopt,
          .error = std::move(error)};
}

std::string write_outgoing(const OutgoingMessage& message) {
  std::string out = support::json::encode(message);
  // "hooks" is a map, which a record table cannot hold. An initialize line
  // ends with the request's and the line's closing braces, so the member
  // goes in just before them, after the request's last table field.
  const auto* request = std::get_if<OutgoingControlRequest>(&message);
  const auto* initialize = request ? std::get_if<InitializeRequest>(&request->request) : nullptr;
  if (initialize == nullptr || initialize->hooks.empty()) return out;
  out.resize(out.size() - 2);  // "}}"
  out += R"(,"hooks":{)";
  bool first = true;
  for (const auto& [event, matchers] : initialize->hooks) {  // std::map: byte order of the names
    if (!first) out += ',';
    first = false;
    support::json::encode(out, event);
    out += ':';
    support::json::encode(out, matchers);
  }
  out += "}}}";
  return out;
}

std::string new_request_id() { return support::new_uuid_v7().to_string(); }

std::string initialize_request_id(std::uint64_t generation) {
  return "init-" + std::to_string(generation);
}

std::string mcp_servers_request_id(std::uint64_t generation) {
  return "mcp-servers-" + std::to_string(generation);
}

}  // namespace claude
