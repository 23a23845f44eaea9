#include "session-engine/harness/claude_rewind.hpp"

#include "claude-agent-sdk/jsonl_files.hpp"

namespace session_engine::harness {

std::optional<std::string> check_rewind_in_transcript(
    const std::vector<claude::jsonl::JsonlRecord>& records) {
  for (const auto& record : records) {
    const auto* prompt = record.last_prompt();
    if (prompt == nullptr || !prompt->leaf_uuid) continue;
    auto rewound = prompt->extra.find("rewound");
    if (rewound == prompt->extra.end() || !rewound->second.is_boolean() ||
        !rewound->second.get<bool>()) continue;
    return prompt->leaf_uuid;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> claude_transcript_path(const claude::ClaudeOptions& launch,
                                                            const std::filesystem::path& cwd,
                                                            const std::string& id) {
  if (auto config_dir = launch.env_var("CLAUDE_CONFIG_DIR")) {
    return claude::jsonl::project_transcript_dir(*config_dir, cwd, id);
  }
  return claude::jsonl::transcript_path(cwd, id);
}

}  // namespace session_engine::harness
