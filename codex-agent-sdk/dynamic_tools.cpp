/*
 * Converts between the MCP tool shapes and the JSON Codex expects for dynamic tools. A tools/list
 * answer becomes function entries, a Codex `item/tool/call` becomes an MCP tools/call message, and
 * the MCP reply becomes Codex's `contentItems` answer. Every member is read through
 * `member_or_null`, so a missing member comes through as null and does not throw.
 */
#include "codex-agent-sdk/dynamic_tools.hpp"

#include <nlohmann/json.hpp>

#include "support/json/lookup.hpp"

namespace codex {
namespace {

// Returns a reference, so lookups can be chained without copying. When the key is absent, the
// reference is to a function-local static null. When the key is found, the reference is valid only
// as long as `object` lives.
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
  static const nlohmann::json null;
  const nlohmann::json* found = support::json::member(object, key);
  return found ? *found : null;
}

}  // namespace

nlohmann::json dynamic_tool_spec(const nlohmann::json& tools) {
  nlohmann::json specs = nlohmann::json::array();
  if (!tools.is_array()) return specs;
  for (const auto& tool : tools) {
    specs.push_back({{"type", "function"},
                     {"name", member_or_null(tool, "name")},
                     {"description", member_or_null(tool, "description")},
                     {"inputSchema", member_or_null(tool, "inputSchema")}});
  }
  return specs;
}

nlohmann::json dynamic_tool_call(const nlohmann::json& params) {
  // Every call message built here carries the same id, 0.
  return {{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "tools/call"},
          {"params",
           {{"name", member_or_null(params, "tool")},
            {"arguments", member_or_null(params, "arguments")}}}};
}

nlohmann::json dynamic_tool_result(const nlohmann::json& reply) {
  std::string text;
  bool success = true;
  // The presence of `error` decides the outcome: a reply carrying both `error` and `result` takes
  // this branch.
  if (const nlohmann::json* error = support::json::member(reply, "error")) {
    const nlohmann::json& message = member_or_null(*error, "message");
    text = message.is_string() ? message.get<std::string>() : "sdk tool call failed";
    success = false;
  } else {
    const nlohmann::json& result = member_or_null(reply, "result");
    const nlohmann::json& content = member_or_null(result, "content");
    if (content.is_array()) {
      bool first = true;
      for (const auto& item : content) {
        const nlohmann::json& item_text = member_or_null(item, "text");
        // Items without string text add no separator, so
        // `[{"text":"a"},{"type":"x"},{"text":"b"}]` gives "a\nb".
        if (!item_text.is_string()) continue;
        if (!first) text += '\n';
        first = false;
        text += item_text.get<std::string>();
      }
    }
    // Only a JSON `true` marks failure; a missing `isError` compares as null and leaves success
    // true.
    success = member_or_null(result, "isError") != true;
  }
  return {
      {"contentItems", nlohmann::json::array({{{"type", "inputText"}, {"text", std::move(text)}}})},
      {"success", success}};
}

namespace mcp {

nlohmann::json parse_tools_list(const nlohmann::json& reply) {
  return dynamic_tool_spec(member_or_null(member_or_null(reply, "result"), "tools"));
}

}  // namespace mcp
}  // namespace codex
