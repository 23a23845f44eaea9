#pragma once
// What the browser tests share: finding playwright-core, running the node
// script that drives chromium, and whether a missing peer fails the test.
// The including test program defines DZ_BUILD_PEERS_MODULES, the build's own
// peers folder.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace darezazivuv::http::testing {

// The node_modules folder that holds playwright-core: the one beside the peer
// CLIs named by DZ_PEERS_DIR, else the build's own peers folder.
inline std::optional<std::filesystem::path> playwright_modules() {
  std::vector<std::filesystem::path> candidates;
  if (const char* bin = std::getenv("DZ_PEERS_DIR"); bin && *bin) {
    candidates.push_back(std::filesystem::path(bin).parent_path());
  }
  candidates.push_back(DZ_BUILD_PEERS_MODULES);
  for (const auto& folder : candidates) {
    if (std::filesystem::exists(folder / "playwright-core" / "package.json")) return folder;
  }
  return std::nullopt;
}

// Runs `command`; its standard output, and its status into `status`. Each
// line is handed to `on_line` (without its newline) as soon as it is read, so
// a test can act on what the command reports while it runs.
inline std::string output_of(const std::string& command, int& status,
                             const std::function<void(const std::string&)>& on_line = {}) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  std::array<char, 4096> chunk;
  std::string line;
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) {
    line += chunk.data();
    out += chunk.data();
    if (line.ends_with('\n')) {
      line.pop_back();
      if (on_line) on_line(line);
      line.clear();
    }
  }
  if (!line.empty() && on_line) on_line(line);
  status = ::pclose(pipe);
  return out;
}

// Whether DZ_REQUIRE_PEERS=1 turns a missing peer into a failure.
inline bool peers_required() {
  const char* value = std::getenv("DZ_REQUIRE_PEERS");
  return value && std::string(value) == "1";
}

}  // namespace darezazivuv::http::testing
