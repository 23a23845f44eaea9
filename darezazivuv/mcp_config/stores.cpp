/*
 * Carries out Stores: `remove` and `put` check their input, lock every file the change may touch
 * and hand the work to a private helper chosen by agent and scope, while `list` only reads. `read`
 * yields one store's servers unmasked, from claude's JSON file, from `codex mcp list --json` or
 * from a project's TOML text. Replacing through an agent program removes first and then adds
 * through `add_else_put_back`. `remove_locked` and the `put_` helpers are only called from
 * `remove` and `put`, after the locks are held.
 */
#include "darezazivuv/mcp_config/stores.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "darezazivuv/mcp_config/codex_project.hpp"
#include "darezazivuv/mcp_config/files.hpp"
#include "darezazivuv/mcp_config/readers.hpp"
#include "darezazivuv/mcp_config/server_forms.hpp"
#include "darezazivuv/mcp_config/server_rules.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"

namespace darezazivuv::mcp_config {

namespace {

constinit support::log::Logger kStoresLog("darezazivuv::mcp_config");

// Claude's `-s` value: "user" for the global store, "project" otherwise.
const char* claude_scope(Scope scope) { return scope == Scope::global ? "user" : "project"; }

std::filesystem::path mcp_json(const std::filesystem::path& dir) { return dir / ".mcp.json"; }

// Claude's `mcpServers` object of a parsed file, or null.
const nlohmann::json* claude_servers(const nlohmann::json& file) {
  // A file that is not a JSON object, or whose mcpServers is missing or not an object, gives null;
  // callers treat that as no servers.
  if (!file.is_object()) return nullptr;
  auto it = file.find("mcpServers");
  return it != file.end() && it->is_object() ? &*it : nullptr;
}

support::Result<nlohmann::json> parse_listing(const std::string& printed) {
  support::json::Reader reader(printed);
  auto node = reader.value();
  // A failed value skips finish() and carries its own error into the same failure, labelled with
  // the command.
  support::json::DecodeResult<void> finished =
      node ? reader.finish() : support::json::DecodeResult<void>(node.error());
  if (!finished) {
    return support::failure(
        support::Error(finished.error().display()).context("codex mcp list --json"));
  }
  return support::json::to_value(std::move(node).value());
}

// A command's success without what it printed.
support::Result<void> outcome_of(const support::Result<std::string>& ran) {
  if (!ran) return support::failure(ran.error());
  return support::success();
}

AgentCommand claude_command(AgentConfigPaths paths, Scope scope, Project project,
                            std::vector<std::string> args) {
  // Project scope runs claude in the project directory; global scope, or no project, sets no
  // directory.
  return {.program = paths.claude_bin,
          .args = std::move(args),
          .dir = scope == Scope::project ? project : std::nullopt};
}

// Runs `add` for `entry`; when that fails and `old` holds the entry the add
// replaced, runs `add` for it to put it back (a failure to do so is logged).
// The answer is the first add's outcome.
template <typename Entry, typename Add>
boost::asio::awaitable<support::Result<void>> add_else_put_back(std::string name, Entry entry,
                                                                std::optional<Entry> old, Add add) {
  auto adding = add(entry);
  auto added = co_await std::move(adding);
  // One add is all when it succeeds or nothing was remembered; only a failed add with an old entry
  // runs a second.
  if (added || !old) co_return outcome_of(added);
  auto restoring = add(*old);
  if (auto restored = co_await std::move(restoring); !restored) {
    kStoresLog.warn("could not put the old MCP server back",
                    {{"name", name}, {"err", restored.error()}});
  }
  // The restore's result goes only to the log, so the caller sees the add's failure even when the
  // old entry came back.
  co_return outcome_of(added);
}

}  // namespace

Stores::Stores(std::chrono::steady_clock::duration deadline) : deadline_(deadline) {}

boost::asio::awaitable<Stores::Guards> Stores::lock(std::vector<std::filesystem::path> files) {
  std::vector<std::string> keys;
  for (const auto& file : files) {
    // Absolute, normalised keys let two spellings of one path, e.g. "p/./x" and "p/x", share a
    // mutex.
    keys.push_back(std::filesystem::absolute(file).lexically_normal().string());
  }
  // Sorting gives every change the same lock order, so two changes touching codex's user file and
  // a project file cannot each hold one and wait on the other; deduplicating keeps one call from
  // locking a mutex twice.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::shared_ptr<support::AsyncMutex>> mutexes;
  {
    // mutex_ guards only the map and is released before the first co_await, so no thread blocks
    // while a file lock is awaited.
    std::lock_guard guard(mutex_);
    for (const auto& key : keys) {
      auto& slot = locks_[key];
      // An entry is made on first use and never erased, so the map keeps one mutex per distinct
      // path.
      if (!slot) slot = std::make_shared<support::AsyncMutex>();
      mutexes.push_back(slot);
    }
  }
  Guards guards;
  for (const auto& mutex : mutexes) guards.push_back(co_await mutex->lock());
  co_return guards;
}

boost::asio::awaitable<support::Result<std::vector<ListedServer>>> Stores::read(
    Agent agent, Scope scope, Project project, AgentConfigPaths paths) {
  // Every branch returns real env values; list masks them afterwards, and put_codex_global uses
  // them unmasked as the entry to restore.
  if (agent == Agent::claude) {
    std::filesystem::path file = paths.claude_json;
    if (scope == Scope::project) {
      // Project scope without a project fails in need_project before any file is read.
      CO_TRY(auto dir, need_project(project));
      file = mcp_json(dir);
    }
    auto parsing = parse_config(file);
    CO_TRY(auto value, co_await std::move(parsing));
    const nlohmann::json* servers = claude_servers(value);
    co_return servers ? claude_json_servers(*servers) : std::vector<ListedServer>{};
  }
  if (scope == Scope::global) {
    auto running = run_cli({.program = paths.codex_bin, .args = {"mcp", "list", "--json"}},
                           deadline_);
    CO_TRY(auto printed, co_await std::move(running));
    CO_TRY(auto value, parse_listing(printed));
    co_return codex_list_servers(value);
  }
  CO_TRY(auto file, codex_project_config(project));
  auto reading = read_config(file);
  CO_TRY(auto text, co_await std::move(reading));
  co_return read_codex_project_servers(text);
}

boost::asio::awaitable<support::Result<std::vector<ListedServer>>> Stores::list(
    Agent agent, Scope scope, Project project, AgentConfigPaths paths) {
  auto reading = read(agent, scope, project, paths);
  CO_TRY(auto servers, co_await std::move(reading));
  for (auto& listed : servers) listed.server = listed.server.masked();
  co_return servers;
}

boost::asio::awaitable<support::Result<void>> Stores::remove_locked(Agent agent, Scope scope,
                                                                    std::string name,
                                                                    Project project,
                                                                    AgentConfigPaths paths) {
  if (agent == Agent::claude) {
    auto reading = read(agent, scope, project, paths);
    CO_TRY(auto servers, co_await std::move(reading));
    // claude fails on a name it does not hold; nothing to remove is success.
    if (std::none_of(servers.begin(), servers.end(),
                     [&](const ListedServer& s) { return s.name == name; })) {
      co_return support::success();
    }
    auto running = run_cli(
        claude_command(paths, scope, project, {"mcp", "remove", "-s", claude_scope(scope), name}),
        deadline_);
    CO_TRY(co_await std::move(running));
    co_return support::success();
  }
  // No listing is read first here; whatever `codex mcp remove` returns for the name, present or
  // not, is the result.
  if (scope == Scope::global) {
    auto running = run_cli({.program = paths.codex_bin, .args = {"mcp", "remove", name}},
                           deadline_);
    CO_TRY(co_await std::move(running));
    co_return support::success();
  }
  CO_TRY(auto file, codex_project_config(project));
  auto reading = read_config(file);
  CO_TRY(auto text, co_await std::move(reading));
  // Passing nullopt removes `name`; a name the file does not hold gives back the same text.
  CO_TRY(auto edited, edit_codex_project_servers(text, name, std::nullopt));
  // Nothing to remove writes nothing, so a missing file stays missing.
  if (edited == text) co_return support::success();
  auto writing = write_toml(file, std::move(edited));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<support::Result<void>> Stores::remove(Agent agent, Scope scope,
                                                             std::string name, Project project,
                                                             AgentConfigPaths paths) {
  // Only the name is checked; a bad one fails before any lock is taken.
  CO_TRY(check_server_name(name));
  std::vector<std::filesystem::path> files;
  // Project scope without a project locks no file; the helper then meets the missing project
  // unlocked.
  if (agent == Agent::claude && scope == Scope::global) files.push_back(paths.claude_json);
  if (agent == Agent::claude && scope == Scope::project && project) {
    files.push_back(mcp_json(*project));
  }
  if (agent == Agent::codex && scope == Scope::global) files.push_back(paths.codex_config);
  if (agent == Agent::codex && scope == Scope::project && project) {
    // Built by hand, this path has to name the file that codex_project_config opens, or the lock
    // would guard a different file.
    files.push_back(*project / ".codex" / "config.toml");
  }
  auto locking = lock(files);
  // `guards` lives to the end of the coroutine, so the locks cover the whole removal.
  auto guards = co_await std::move(locking);
  auto removing = remove_locked(agent, scope, name, project, paths);
  co_return co_await std::move(removing);
}

boost::asio::awaitable<support::Result<void>> Stores::put_claude(Scope scope,
                                                                 std::string name,
                                                                 Server server,
                                                                 Project project,
                                                                 AgentConfigPaths paths) {
  // The old entry as claude keeps it, so that a failed add can put it back.
  std::optional<nlohmann::json> old;
  // Remembering the old entry is best effort: with no file to name, or a file that fails to parse,
  // `old` stays empty and the replacement goes ahead.
  if (scope == Scope::global || project) {
    auto parsing = parse_config(scope == Scope::global ? paths.claude_json : mcp_json(*project));
    if (auto value = co_await std::move(parsing)) {
      if (const nlohmann::json* servers = claude_servers(value.value())) {
        // The raw entry is kept as claude wrote it, so a restore re-adds the same JSON, env values
        // included.
        if (auto it = servers->find(name); it != servers->end()) old = *it;
      }
    }
  }
  // A failed removal ends the put before any add, leaving the old entry where it was.
  auto removing = remove_locked(Agent::claude, scope, name, project, paths);
  CO_TRY(co_await std::move(removing));
  if (scope == Scope::project) {
    CO_TRY(need_project(project));
  }
  // Captures by reference hold because the lambda is only called while add_else_put_back is
  // awaited in this frame; the entry reaches claude as one JSON text argument.
  auto add = [&](const nlohmann::json& entry) {
    return run_cli(claude_command(paths, scope, project,
                                  {"mcp", "add-json", "-s", claude_scope(scope), name,
                                   support::json::to_text(entry)}),
                   deadline_);
  };
  auto putting = add_else_put_back(name, claude_server_json(server), std::move(old), add);
  co_return co_await std::move(putting);
}

boost::asio::awaitable<support::Result<void>> Stores::put_codex_global(
    std::string name, Server server, AgentConfigPaths paths) {
  // The old server as codex lists it, so that a failed add can put it back;
  // without a listing the replacement goes ahead without that safety.
  std::optional<Server> old;
  auto reading = read(Agent::codex, Scope::global, std::nullopt, paths);
  if (auto servers = co_await std::move(reading)) {
    for (const auto& listed : servers.value()) {
      // If codex lists the name twice, the last match is the one remembered.
      if (listed.name == name) old = listed.server;
    }
  }
  auto removing = remove_locked(Agent::codex, Scope::global, name, std::nullopt, paths);
  CO_TRY(co_await std::move(removing));
  auto add = [&](const Server& entry) {
    std::vector<std::string> args = {"mcp", "add", name};
    for (auto& arg : codex_add_args(entry)) args.push_back(std::move(arg));
    return run_cli({.program = paths.codex_bin, .args = std::move(args)}, deadline_);
  };
  auto putting = add_else_put_back(name, std::move(server), std::move(old), add);
  co_return co_await std::move(putting);
}

boost::asio::awaitable<support::Result<void>> Stores::put_codex_project(
    std::string name, Server server, Project project,
    AgentConfigPaths paths) {
  // The user file is read, and the trust written, before the project file is touched, so a later
  // failure leaves the trust entry in place.
  auto reading_user = read_config(paths.codex_config);
  CO_TRY(auto user_text, co_await std::move(reading_user));
  CO_TRY(auto dir, need_project(project));
  // A directory codex holds at another string level makes this fail, and then neither file is
  // written.
  CO_TRY(auto trusted, trust_codex_project(user_text, dir.string()));
  // Writing only on a change leaves an already trusted project's user file byte for byte as it
  // was.
  if (trusted != user_text) {
    auto writing = write_toml(paths.codex_config, std::move(trusted));
    CO_TRY(co_await std::move(writing));
  }
  CO_TRY(auto file, codex_project_config(project));
  auto reading = read_config(file);
  CO_TRY(auto text, co_await std::move(reading));
  // Here a replacement is one text edit, with no separate removal and nothing to restore.
  CO_TRY(auto edited, edit_codex_project_servers(text, name, server));
  auto writing = write_toml(file, std::move(edited));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<support::Result<void>> Stores::put(Agent agent, Scope scope,
                                                          std::string name, Server server,
                                                          Project project,
                                                          AgentConfigPaths paths) {
  // Both checks come before any lock, so a refused request touches no file and runs no program.
  CO_TRY(check_server_name(name));
  CO_TRY(validate_server(server));
  std::vector<std::filesystem::path> files;
  if (agent == Agent::claude) {
    if (scope == Scope::global) files.push_back(paths.claude_json);
    if (scope == Scope::project && project) files.push_back(mcp_json(*project));
  } else if (scope == Scope::global) {
    files.push_back(paths.codex_config);
  } else {
    // The trust edit rewrites codex's user file too.
    files.push_back(paths.codex_config);
    if (project) files.push_back(*project / ".codex" / "config.toml");
  }
  auto locking = lock(files);
  auto guards = co_await std::move(locking);
  // `guards` stays alive across each helper call below, so every put runs under its locks.
  if (agent == Agent::claude) {
    auto putting = put_claude(scope, name, server, project, paths);
    co_return co_await std::move(putting);
  }
  if (scope == Scope::global) {
    auto putting = put_codex_global(name, server, paths);
    co_return co_await std::move(putting);
  }
  auto putting = put_codex_project(name, server, project, paths);
  co_return co_await std::move(putting);
}

}  // namespace darezazivuv::mcp_config
