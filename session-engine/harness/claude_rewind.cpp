/*
 * Finds proof of a finished rewind among transcript records and works out where claude writes a
 * conversation's transcript. Process values are overlaid with the launch's variables before the
 * path is derived.
 */
#include "session-engine/harness/claude_rewind.hpp"

#include "claude-agent-sdk/jsonl_files.hpp"

namespace session_engine::harness {

std::optional<std::string> check_rewind_in_transcript(
    const std::vector<claude::jsonl::JsonlRecord>& records) {
  for (const auto& record : records) {
    const auto* prompt = record.last_prompt();
    // Records that are not a last prompt, or that have no leaf uuid, are passed over.
    if (prompt == nullptr || !prompt->leaf_uuid) continue;
    auto rewound = prompt->extra.find("rewound");
    // Only a JSON boolean counts. A "rewound" of "true" as a string, or of 1, does not prove the
    // cut.
    if (rewound == prompt->extra.end() || !rewound->second.is_boolean() ||
        !rewound->second.get<bool>()) continue;
    // Records are scanned in the order given, and the first matching record decides the result.
    return prompt->leaf_uuid;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> claude_transcript_path(const claude::ClaudeOptions& launch,
                                                            const std::filesystem::path& cwd,
                                                            const std::string& id) {
  // The child's own values win over the daemon's; an empty
  // CLAUDE_CONFIG_DIR counts as unset, as it does for claude.
  auto environment = claude::jsonl::HomeEnvironment::from_process();
  // Each variable is overridden on its own. A launch that sets HOME but not CLAUDE_CONFIG_DIR
  // keeps the daemon's config directory.
  if (auto config_dir = launch.env_var("CLAUDE_CONFIG_DIR")) environment.claude_config_dir = config_dir;
  if (auto home = launch.env_var("HOME")) environment.home = home;
  return claude::jsonl::transcript_path(cwd, id, environment);
}

}  // namespace session_engine::harness
