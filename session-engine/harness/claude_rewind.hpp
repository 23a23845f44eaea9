#pragma once
// Settling a claude rewind whose answer never arrived: claude records a cut
// in its transcript as a `last-prompt` record marked `"rewound": true`, so the
// transcript written after the request tells whether the cut happened.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "claude-agent-sdk/jsonl_record.hpp"
#include "claude-agent-sdk/process.hpp"

namespace session_engine::harness {

// The `leafUuid` of the first `last-prompt` record whose `rewound` member is
// the JSON boolean true and that has a `leafUuid`; none when no record proves
// the cut.
std::optional<std::string> check_rewind_in_transcript(
    const std::vector<claude::jsonl::JsonlRecord>& records);

// Where claude keeps the transcript of conversation `id` run in `cwd`: under
// the `CLAUDE_CONFIG_DIR` the child is launched with (the last pair of that
// name in `launch.env`; empty counts as unset), else under the daemon's, else
// under `.claude` in the child's HOME (the launch's, else the daemon's). None
// when there is no home or the id cannot name a file.
std::optional<std::filesystem::path> claude_transcript_path(const claude::ClaudeOptions& launch,
                                                            const std::filesystem::path& cwd,
                                                            const std::string& id);

}  // namespace session_engine::harness
