/*
 * Masks environment values, and renders a listed server as a JSON object that carries only the
 * members that are set.
 */
#include "darezazivuv/mcp_config/server.hpp"

#include <nlohmann/json.hpp>

namespace darezazivuv::mcp_config {

namespace {
constexpr const char* kMask = "*****";
}

Server Server::masked() const {
  Server copy = *this;
  // The variable names stay, so a listing still shows which variables a server needs.
  for (auto& [name, value] : copy.env) value = kMask;
  return copy;
}

nlohmann::json to_json(const ListedServer& listed) {
  // Starting from an explicit object keeps the result an object whatever fields follow.
  nlohmann::json out = nlohmann::json::object();
  out["name"] = listed.name;
  out["transport"] = listed.transport;
  const Server& s = listed.server;
  if (s.command) out["command"] = *s.command;
  if (!s.args.empty()) out["args"] = s.args;
  if (!s.env.empty()) out["env"] = s.env;
  if (s.url) out["url"] = *s.url;
  if (s.bearer_token_env_var) out["bearer_token_env_var"] = *s.bearer_token_env_var;
  return out;
}

}  // namespace darezazivuv::mcp_config
