/*
 * Turns a session's MCP servers, provider and spawn settings into what a codex app-server is
 * started and configured with. codex_mcp_servers_value runs each server through codex_server and
 * drops the ones it rejects. codex_prices and codex_spawn_options depend on nothing else here, so
 * no order of calls is needed.
 */
#include "session-engine/harness/codex_start.hpp"

#include "session-engine/provider/catalog.hpp"
#include "session-engine/transcode/turn_input.hpp"

namespace session_engine::harness {

using nlohmann::json;

namespace {

// The variable named by a header value "Bearer ${NAME}", when it is one.
std::optional<std::string> bearer_variable(const json& value) {
  static constexpr std::string_view kPrefix = "Bearer ${";
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // The `+ 1` requires room for the closing brace, so "Bearer ${}" passes with an empty name while
  // "Bearer ${" alone fails.
  if (text.size() < kPrefix.size() + 1 || text.compare(0, kPrefix.size(), kPrefix) != 0 ||
      text.back() != '}') {
    return std::nullopt;
  }
  // For "Bearer ${TOKEN}" (15 characters) this takes substr(9, 5), which is "TOKEN".
  return text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
}

std::optional<json> codex_server(const json& server) {
  if (!server.is_object()) return std::nullopt;
  json out = json::object();
  // A string `command` decides: such a server is a command server even when it also has a `url`,
  // and its `url` and `headers` are not copied.
  if (auto command = server.find("command"); command != server.end() && command->is_string()) {
    out["command"] = *command;
    for (const char* key : {"args", "env"}) {
      auto member = server.find(key);
      if (member != server.end() && !member->is_null()) out[key] = *member;
    }
    return out;
  }
  auto url = server.find("url");
  if (url == server.end() || !url->is_string()) return std::nullopt;
  out["url"] = *url;
  auto headers = server.find("headers");
  // A url server without an object `headers` keeps only its `url`.
  if (headers == server.end() || !headers->is_object()) return out;
  json rest = *headers;
  // Only an Authorization value of the variable form is moved out; any other Authorization stays
  // among `http_headers` as written.
  if (auto auth = rest.find("Authorization"); auth != rest.end()) {
    if (auto variable = bearer_variable(*auth)) {
      out["bearer_token_env_var"] = *variable;
      rest.erase(auth);
    }
  }
  // When Authorization was the only header, no `http_headers` key is written at all.
  if (!rest.empty()) out["http_headers"] = std::move(rest);
  return out;
}

}  // namespace

json codex_mcp_servers_value(const session_log::McpServers& servers) {
  json value = json::object();
  for (const auto& [name, server] : servers) {
    // A server that codex_server rejects is omitted without any error, and nlohmann's default
    // object keeps the keys sorted by name.
    if (auto kept = codex_server(server)) value[name] = std::move(*kept);
  }
  return value;
}

transcode::PriceTable codex_prices(
    const std::optional<std::pair<std::string, provider::ProviderConfig>>& provider) {
  if (!provider) return transcode::builtin_prices();
  transcode::PriceTable table;
  for (const auto& [name, model] : provider->second.model_table()) {
    // Unpriced models are left out, so a provider with no priced model gives an empty table, not
    // the builtin one.
    if (model.price) table.emplace(name, *model.price);
  }
  return table;
}

codex::AppServerOptions codex_spawn_options(
    const std::filesystem::path& program, const std::filesystem::path& cwd,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::optional<std::filesystem::path>& catalog_file) {
  codex::AppServerOptions options = codex::rpc::spawn_options_default();
  options.program = program;
  options.cwd = cwd;
  options.env = env;
  if (catalog_file) {
    // The override pair is appended after whatever args the defaults already hold.
    options.args.push_back("-c");
    options.args.push_back(provider::codex_model_catalog_override(*catalog_file));
  }
  return options;
}

}  // namespace session_engine::harness
