#include "darezazivuv/check_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "job/find_program.hpp"
#include "session-engine/provider/registry.hpp"
#include "support/json/reader.hpp"
#include "support/log.hpp"
#include "support/read_file.hpp"

namespace darezazivuv {
namespace {

constinit support::log::Logger kCheckLog("darezazivuv");

// What a spawn of `program` would run, found the way the spawn finds it. The
// lookup takes a path with a directory part as it stands, leaving exec to
// fail on it later; the check asks now whether that file could be run, so
// that a mistyped --claude-bin is reported here rather than at the first
// session.
std::optional<std::filesystem::path> find_runnable(const std::filesystem::path& program) {
  auto found = job::find_program(program.string(), std::getenv("PATH"));
  if (!found) return std::nullopt;
  const std::filesystem::path& path = found.value();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return std::nullopt;
  return path;
}

}  // namespace

support::Result<McpConfig> load_mcp_config(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto text = support::read_text_file(path);
  if (!text) {
    // The reader's own layer names the path; ours says what the file was for.
    support::Error error = std::move(text).assume_error();
    support::Error cause(error.chain().back());
    return support::failure(std::move(cause).context(fmt::format("failed to read MCP config {}", shown)));
  }
  auto tree = support::json::read(text.value());
  if (!tree) {
    return support::failure(
        tree.error().to_error().context(fmt::format("invalid MCP config JSON {}", shown)));
  }
  const support::json::Node* servers = nullptr;
  if (tree.value().is_object()) {
    // The last "mcpServers" member counts, as it would for any JSON reader
    // that keeps one value per key.
    for (const auto& member : tree.value().members()) {
      if (member.key == "mcpServers") servers = &member.value;
    }
  }
  if (servers == nullptr || !servers->is_object()) {
    return support::failure(fmt::format("MCP config {} has no mcpServers object", shown));
  }
  McpConfig config{std::move(text).value(), {}};
  for (const auto& member : servers->members()) config.servers.push_back(member.key);
  std::sort(config.servers.begin(), config.servers.end());
  config.servers.erase(std::unique(config.servers.begin(), config.servers.end()), config.servers.end());
  return config;
}

support::Result<void> check_config(const Config& config, const std::filesystem::path& store,
                                   const session_engine::provider::ProviderRegistry* registry) {
  if (registry != nullptr) {
    kCheckLog.info("provider registry ok", {{"count", static_cast<std::uint64_t>(registry->names().size())}});
  } else {
    kCheckLog.info("no provider registry configured");
  }
  int found = 0;
  const std::pair<const char*, const std::filesystem::path*> drivers[] = {
      {"claude", &config.claude_bin}, {"codex", &config.codex_bin}};
  for (const auto& [driver, program] : drivers) {
    if (auto path = find_runnable(*program)) {
      const std::string shown = path->string();
      kCheckLog.info("agent binary found", {{"driver", driver}, {"path", shown}});
      ++found;
    } else {
      const std::string shown = program->string();
      kCheckLog.warn("agent binary not found", {{"driver", driver}, {"binary", shown}});
    }
  }
  if (found == 0) return support::failure("no agent binary on PATH; neither driver could start a session");
  if (config.mcp_config) {
    const std::string shown = config.mcp_config->string();
    kCheckLog.info("MCP config ok", {{"path", shown}});
  } else {
    kCheckLog.info("no MCP config");
  }
  const std::string listen = config.listen ? to_string(*config.listen) : "none";
  const std::string store_text = store.string();
  kCheckLog.info("configuration ok", {{"listen", listen}, {"store", store_text}});
  return support::success();
}

}  // namespace darezazivuv
