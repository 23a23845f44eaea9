#include "codex-agent-sdk/dynamic_tools.hpp"

#include <nlohmann/json.hpp>

#include "support/json/lookup.hpp"

namespace codex {
namespace {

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

namespace mcp {

nlohmann::json parse_tools_list(const nlohmann::json& reply) {
  return dynamic_tool_spec(member_or_null(member_or_null(reply, "result"), "tools"));
}

}  // namespace mcp
}  // namespace codex
