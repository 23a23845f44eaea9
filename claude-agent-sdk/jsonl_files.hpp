#pragma once
// Where claude keeps a session's transcript, and reading a transcript file.
//
//   {home}/projects/{cwd name}/{session id}.jsonl
//
// The home is `CLAUDE_CONFIG_DIR`, else `$HOME/.claude`. The cwd name is the
// canonical working directory with every character that is not an ASCII
// letter or digit replaced by one hyphen: /work/my app → -work-my-app.
#include "claude-agent-sdk/jsonl_record.hpp"
#include "support/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude::jsonl {

// The values of the two variables the home comes from; nullopt where unset.
struct HomeEnvironment {
  std::optional<std::string> claude_config_dir;  // CLAUDE_CONFIG_DIR
  std::optional<std::string> home;               // HOME
  static HomeEnvironment from_process();
};

// claude's home: `CLAUDE_CONFIG_DIR` as written when it is set, not empty and
// valid UTF-8 (claude itself treats an empty value as unset), else `HOME`
// joined with ".claude" when that is set and valid UTF-8, else none.
std::optional<std::filesystem::path> claude_home(const HomeEnvironment& environment = HomeEnvironment::from_process());

// The cwd's directory name under `projects`: its canonical path (the path as
// given when it cannot be resolved), invalid UTF-8 taken as U+FFFD, and every
// character other than an ASCII letter or digit made one hyphen.
std::string project_dir_name(const std::filesystem::path& cwd);

// Whether `session_id` may name a file: not empty, not "." or "..", and
// without "/", "\" or NUL, so that it can never leave the project directory.
bool is_safe_session_id(std::string_view session_id);

// The transcript file of `session_id` run in `cwd` under `home`; none for a
// session id that `is_safe_session_id` refuses.
std::optional<std::filesystem::path> project_transcript_dir(const std::filesystem::path& home,
                                                            const std::filesystem::path& cwd,
                                                            std::string_view session_id);

// The same under `claude_home()`; none when there is no home.
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& cwd, std::string_view session_id,
                                                     const HomeEnvironment& environment = HomeEnvironment::from_process());

// The records of the complete lines of a transcript from byte `offset` on,
// and where the read stopped: just after the last line feed (`offset` when
// no line was complete), so that a line still being written is read once it
// is. The file is read as a stream, a line at a time. Lines are taken as
// UTF-8 (invalid bytes as U+FFFD), a carriage return before the line feed
// belongs to the break, white space around a line is dropped, and a blank
// line is skipped; a line that is not JSON is skipped with a debug event.
// Fails only when the file cannot be read: "cannot read transcript {path}".
struct TranscriptLines {
  std::vector<JsonlRecord> records;
  std::uint64_t end = 0;
};
support::Result<TranscriptLines> read_jsonl_from(const std::filesystem::path& path, std::uint64_t offset);

// The records of `text`, complete lines already in memory (what follows its
// last line feed counts as one more line), by the line rules of
// `read_jsonl_from`; `path` only names the source in the debug events.
std::vector<JsonlRecord> read_records(std::string_view text, const std::filesystem::path& path);

// One line of a transcript (without its line feed) by those line rules: none
// for a blank line, else its record or why it does not parse.
std::optional<support::Result<JsonlRecord>> read_line_record(std::string_view line);

// The whole file: `read_jsonl_from(path, 0)`; `end` is the bytes read.
support::Result<TranscriptLines> read_jsonl_lines(const std::filesystem::path& path);

}  // namespace claude::jsonl
