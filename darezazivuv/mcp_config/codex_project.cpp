/*
 * Edits Codex TOML texts through the support::toml editor and checks each result by parsing it
 * again. `parse` turns a toml++ parse exception into an error. `codex_table_form` renders a Server
 * into the (key, value text) pairs that `set_item` writes. `listed_as` and `without` predict what
 * `read_codex_project_servers` must return after a server edit. The trust edit rereads its one
 * key. A result that does not match the prediction is returned as a failure instead of the edited
 * text.
 */
#include "darezazivuv/mcp_config/codex_project.hpp"

#include <toml++/toml.h>

#include "darezazivuv/mcp_config/readers.hpp"
#include "support/toml/editor.hpp"
#include "support/toml/write.hpp"
#include "support/utf8.hpp"

namespace darezazivuv::mcp_config {

namespace {

// Catches toml++'s parse_error and makes its description the root error, with `what` as the
// context.
support::Result<toml::table> parse(std::string_view text, const char* what) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return support::failure(support::Error(std::string(error.description())).context(what));
  }
}

bool is_table(const toml::node* node) { return node != nullptr && node->is_table(); }

// What a listing reads of `server` once written.
ListedServer listed_as(std::string_view name, const Server& server) {
  // The transport follows the same rule as `codex_table_entry`: a command means "stdio", otherwise
  // "streamable_http".
  ListedServer listed{.name = std::string(name),
                      .transport = server.command ? "stdio" : "streamable_http",
                      .server = server};
  // `codex_table_form` writes args and env only for a command, and bearer_token_env_var only with
  // a url. Clearing them here matches what a reread gives, so a url server given env {A: x} is
  // expected back with no env.
  if (!server.command) {
    listed.server.args.clear();
    listed.server.env.clear();
  }
  if (!server.url) listed.server.bearer_token_env_var.reset();
  return listed;
}

std::vector<ListedServer> without(std::vector<ListedServer> servers, std::string_view name) {
  // Removes every entry with that name and keeps the others in order, so the before and after
  // lists compare position by position.
  std::erase_if(servers, [&](const ListedServer& s) { return s.name == name; });
  return servers;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> codex_table_form(const Server& server) {
  using support::toml::basic_string;
  std::vector<std::pair<std::string, std::string>> table;
  // A server with both a command and a url gets both sets of keys; one with neither gives an empty
  // table.
  if (server.command) {
    table.emplace_back("command", basic_string(*server.command));
    if (!server.args.empty()) {
      std::string args = "[";
      for (std::size_t i = 0; i < server.args.size(); ++i) {
        // Each argument becomes a basic TOML string, and the strings are joined with ", " inside
        // one inline array.
        args += (i ? ", " : "") + basic_string(server.args[i]);
      }
      table.emplace_back("args", args + "]");
    }
    if (!server.env.empty()) {
      std::string env = "{ ";
      bool first = true;
      for (const auto& [key, value] : server.env) {
        // `env` is a std::map, so its variables come out sorted by name. Each name goes through
        // `dotted_key` as a one-part key.
        env += (first ? "" : ", ") + support::toml::dotted_key({key}) + " = " + basic_string(value);
        first = false;
      }
      table.emplace_back("env", env + " }");
    }
  }
  if (server.url) {
    table.emplace_back("url", basic_string(*server.url));
    if (server.bearer_token_env_var) {
      table.emplace_back("bearer_token_env_var", basic_string(*server.bearer_token_env_var));
    }
  }
  return table;
}

support::Result<std::string> edit_codex_project_servers(std::string_view text,
                                                        std::string_view name,
                                                        const std::optional<Server>& server) {
  TRY(auto document, parse(text, "parsing .codex/config.toml"));
  // The parsed document is used only to check the shape of `mcp_servers`; the edit itself works on
  // the original text.
  const toml::node* servers = document.get("mcp_servers");
  const support::toml::KeyPath path = {"mcp_servers", std::string(name)};
  if (!server) {
    // Removing when there is no `mcp_servers` table (it is absent or a plain value) changes
    // nothing and returns the input bytes.
    if (!is_table(servers)) return std::string(text);
    return support::toml::remove_item(text, path).context("editing .codex/config.toml");
  }
  // Only an existing `mcp_servers` that is not a table is refused; an absent one is left to
  // `set_item`.
  if (servers != nullptr && !servers->is_table()) {
    return support::failure("`mcp_servers` in .codex/config.toml is not a table");
  }
  // Reading before the edit gives the baseline that every other server must still match
  // afterwards.
  TRY(auto before, read_codex_project_servers(text));
  TRY(auto edited,
      support::toml::set_item(text, path,
                              support::toml::NewValue::of_table(codex_table_form(*server)))
          .context("editing .codex/config.toml"));
  // The edit must leave every other server as it was and this one as given.
  TRY(auto after, read_codex_project_servers(edited));
  auto ours = std::find_if(after.begin(), after.end(),
                           [&](const ListedServer& s) { return s.name == name; });
  // Fails if the named server is missing after the edit, reads back differently from what
  // `listed_as` predicts, or if any other server changed or changed position.
  if (ours == after.end() || !(*ours == listed_as(name, *server)) ||
      without(after, name) != without(before, name)) {
    return support::failure("editing .codex/config.toml did not give the intended servers");
  }
  return edited;
}

support::Result<std::string> trust_codex_project(std::string_view text,
                                                 std::string_view directory) {
  TRY(auto document, parse(text, "parsing codex config.toml"));
  // The directory bytes become the TOML key with ill-formed UTF-8 replaced. The same key text is
  // used for the lookup, the edit and the reread.
  const std::string key = support::decode_utf8_lossy(directory);
  const toml::node* projects = document.get("projects");
  if (projects != nullptr && !projects->is_table()) {
    return support::failure("`projects` in codex config.toml is not a table");
  }
  const toml::node* entry = projects ? projects->as_table()->get(key) : nullptr;
  if (entry != nullptr && !entry->is_table()) {
    return support::failure("`projects.\"" + key + "\"` in codex config.toml is not a table");
  }
  const toml::node* level = entry ? entry->as_table()->get("trust_level") : nullptr;
  // A `trust_level` that is not a string is treated like an absent one and falls through to the
  // edit below, which sets it.
  if (level != nullptr && level->is_string()) {
    const std::string& value = level->as_string()->get();
    // An already trusted project returns the input unchanged, so the caller can skip the write.
    if (value == "trusted") return std::string(text);
    return support::failure("codex has " + key + " as `" + value +
                            "`; trust it there for its project servers to load");
  }
  TRY(auto edited, support::toml::set_item(text, {"projects", key, "trust_level"},
                                           support::toml::NewValue::of_scalar("\"trusted\""))
                       .context("editing codex config.toml"));
  TRY(auto reread, parse(edited, "parsing the edited codex config.toml"));
  // `value<std::string>()` is empty when any step is missing or is not a string, so anything but
  // the exact text "trusted" fails.
  if (reread["projects"][key]["trust_level"].value<std::string>() != "trusted") {
    return support::failure("editing codex config.toml did not trust the project");
  }
  return edited;
}

}  // namespace darezazivuv::mcp_config
