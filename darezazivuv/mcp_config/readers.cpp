/*
 * Turns Claude's JSON, the JSON printed by `codex mcp list`, and a project's TOML text into
 * ListedServer records. Claude entries and TOML entries are read field by field, with helpers that
 * treat a missing or wrongly typed value as absent. Codex's printed entries go through the Server
 * record decoder after their null members are dropped. TOML tables are put back into source order,
 * because toml++ iterates its keys sorted.
 */
#include "darezazivuv/mcp_config/readers.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <toml++/toml.h>

#include "support/json/record_decode.hpp"

namespace darezazivuv::mcp_config {

namespace {

// An absent value and a non-string value both give nullopt, so a number under `command` reads as
// no command.
std::optional<std::string> json_text(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "Bearer ${VAR}" names the agent's variable VAR; a literal token is not read.
std::optional<std::string> bearer_variable(const nlohmann::json& entry) {
  auto headers = entry.find("headers");
  if (headers == entry.end() || !headers->is_object()) return std::nullopt;
  auto value = json_text(*headers, "Authorization");
  constexpr std::string_view kPrefix = "Bearer ${";
  // The size check keeps the closing brace apart from the prefix, so the substring length cannot
  // underflow. "Bearer ${TOKEN}" is 15 characters and gives substr(9, 5), which is "TOKEN".
  if (!value || value->size() < kPrefix.size() + 1 || !value->starts_with(kPrefix) ||
      !value->ends_with("}")) {
    return std::nullopt;
  }
  return value->substr(kPrefix.size(), value->size() - kPrefix.size() - 1);
}

ListedServer claude_entry(const std::string& name, const nlohmann::json& entry) {
  // An entry that is not an object is still listed, under its name with transport "http" and an
  // empty server, so no Claude member is skipped.
  ListedServer listed{.name = name, .transport = "http", .server = {}};
  if (!entry.is_object()) return listed;
  Server& s = listed.server;
  s.command = json_text(entry, "command");
  s.url = json_text(entry, "url");
  s.bearer_token_env_var = bearer_variable(entry);
  // An explicit `type` wins even when there is a command; only without one does a command mean
  // "stdio".
  if (auto type = json_text(entry, "type")) {
    listed.transport = *type;
  } else if (s.command) {
    listed.transport = "stdio";
  }
  if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
    for (const auto& arg : *args) {
      // Arguments that are not strings are dropped rather than failing the entry.
      if (arg.is_string()) s.args.push_back(arg.get<std::string>());
    }
  }
  if (auto env = entry.find("env"); env != entry.end() && env->is_object()) {
    for (const auto& [key, value] : env->items()) {
      // A variable whose value is not a string is kept, with empty text as its value.
      s.env[key] = value.is_string() ? value.get<std::string>() : std::string();
    }
  }
  return listed;
}

std::optional<std::string> toml_text(const toml::table& entry, std::string_view key) {
  const toml::node* node = entry.get(key);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return std::string(node->as_string()->get());
}

ListedServer codex_table_entry(std::string name, const toml::table& entry) {
  ListedServer listed{.name = std::move(name),
                      .transport = entry.contains("command") ? "stdio" : "streamable_http",
                      .server = {}};
  Server& s = listed.server;
  s.command = toml_text(entry, "command");
  s.url = toml_text(entry, "url");
  s.bearer_token_env_var = toml_text(entry, "bearer_token_env_var");
  if (const toml::array* args = entry.get_as<toml::array>("args")) {
    for (const toml::node& arg : *args) {
      if (const auto* text = arg.as_string()) s.args.push_back(text->get());
    }
  }
  if (const toml::table* env = entry.get_as<toml::table>("env")) {
    for (const auto& [key, value] : *env) {
      const auto* text = value.as_string();
      s.env[std::string(key.str())] = text ? text->get() : std::string();
    }
  }
  return listed;
}

// toml++ keeps a table's keys sorted; the document's order is where each
// entry was written (a header or a key, whichever came first).
std::vector<std::pair<const toml::key*, const toml::table*>> in_document_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::table*>> entries;
  for (const auto& [key, value] : table) {
    // Only table values are kept; plain values under `mcp_servers` are not servers.
    if (const toml::table* entry = value.as_table()) entries.emplace_back(&key, entry);
  }
  auto position = [](const auto& entry) {
    const toml::source_region& where = entry.first->source();
    return std::pair(where.begin.line, where.begin.column);
  };
  // Positions compare by line, then by column. `stable_sort` keeps toml++'s sorted key order for
  // any tie.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return position(a) < position(b); });
  return entries;
}

}  // namespace

std::vector<ListedServer> claude_json_servers(const nlohmann::json& mcp_servers) {
  std::vector<ListedServer> listed;
  if (!mcp_servers.is_object()) return listed;
  // `items()` walks the object in nlohmann::json's own key order, which for the default json type
  // is sorted by name.
  for (const auto& [name, entry] : mcp_servers.items()) listed.push_back(claude_entry(name, entry));
  return listed;
}

std::vector<ListedServer> codex_list_servers(const nlohmann::json& printed) {
  std::vector<ListedServer> listed;
  if (!printed.is_array()) return listed;
  for (const nlohmann::json& element : printed) {
    if (!element.is_object()) continue;
    auto transport = element.find("transport");
    if (transport == element.end() || !transport->is_object()) continue;
    auto name = json_text(element, "name");
    if (!name) continue;
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [key, value] : transport->items()) {
      // Dropping nulls keeps the decoder from seeing them: Server refuses null for `args` and
      // `env`, and an absent key takes the default instead.
      if (!value.is_null()) fields[key] = value;
    }
    auto type = json_text(fields, "type");
    if (!type) continue;
    // The decoder ignores keys that are not Server fields, so `type` left in `fields` does not
    // stop the decode.
    auto server = support::json::decode_value<Server>(fields);
    if (!server) continue;
    listed.push_back({.name = *name, .transport = *type, .server = std::move(server).value()});
  }
  return listed;
}

support::Result<std::vector<ListedServer>> read_codex_project_servers(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return support::Error(std::string(error.description()))
        .context("parsing .codex/config.toml");
  }
  std::vector<ListedServer> listed;
  // `get_as` gives null for an `mcp_servers` that is not a table, as well as for an absent one, so
  // either lists nothing.
  const toml::table* servers = document.get_as<toml::table>("mcp_servers");
  if (servers == nullptr) return listed;
  for (const auto& [key, entry] : in_document_order(*servers)) {
    listed.push_back(codex_table_entry(std::string(key->str()), *entry));
  }
  return listed;
}

}  // namespace darezazivuv::mcp_config
