#pragma once
// The four stores of MCP servers the agent programs keep (claude and codex,
// each for the user and for a project), listed and changed the way each
// agent does it: claude's files are read and changed through `claude mcp`;
// codex's user servers are listed and changed through `codex mcp`; a
// project's `.codex/config.toml` is edited here, and adding to it also
// marks the project trusted in codex's user `config.toml`.
//
// The daemon keeps no copy: every call reads the agents' own files or asks
// the agent program. Changes to one file are serialised: one lock per file
// a change touches, taken in the order of their paths when it touches two
// (a codex project's file and codex's user file), so two changes never lose
// one another's server. Listings take no lock. A replacement through an
// agent program removes the old server first; when the add then fails, the
// old server is put back (best effort) and the add's failure is the result.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "darezazivuv/mcp_config/cli.hpp"
#include "darezazivuv/mcp_config/paths.hpp"
#include "darezazivuv/mcp_config/server.hpp"
#include "support/async_mutex.hpp"
#include "support/error.hpp"

namespace darezazivuv::mcp_config {

using Project = std::optional<std::filesystem::path>;

class Stores {
 public:
  // `deadline` bounds every agent command.
  explicit Stores(std::chrono::steady_clock::duration deadline = kAgentCommandDeadline);

  // The servers of one store, in the order found, `env` values masked.
  boost::asio::awaitable<support::Result<std::vector<ListedServer>>> list(
      Agent agent, Scope scope, Project project, AgentConfigPaths paths);

  // Removes the server `name` from one store; success when it is not there.
  boost::asio::awaitable<support::Result<void>> remove(Agent agent, Scope scope, std::string name,
                                                       Project project, AgentConfigPaths paths);

  // Adds `server` as `name` to one store, replacing a server of that name.
  boost::asio::awaitable<support::Result<void>> put(Agent agent, Scope scope, std::string name,
                                                    Server server, Project project,
                                                    AgentConfigPaths paths);

 private:
  using Guards = std::vector<support::AsyncMutex::Guard>;
  boost::asio::awaitable<Guards> lock(std::vector<std::filesystem::path> files);
  boost::asio::awaitable<support::Result<std::vector<ListedServer>>> read(
      Agent agent, Scope scope, Project project, AgentConfigPaths paths);
  boost::asio::awaitable<support::Result<void>> remove_locked(Agent agent, Scope scope,
                                                              std::string name,
                                                              Project project,
                                                              AgentConfigPaths paths);
  boost::asio::awaitable<support::Result<void>> put_claude(Scope scope, std::string name,
                                                           Server server,
                                                           Project project,
                                                           AgentConfigPaths paths);
  boost::asio::awaitable<support::Result<void>> put_codex_global(std::string name,
                                                                 Server server,
                                                                 AgentConfigPaths paths);
  boost::asio::awaitable<support::Result<void>> put_codex_project(std::string name,
                                                                  Server server,
                                                                  Project project,
                                                                  AgentConfigPaths paths);

  std::chrono::steady_clock::duration deadline_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<support::AsyncMutex>> locks_;  // by absolute path
};

}  // namespace darezazivuv::mcp_config
