/*
 * Turns a Server into the two forms the agent programs take: a JSON entry for claude's add-json
 * and the argument tail for codex's `mcp add`. Both functions branch alike: a set `command`
 * chooses the stdio form, otherwise the URL form is built.
 */
#include "darezazivuv/mcp_config/server_forms.hpp"

#include <nlohmann/json.hpp>

namespace darezazivuv::mcp_config {

nlohmann::json claude_server_json(const Server& server) {
  nlohmann::json entry = nlohmann::json::object();
  if (server.command) {
    entry["type"] = "stdio";
    entry["command"] = *server.command;
    entry["args"] = server.args;
    entry["env"] = nlohmann::json(server.env);
    return entry;
  }
  entry["type"] = "http";
  // An unset url becomes an empty string; put never gets this far with one, since validate_server
  // refuses it first.
  entry["url"] = server.url.value_or("");
  if (server.bearer_token_env_var) {
    entry["headers"] = {{"Authorization", "Bearer ${" + *server.bearer_token_env_var + "}"}};
  }
  return entry;
}

std::vector<std::string> codex_add_args(const Server& server) {
  std::vector<std::string> args;
  if (server.command) {
    for (const auto& [name, value] : server.env) {
      args.push_back("--env");
      args.push_back(name + "=" + value);
    }
    // `--` keeps the command and its arguments from being read as codex options.
    args.push_back("--");
    args.push_back(*server.command);
    args.insert(args.end(), server.args.begin(), server.args.end());
    return args;
  }
  args.push_back("--url");
  args.push_back(server.url.value_or(""));
  if (server.bearer_token_env_var) {
    args.push_back("--bearer-token-env-var");
    args.push_back(*server.bearer_token_env_var);
  }
  return args;
}

}  // namespace darezazivuv::mcp_config
